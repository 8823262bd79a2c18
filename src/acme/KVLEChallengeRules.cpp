/*
 * Guards both ends of the work with a challenge solver. Names are judged before the request, the
 * CA's authorization answer is turned into the challenge the solver receives, and a solver's
 * exception is turned into either a quiet cancellation or an EKVLEException. Text from outside is
 * stripped of control characters before it enters a message here.
 */
#include "KVLEChallengeRules.h"

#include "KVLEClasses.h"
#include "KVLEJson.h"
#include "KVLERenewalConf.h"

namespace kv {
namespace {

std::string Printable(const std::string& AText) {
  std::string text;
  for (char c : AText) text += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  return text;
}

}  // namespace

std::string ChallengeNameRefusal(const std::string& AName, const TKVLEChallengeSolver* ASolver) {
  // The length test keeps a bare "*." out of this branch. A wildcard whose remainder is no host
  // name falls through to the plain check below.
  const bool wildcard = AName.size() > 2 && AName.compare(0, 2, "*.") == 0;
  if (wildcard && IsHostName(AName.substr(2))) {
    if (ASolver && ASolver->AcceptsWildcards()) return {};
    return "The wildcard name \"" + AName +
           "\" can only be validated with the dns-01 "
           "challenge: choose dns-01 for this request";
  }
  if (!IsHostName(AName)) return "The domain name is not a host name: \"" + Printable(AName) + "\"";
  return {};
}

TKVLEChallenge SolverChallenge(const TKVJsonDoc& AAuthz, const std::string& AToken,
                               const std::string& AAccountThumbprint, const std::string& AURL) {
  TKVLEChallenge challenge;
  challenge.Identifier = AAuthz.StrOrEmpty("identifier.value");
  const nlohmann::json* wildcard = AAuthz.Find("wildcard");
  // Only a JSON boolean counts: a missing member or the text "true" leaves it false, and get is
  // not reached for another type.
  challenge.Wildcard = wildcard && wildcard->is_boolean() && wildcard->get<bool>();
  // RFC 8555 section 7.1.4: the identifier of a wildcard authorization is the name without "*.".
  if (challenge.Identifier.compare(0, 2, "*.") == 0) {
    // An identifier "*.example.org" becomes "example.org" with the flag set, whatever the member
    // said. This comes before the host name check, which sees the bare name.
    challenge.Identifier.erase(0, 2);
    challenge.Wildcard = true;
  }
  if (!IsHostName(challenge.Identifier))
    throw EKVLEException(
        "TKVLetsEncrypt.LE_aux_authz_v3: The authorization's identifier is not "
        "a host name: \"" +
        Printable(challenge.Identifier) + "\"");
  challenge.Token = AToken;
  challenge.KeyAuthorization = AToken + "." + AAccountThumbprint;
  challenge.URL = AURL;
  return challenge;
}

bool PresentChallenges(TKVLEChallengeSolver& ASolver,
                       const std::vector<TKVLEChallenge>& AChallenges,
                       const std::function<bool()>& ACheckAborted) {
  try {
    ASolver.Present(AChallenges, ACheckAborted);
  } catch (const std::exception& e) {
    // A solver raises when it is cancelled as well, so the abort check is asked first; otherwise a
    // cancellation would be reported as a failure. An empty function means there is no cancelling.
    if (ACheckAborted && ACheckAborted()) return false;
    throw EKVLEException(std::string("TKVLetsEncrypt.LE_aux_authz_v3: ") + e.what());
  }
  // Asked again after success, so that a cancellation during the solver's last step still stops
  // the request.
  return !(ACheckAborted && ACheckAborted());
}

}  // namespace kv
