/*
 * Validates the settings of a dns-01 request, builds the solver from them and copies them to and
 * from a renewal mark. MakeDnsSolver runs Check, makes the provider the settings name and hands
 * the remaining fields over as solver options. The two copy functions mirror each other and check
 * nothing, so settings restored from a mark are first judged when Check or MakeDnsSolver runs on
 * them.
 */
#include "KVDnsSettings.h"

namespace kv {

void TKVDnsSettings::Check() const {
  // Only the fields of the chosen provider are tested; a leftover HookPath does not matter to
  // rfc2136, nor a leftover Server to a hook.
  if (Provider == kDnsProviderRfc2136) {
    if (Server.empty()) throw EKVDnsException("dns-01 with rfc2136 needs the DNS server");
    // The parsed server is dropped here; the call is made for the exception, and MakeDnsSolver
    // parses the text again.
    TKVDnsServer::FromText(Server);
    if (KeyFile.empty()) throw EKVDnsException("dns-01 with rfc2136 needs the TSIG key file");
    // An empty key name is allowed, as the first key of the file is taken then.
    if (!KeyName.empty() && !IsDnsRecordName(KeyName))
      throw EKVDnsException("The TSIG key name \"" + KeyName + "\" is not a DNS name");
  } else if (Provider == kDnsProviderHook) {
    if (HookPath.empty()) throw EKVDnsException("dns-01 with a hook needs the hook's path");
    if (HookPath.front() != '/')
      throw EKVDnsException("The DNS hook \"" + HookPath + "\" must be an absolute path");
  } else {
    throw EKVDnsException("The DNS provider \"" + Provider +
                          "\" is not known: it is rfc2136 or hook");
  }
  if (!Zone.empty() && !IsDnsRecordName(Zone))
    throw EKVDnsException("The zone \"" + Zone + "\" is not a DNS name");
  if (!Resolver.empty()) TKVDnsServer::FromText(Resolver);
  if (NameServerPort == 0) throw EKVDnsException("The name servers' port must not be 0");
  // Both ends are allowed: 1 and 3600 pass, 0 and 3601 raise.
  if (PropagationSeconds < 1 || PropagationSeconds > 3600)
    throw EKVDnsException("The wait for the TXT records must be between 1 and 3600 seconds");
}

std::shared_ptr<TKVDns01Solver> MakeDnsSolver(const TKVDnsSettings& ASettings,
                                              std::function<void(const std::string&)> AOnProgress) {
  // This has to come first, because the choice below takes a provider name other than rfc2136 for
  // a hook.
  ASettings.Check();
  std::unique_ptr<TKVDnsProvider> provider =
      ASettings.Provider == kDnsProviderRfc2136
          ? MakeRfc2136Provider(TKVDnsServer::FromText(ASettings.Server), ASettings.KeyFile,
                                ASettings.KeyName)
          : MakeHookProvider(ASettings.HookPath);
  TKVDnsSolverOptions options;
  options.Resolver = ASettings.Resolver;
  options.Zone = ASettings.Zone;
  options.NameServerPort = ASettings.NameServerPort;
  options.PropagationSeconds = ASettings.PropagationSeconds;
  options.OnProgress = std::move(AOnProgress);
  return std::make_shared<TKVDns01Solver>(std::move(provider), std::move(options));
}

// A field added to the settings must be copied here and in DnsSettingsOf, or it falls back to its
// default after a round trip through the mark.
TKVRenewalDns RenewalDnsOf(const TKVDnsSettings& ASettings) {
  TKVRenewalDns mark;
  mark.Provider = ASettings.Provider;
  mark.Server = ASettings.Server;
  mark.KeyFile = ASettings.KeyFile;
  mark.KeyName = ASettings.KeyName;
  mark.HookPath = ASettings.HookPath;
  mark.Zone = ASettings.Zone;
  mark.Resolver = ASettings.Resolver;
  mark.NameServerPort = ASettings.NameServerPort;
  mark.PropagationSeconds = ASettings.PropagationSeconds;
  return mark;
}

TKVDnsSettings DnsSettingsOf(const TKVRenewalDns& AMark) {
  TKVDnsSettings settings;
  settings.Provider = AMark.Provider;
  settings.Server = AMark.Server;
  settings.KeyFile = AMark.KeyFile;
  settings.KeyName = AMark.KeyName;
  settings.HookPath = AMark.HookPath;
  settings.Zone = AMark.Zone;
  settings.Resolver = AMark.Resolver;
  settings.NameServerPort = AMark.NameServerPort;
  settings.PropagationSeconds = AMark.PropagationSeconds;
  return settings;
}

}  // namespace kv
