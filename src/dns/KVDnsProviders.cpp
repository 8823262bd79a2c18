#include "KVDnsProviders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "KVProcess.h"

namespace kv {
namespace {

class TRfc2136Provider : public TKVDnsProvider {
 public:
  TRfc2136Provider(const TKVDnsServer& AServer, TKVTsigKey AKey)
      : FServer(AServer), FKey(std::move(AKey)) {}
  std::string Name() const override { return "rfc2136"; }
  void Add(const TKVDnsRecord& ARecord) override {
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
  THookProvider(std::string APath, int ATimeout) : FPath(std::move(APath)), FTimeout(ATimeout) {}
  std::string Name() const override { return "hook"; }
  void Add(const TKVDnsRecord& ARecord) override { Run("add", ARecord); }
  void Remove(const TKVDnsRecord& ARecord) override { Run("remove", ARecord); }

 private:
  void Run(const std::string& AAction, const TKVDnsRecord& ARecord) {
    CheckHookIsSafe(FPath);
    const TProgramResult result =
        RunProgram({FPath, AAction, ARecord.Name, ARecord.Value},
                   {"KV_DNS_ACTION=" + AAction, "KV_DNS_RECORD=" + ARecord.Name,
                    "KV_DNS_VALUE=" + ARecord.Value, "KV_DNS_ZONE=" + ARecord.Zone,
                    "KV_DNS_IDENTIFIER=" + ARecord.Identifier},
                   FTimeout);
    if (result.Succeeded()) return;
    std::string output = result.Output;
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
    throw EKVDnsException("The DNS hook " + FPath + " " + AAction + " " + ARecord.Name +
                          " failed (" + result.FailureText() + ")" +
                          (output.empty() ? std::string(" without output")
                                          : std::string(": ") + output));
  }

  std::string FPath;
  int FTimeout;
};

std::string ModeText(mode_t AMode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(AMode & 07777));
  return text;
}

}  // namespace

void CheckHookIsSafe(const std::string& APath) {
  namespace fs = std::filesystem;
  if (APath.empty() || APath.front() != '/')
    throw EKVDnsException("The DNS hook \"" + APath + "\" must be given as an absolute path");
  const uid_t me = ::geteuid();
  const auto ownerOk = [me](const struct stat& st) { return st.st_uid == 0 || st.st_uid == me; };
  struct stat st {};
  if (::stat(APath.c_str(), &st) != 0)
    throw EKVDnsException("The DNS hook " + APath + " does not exist");
  if (!S_ISREG(st.st_mode)) throw EKVDnsException("The DNS hook " + APath + " is not a file");
  if ((st.st_mode & S_IXUSR) == 0)
    throw EKVDnsException("The DNS hook " + APath + " is not executable (chmod 700 it)");
  if (!ownerOk(st))
    throw EKVDnsException("The DNS hook " + APath + " is not owned by root or by the user " +
                          "running this program: it is not run");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw EKVDnsException("The DNS hook " + APath + " may be changed by others than its owner " +
                          "(mode " + ModeText(st.st_mode) + "): it is not run");
  // The file itself (through links) and every folder above it.
  std::error_code ec;
  const fs::path real = fs::canonical(APath, ec);
  if (ec) throw EKVDnsException("The DNS hook " + APath + " cannot be resolved");
  bool childOurs = true;  // the entry below the folder being checked is ours or root's
  for (fs::path dir = real.parent_path();; dir = dir.parent_path()) {
    struct stat ds {};
    if (::stat(dir.c_str(), &ds) != 0)
      throw EKVDnsException("The folder " + dir.string() + " of the DNS hook cannot be read");
    const bool othersWrite = (ds.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const bool stickyOk = (ds.st_mode & S_ISVTX) != 0 && childOurs;
    if (!ownerOk(ds) || (othersWrite && !stickyOk))
      throw EKVDnsException("The DNS hook " + APath + " lies in the folder " + dir.string() +
                            ", which others than root or its owner may change (mode " +
                            ModeText(ds.st_mode) + "): it is not run");
    childOurs = ownerOk(ds);
    if (dir == dir.root_path()) break;
  }
}

std::unique_ptr<TKVDnsProvider> MakeRfc2136Provider(const TKVDnsServer& AServer,
                                                    const std::string& AKeyFile,
                                                    const std::string& AKeyName) {
  return std::make_unique<TRfc2136Provider>(AServer, TKVTsigKey::LoadFromFile(AKeyFile, AKeyName));
}

std::unique_ptr<TKVDnsProvider> MakeHookProvider(const std::string& AHookPath,
                                                 int ATimeoutSeconds) {
  CheckHookIsSafe(AHookPath);
  return std::make_unique<THookProvider>(AHookPath, ATimeoutSeconds);
}

}  // namespace kv
