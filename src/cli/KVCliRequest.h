// What `kvcm request` runs, for features that change how a request is made (another challenge
// type, a profile, a preferred chain, a web server's site): a feature registers an extension
// from its own file, with its options (RegisterOption("request", ...)), and the extension turns
// them into the plan before the request runs. Extensions run in the order registered, after
// the standard options are read; one that finds its options wrong raises EUsage.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "KVCli.h"
#include "KVDeploy.h"
#include "KVLEClasses.h"
#include "KVLERenewalConf.h"

namespace kv::cli {

struct TRequestPlan {
  TKVLERequest Request;  // what RunLERequest runs (ChallengeSolver null: http-01 files)
  TKVRenewalConf Mark;   // what the renewal mark records
  std::vector<TDeployEndpoint> Endpoints;  // bound after the install (empty with --no-bind)
  bool Bind = true;
  bool Renew = true;
  bool DryRun = false;
  // Lines printed after the request's own, one per thing an extension did.
  std::vector<std::string> Notes;
  // Run after the certificate is installed and bound (not in a dry run); raise to fail.
  std::vector<std::function<void(const TObtainedFiles&, std::vector<std::string>& lines)>>
      AfterDeploy;
};

using TRequestExtension = std::function<void(const TArgs& args, TRequestPlan& plan)>;
bool RegisterRequestExtension(TRequestExtension extension);
const std::vector<TRequestExtension>& RequestExtensions();

}  // namespace kv::cli
