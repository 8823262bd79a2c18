// From the files of a successful ACME request to a served certificate: the step the window's
// "install and bind" question and `kvcm request` both take.
#pragma once

#include <string>
#include <vector>

#include "KVDeploy.h"
#include "KVLERenewalConf.h"

namespace kv {

struct TObtainedDeployment {
  TInstalledCertificate Installed;
  TDeployReport Report;                // one line per binding made; problems (hooks, the mark)
  std::vector<TDeployEndpoint> Bound;  // the endpoints bound, in the order given
  std::string MarkFile;                // the renewal mark written; empty when none
};

// The endpoints a request's names are served on by default: each name on port 443.
std::vector<TDeployEndpoint> DefaultEndpoints(const TKVRenewalConf& request, uint16_t port = 443);

// Installs the obtained certificate with its key and chain into "MY", binds every endpoint to
// it (an endpoint keeps the application id of its present binding, or gets a new one; live
// files written, deploy hooks run), and with `mark` marks the request for renewal in
// `machineDataDir` with the installed thumbprint and the endpoints bound. Raises what the
// install or a binding raises (bindings made before a failed one stay); a mark that cannot be
// written is a problem of the report.
TObtainedDeployment DeployObtainedCertificate(const std::string& machineDataDir,
                                              const TObtainedFiles& files,
                                              const TKVRenewalConf& request,
                                              const std::vector<TDeployEndpoint>& endpoints,
                                              bool mark);

}  // namespace kv
