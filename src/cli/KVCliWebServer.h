// The web servers of this machine for kvcm's subcommands: --nginx / --apache on request and
// bind, and the sites of an endpoint that goes.
#pragma once

#include <string>
#include <vector>

#include "KVCli.h"
#include "KVDeploy.h"

namespace kv::cli {

// After the endpoints were bound: with --nginx or --apache, writes their sites (challenge files
// served from `challengeDir`, empty: under the server's document root), tests and reloads;
// without, reloads a server whose own configuration names their files. Prints what was done;
// false when something failed (printed to stderr).
bool ServeBoundEndpoints(TContext& ctx, const std::vector<TDeployEndpoint>& endpoints,
                         const std::string& challengeDir);
// After an endpoint's binding went: removes the site written for it.
bool RemoveEndpointSites(TContext& ctx, const TDeployEndpoint& endpoint);

}  // namespace kv::cli
