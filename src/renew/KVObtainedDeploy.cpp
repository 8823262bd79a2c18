/*
 * Installs an obtained certificate into "MY", points the chosen endpoints at its hash and can then
 * record the request for renewal. The order matters: binding needs the installed hash, and the
 * mark needs the installed thumbprint and the endpoints really bound. Exceptions from installing
 * or binding pass to the caller, while a failed mark only adds a problem line.
 */
#include "KVObtainedDeploy.h"

#include "KV.Common.RTL.h"

namespace kv {

std::vector<TDeployEndpoint> DefaultEndpoints(const TKVRenewalConf& request, uint16_t port) {
  std::vector<TDeployEndpoint> list;
  for (const std::string& name : request.Names())
    if (name.rfind("*.", 0) != 0)  // a wildcard is no endpoint: the names it serves are
      list.push_back(TDeployEndpoint::FromHostName(name, port));
  return list;
}

TObtainedDeployment DeployObtainedCertificate(const std::string& machineDataDir,
                                              const TObtainedFiles& files,
                                              const TKVRenewalConf& request,
                                              const std::vector<TDeployEndpoint>& endpoints,
                                              bool mark) {
  TObtainedDeployment result;
  result.Installed = InstallObtainedCertificate(files, "MY");
  if (!endpoints.empty()) {
    result.Report = BindEndpoints(endpoints, result.Installed.Hash);
    result.Bound = endpoints;
  }
  if (mark) {
    // A renewal later replaces what was installed and bound here.
    TKVRenewalConf conf = request;
    conf.Thumbprint = result.Installed.Thumbprint;
    for (const TDeployEndpoint& e : result.Bound)
      conf.Endpoints.push_back({e.IsHostName() ? "sni" : "ip", e.Text()});
    try {
      MarkForRenewal(machineDataDir, conf);
      result.MarkFile = RenewalConfPath(machineDataDir, conf.Domain);
    } catch (const std::exception& e) {
      result.Report.Problems.push_back(std::string("The request was not marked for renewal: ") +
                                       e.what());
    }
  }
  return result;
}

}  // namespace kv
