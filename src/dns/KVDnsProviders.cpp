/*
 * Creates and deletes the TXT records of dns-01 challenges, either by a signed dynamic update
 * through UpdateTxtRecord or by running an external program. Both classes are local to this file,
 * and callers get them from the two Make functions behind the TKVDnsProvider interface. Those
 * functions read the key file or check the hook first, so a bad one raises before a provider
 * exists. From then on the update provider works from its own copies, while the hook provider
 * holds a path and examines it again at each run.
 */
#include "KVDnsProviders.h"

#include <unistd.h>

#include "KVHooks.h"
#include "KVMachineStore.h"
#include "KVProcess.h"

namespace kv {
namespace {

class TRfc2136Provider : public TKVDnsProvider {
 public:
  TRfc2136Provider(const TKVDnsServer& AServer, const TKVTsigKey& AKey)
      : FServer(AServer), FKey(AKey) {}
  std::string Name() const override { return "rfc2136"; }
  void Add(const TKVDnsRecord& ARecord) override {
    // Add and Remove differ only in the flag; the value goes along in both, since a name may hold
    // several TXT records.
    UpdateTxtRecord(FServer, ARecord.Zone, ARecord.Name, ARecord.Value, true, FKey);
  }
  void Remove(const TKVDnsRecord& ARecord) override {
    UpdateTxtRecord(FServer, ARecord.Zone, ARecord.Name, ARecord.Value, false, FKey);
  }

 private:
  TKVDnsServer FServer;
  TKVTsigKey FKey;
};

class THookProvider : public TKVDnsProvider {
 public:
  THookProvider(std::string APath, std::chrono::milliseconds ATimeout)
      : FPath(std::move(APath)), FTimeout(ATimeout) {}
  std::string Name() const override { return "hook"; }
  void Add(const TKVDnsRecord& ARecord) override { Run("add", ARecord); }
  void Remove(const TKVDnsRecord& ARecord) override { Run("remove", ARecord); }

 private:
  void Run(const std::string& AAction, const TKVDnsRecord& ARecord) {
    // MakeHookProvider did this already, but the file's owner or mode may have changed between
    // then and this run.
    CheckHookIsSafe(FPath);
    TProgramOptions options;
    // Zero, the default of MakeHookProvider, and negative values both fall back to HookTimeout().
    options.Timeout = FTimeout.count() > 0 ? FTimeout : HookTimeout();
    options.MaxOutput = 16 * 1024;
    const TProgramResult result =
        RunProgram({FPath, AAction, ARecord.Name, ARecord.Value},
                   {"KV_DNS_ACTION=" + AAction, "KV_DNS_RECORD=" + ARecord.Name,
                    "KV_DNS_VALUE=" + ARecord.Value, "KV_DNS_ZONE=" + ARecord.Zone,
                    "KV_DNS_IDENTIFIER=" + ARecord.Identifier},
                   options);
    if (result.Succeeded()) return;
    // Line ends are cut so that the output closes the message neatly; a hook that printed nothing
    // but newlines counts as one without output.
    std::string output = result.Output;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    throw EKVDnsException(
        "The DNS hook " + FPath + " " + AAction + " " + ARecord.Name + " failed (" +
        result.FailureText() + ")" +
        (output.empty() ? std::string(" without output") : std::string(": ") + output));
  }

  std::string FPath;
  std::chrono::milliseconds FTimeout;
};

}  // namespace

void CheckHookIsSafe(const std::string& APath) {
  // The empty test must come first, because front() on an empty string is undefined.
  if (APath.empty() || APath.front() != '/')
    throw EKVDnsException("The DNS hook \"" + APath + "\" must be given as an absolute path");
  const std::string reason = HookUnsafeReason(APath, GetMachineDataRoot());
  if (!reason.empty())
    throw EKVDnsException("The DNS hook \"" + APath + "\" is not run: " + reason);
  if (::access(APath.c_str(), X_OK) != 0)
    throw EKVDnsException("The DNS hook \"" + APath + "\" is not executable (chmod 700 it)");
}

std::unique_ptr<TKVDnsProvider> MakeRfc2136Provider(const TKVDnsServer& AServer,
                                                    const std::string& AKeyFile,
                                                    const std::string& AKeyName) {
  return std::make_unique<TRfc2136Provider>(AServer, TKVTsigKey::LoadFromFile(AKeyFile, AKeyName));
}

std::unique_ptr<TKVDnsProvider> MakeHookProvider(const std::string& AHookPath,
                                                 std::chrono::milliseconds ATimeout) {
  CheckHookIsSafe(AHookPath);
  return std::make_unique<THookProvider>(AHookPath, ATimeout);
}

}  // namespace kv
