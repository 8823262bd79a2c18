// Requests marked for unattended renewal: one small INI file per request in the machine data
// folder, read by kvcertificatemanager-renew.
//
//   <machine data>/renewal/<first name>.conf      (folder 0755, files 0600, written atomically)
//
//   [renewal]
//   domain=example.com                 the names of the request as given to it (the first one
//                                      names the file and the request's result files)
//   www=0|1                            the request also names "www." + the domain
//   acme_url=https://...               the CA: a directory URL or a base address ending in "/"
//   email=admin@example.com            the account's contact address
//   working_dir=/abs/path/             the request's working folder (account key, LE_Config.ini,
//                                      result files)
//   challenge_dir=/abs/path/           where the challenge files go: a folder the web server
//                                      serves at /.well-known/acme-challenge/
//   key_type=rsa4096                   the certificate key type the request uses
//   indy_server=0|1                    the request also writes cert.pem, root.pem and key.pem
//   thumbprint=<40 hex digits>         the certificate installed and bound last (empty until a
//                                      certificate of the request is installed)
//   profile=tlsserver                  the certificate profile the orders ask for (empty: the
//                                      CA's default)
//   preferred_chain=Root X1            the issuer name of the chain to take when the CA offers
//                                      alternate chains (empty: its default chain)
//   fallback_acme_url=https://...      a second CA, used after two failed renewals in a row
//   fallback_eab_kid=...               its EAB key id (the HMAC key is never stored)
//   issued_by=https://...              the CA that issued the certificate installed last
//   -- kept by kvcertificatemanager-renew (times as RFC 3339 UTC, empty: none):
//   ari_cert_id=<aki>.<serial>         the certificate the renewal information below is for
//   ari_window_start=, ari_window_end= the window the CA suggests for its renewal
//   ari_explanation_url=https://...    the CA's page about that window
//   ari_chosen=                        the time chosen inside the window
//   ari_next_fetch=                    the earliest time to ask the CA again
//   failures=N                         renewals failed in a row since the last success
//   next_attempt=                      after a failure: the earliest time of the next attempt
//   [endpoints]
//   count=N
//   0-kind=ip|sni                      an IP binding ("0.0.0.0:443", "[::1]:443") or a host-name
//   0-endpoint=example.com:443         binding ("host:port")
//
// Every value is checked when written and when read: no control characters, the names host
// names, the folders absolute, the address http(s), the thumbprint 40 lower-case hex digits.
//
// Who writes a mark:
//   - the Let's Encrypt page after a successful request with "Renew automatically" ticked;
//   - the step that installs an obtained certificate into "MY" and binds it, with the
//     thumbprint it installed and the endpoints it bound (MarkForRenewal merges them with what
//     is marked already, so the order of the two writers does not matter);
//   - kvcertificatemanager-renew after a renewal (new thumbprint, endpoints now bound to it).
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "KV.Common.RTL.h"
#include "KVLERenewalDns.h"

namespace kv {

// A renewal file that cannot be read, written or holds a value that fails its check. The
// message names the file (or the domain) and the value.
class EKVRenewalException : public Exception {
 public:
  using Exception::Exception;
};

struct TKVRenewalEndpoint {
  std::string Kind;      // "ip" or "sni"
  std::string Endpoint;  // ip: "address:port"; sni: "host:port"
  bool operator==(const TKVRenewalEndpoint&) const = default;
};

struct TKVRenewalConf {
  std::string Domain;  // the names, separated by blanks or commas; the first names the file
  bool IncludeWWW = false;
  std::string AcmeURL;
  std::string Email;
  std::string WorkingDir;    // ends with "/"
  std::string ChallengeDir;  // ends with "/"
  std::string KeyType = "rsa4096";
  bool IndyServer = false;
  std::string Thumbprint;  // lower-case hex SHA-1, or empty
  std::vector<TKVRenewalEndpoint> Endpoints;
  std::string Profile;
  std::string PreferredChain;
  std::string FallbackAcmeURL;
  std::string FallbackEABKeyId;
  std::string IssuedBy;
  // The schedule of the renewals (KVRenewSchedule.h); 0: not set.
  std::string AriCertId;
  std::time_t AriStart = 0;
  std::time_t AriEnd = 0;
  std::string AriExplanationURL;
  std::time_t AriChosen = 0;
  std::time_t AriNextFetch = 0;
  int Failures = 0;
  std::time_t NextAttempt = 0;
  // dns-01 instead of http-01 (KVLERenewalDns.h); the challenge folder is then optional and
  // names may be wildcards ("*.example.org", not as the first name).
  TKVRenewalDns Dns;

  // The first name of Domain, lower case: the name of the file and of the request.
  std::string PrimaryName() const;
  // Every name of Domain, lower case, in order (and "www." + the first when IncludeWWW).
  std::vector<std::string> Names() const;
  // Raises EKVRenewalException naming the first value that fails its check.
  void Check() const;
};

// The key types a request may use.
bool IsRenewalKeyType(const std::string& AKeyType);
// True for a host name: dot-separated labels of letters, digits and "-" (not at a label's ends),
// at most 63 characters a label and 253 in all.
bool IsHostName(const std::string& AName);

// <root>/renewal
std::string RenewalFolder(const std::string& AMachineDataDir);
// <root>/renewal/<primary name>.conf; raises EKVRenewalException for a domain that is no host
// name.
std::string RenewalConfPath(const std::string& AMachineDataDir, const std::string& ADomain);

// Writes the mark as given (the folders made absolute and given their trailing "/"), replacing
// one of the same primary name atomically. Raises EKVRenewalException (checks, file errors);
// an existing file then stays as it was.
void SaveRenewalConf(const std::string& AMachineDataDir, const TKVRenewalConf& AConf);
// Marks a request for renewal: like SaveRenewalConf, but under the renewal folder's lock and
// merged with a mark of the same name that exists: its endpoints are kept (those of AConf
// added), its thumbprint, profile, preferred chain and second CA are kept when AConf has none,
// and its schedule is kept while the certificate stays the same.
void MarkForRenewal(const std::string& AMachineDataDir, const TKVRenewalConf& AConf);
// Changes a mark under the renewal folder's lock: reads it again, lets `AChange` change it and
// writes it back (a mark edited meanwhile keeps those edits). Raises EKVRenewalException;
// false when there is no mark of that name.
bool UpdateRenewalMark(const std::string& AMachineDataDir, const std::string& ADomain,
                       const std::function<void(TKVRenewalConf&)>& AChange);
// Removes the mark of the domain; false when there was none.
bool UnmarkForRenewal(const std::string& AMachineDataDir, const std::string& ADomain);

// Reads and checks one renewal file. Raises EKVRenewalException.
TKVRenewalConf LoadRenewalConf(const std::string& AFileName);
// The renewal files of the machine ("*.conf" in the renewal folder), in name order; none when
// the folder does not exist.
std::vector<std::string> RenewalConfFiles(const std::string& AMachineDataDir);

}  // namespace kv
