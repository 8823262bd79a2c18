// What the request asks of a challenge solver: which names it can be asked for, the
// challenges it gets, and how its failure ends the request.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "KVLEChallengeSolver.h"

namespace kv {

class TKVJsonDoc;

// Why the request cannot ask for `AName` with this solver (null: http-01 files), or the empty
// text when it can. A wildcard ("*." + a host name) needs a solver that accepts wildcards; the
// text then names dns-01.
std::string ChallengeNameRefusal(const std::string& AName, const TKVLEChallengeSolver* ASolver);

// The challenge of an authorization answer `AAuthz` for the solver.
TKVLEChallenge SolverChallenge(const TKVJsonDoc& AAuthz, const std::string& AToken,
                               const std::string& AAccountThumbprint, const std::string& AURL);

// Hands the challenges to the solver. False when the abort check stopped it (its records are
// left for CleanUp); raises EKVLEException "TKVLetsEncrypt.LE_aux_authz_v3: <the solver's
// reason>" when it failed.
bool PresentChallenges(TKVLEChallengeSolver& ASolver,
                       const std::vector<TKVLEChallenge>& AChallenges,
                       const std::function<bool()>& ACheckAborted);

}  // namespace kv
