// Challenge solvers other than the built-in http-01 files: the request hands the solver every
// pending challenge of its type, tells the CA only once the solver returns, and has the solver
// undo its work when the order ends, however it ends (issued, failed, cancelled).
//
// The ACME client knows only this interface; a solver is made by the request's caller (the
// dns-01 solver lives in the DNS library, which depends on this one, never the reverse).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kv {

// One pending challenge of an authorization.
struct TKVLEChallenge {
  std::string Identifier;        // the authorization's name, without "*." ("example.org")
  bool Wildcard = false;         // the authorization is for "*." + Identifier
  std::string Token;             // the challenge token, checked to be base64url
  std::string KeyAuthorization;  // token "." account key thumbprint (RFC 8555 section 8.1)
  std::string URL;               // the challenge's URL at the CA
};

class TKVLEChallengeSolver {
 public:
  virtual ~TKVLEChallengeSolver() = default;
  // The challenge type it answers ("dns-01").
  virtual std::string Type() const = 0;
  // True when the solver can answer the authorization of a wildcard name.
  virtual bool AcceptsWildcards() const = 0;
  // Puts the answers of every challenge in place and returns once the CA can see them.
  // `ACheckAborted` (may be empty) says the user cancelled: the solver then stops waiting and
  // raises. Raises an Exception naming what failed; what was put in place so far stays
  // recorded for CleanUp.
  virtual void Present(const std::vector<TKVLEChallenge>& AChallenges,
                       const std::function<bool()>& ACheckAborted) = 0;
  // Removes everything Present put in place (also after a failed or partial Present). Never
  // raises; what could not be removed is in CleanUpProblems afterwards.
  virtual void CleanUp() noexcept = 0;
  // The problems of the last CleanUp, one line each (empty: all removed).
  virtual std::vector<std::string> CleanUpProblems() const = 0;
};

}  // namespace kv
