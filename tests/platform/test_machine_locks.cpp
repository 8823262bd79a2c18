/*
 * Exercises the two file locks that guard the machine data, one for the certificate stores and one
 * for the HTTPS binding table, and the cleanup that later changes do under them. Claims about
 * other processes are checked from child processes, which report back through exit codes. Each
 * test builds its own temporary root, so the tests share no files. The kill and race tests depend
 * on timing: they repeat many rounds and check a rule that must hold wherever a round happened to
 * stop.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "KV.Common.RTL.h"
#include "KVHttpSslConfig.h"
#include "KVMachineLocks.h"
#include "KVMachineStore.h"
#include "KVTestCerts.h"
#include "KVTestProcess.h"

using namespace kv;
using namespace kvtest;
namespace fs = std::filesystem;

namespace {

// True when another process could take the flock on `file` right now.
bool FreeForOthers(const std::string& file) {
  // The probe opens the file afresh in a child, because a flock belongs to the open file
  // description. Exit code 1 (held) and 2 (cannot open) both count as not free. The child's exit
  // drops the lock it took, so probing leaves nothing held.
  return RunInChild([&] {
           const int fd = ::open(file.c_str(), O_RDWR);
           if (fd < 0) return 2;
           return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
         }) == 0;
}

// The prefix must stand at position 0: ".kvtmp-0123456789abcdef" counts, "notes.kvtmp-1" does not.
// A missing folder throws, so callers check that first where it can happen.
std::vector<std::string> Temporaries(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(".kvtmp-", 0) == 0) out.push_back(e.path().string());
  return out;
}

}  // namespace

TEST(MachineLocks, HeldAcrossProcessesReentrantInAThreadExclusiveBetweenThreads) {
  TempDir root;
  for (const std::string& file :
       {TStoreLock::LockFile(root.Path()), TBindingTableLock::LockFile(root.Path())}) {
    // The lock type follows from the path, so one body checks both locks.
    const bool store = file == TStoreLock::LockFile(root.Path());
    auto take = [&]() -> std::unique_ptr<TMachineLock> {
      if (store) return std::make_unique<TStoreLock>(root.Path());
      return std::make_unique<TBindingTableLock>(root.Path());
    };
    {
      auto outer = take();
      EXPECT_EQ(outer->Error(), 0u);
      EXPECT_FALSE(FreeForOthers(file)) << file;
      {
        auto inner = take();  // the same thread again: no deadlock
        EXPECT_FALSE(FreeForOthers(file));
      }
      EXPECT_FALSE(FreeForOthers(file)) << "the outer hold still stands";

      std::atomic<bool> got{false};
      std::thread other([&] {
        auto t = take();
        got = true;
      });
      // Gives the other thread time to reach the lock; without the pause the next check could pass
      // merely because the thread had not started.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_FALSE(got) << "another thread waits for the lock";
      // Must come before the join: the other thread ends only once it has the lock, so joining
      // first would hang.
      outer->Release();
      other.join();
      EXPECT_TRUE(got);
    }
    EXPECT_TRUE(FreeForOthers(file)) << file;
  }
}

TEST(MachineLocks, ErrorsAreReportedOrRaised) {
  TempDir tmp;
  const std::string blocked = tmp / "file";
  WriteFile(blocked, {'x'});  // a file where the root folder should be
  // The nothrow form reports through Error(), the plain form on the next line raises; both must
  // give a non-zero code.
  EXPECT_NE(TStoreLock(blocked, std::nothrow).Error(), 0u);
  EXPECT_NE(CodeOf([&] { TBindingTableLock lock(blocked); }), 0u);
  // A failed hold leaves nothing held.
  TStoreLock ok(tmp.Path(), std::nothrow);
  EXPECT_EQ(ok.Error(), 0u);
}

// A writer that died leaves its temporary file; the next change of the folder, under the lock,
// removes it. Files that are not temporaries stay.
TEST(MachineLocks, LeftoverTemporariesGoAtTheNextChange) {
  TempDir root;
  // HttpSetServiceConfiguration below takes no root argument, so the root has to be set for the
  // whole process.
  SetMachineDataRoot(root.Path());
  Chain ch = MakeChain("leftover");
  auto pfx = TPfxCertStore::Import(MakePfx("pw", ch.leafKey.get(), ch.leaf.get()), "pw");
  auto my = TMachineStore::Open("MY", false, root.Path());
  // Adding the leaf with its key also brings keys/ into being, which the loop below writes into;
  // httpsys has to be made by hand.
  my->Add(*pfx->Certificates()[0], TAddDisposition::ReplaceExisting);
  const std::string keys = root.Path() + "/keys", httpsys = root.Path() + "/httpsys";
  fs::create_directories(httpsys);
  for (const std::string& dir : {my->Folder(), keys, httpsys}) {
    WriteFile(dir + "/.kvtmp-0123456789abcdef", {'s', 'e', 'c', 'r', 'e', 't'});
    WriteFile(dir + "/notes.kvtmp-1", {'k'});
  }
  ASSERT_EQ(Temporaries(keys).size(), 1u);
  // A change of the store clears its folder and keys/.
  my->Delete(*pfx->Certificates()[0]);
  EXPECT_TRUE(Temporaries(my->Folder()).empty());
  EXPECT_TRUE(Temporaries(keys).empty());
  EXPECT_TRUE(fs::exists(keys + "/notes.kvtmp-1"));
  EXPECT_EQ(Temporaries(httpsys).size(), 1u) << "another lock's folder is not touched";

  // A change of the binding table clears its folder.
  my->Add(*pfx->Certificates()[0], TAddDisposition::ReplaceExisting);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(446);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const Bytes hash = Sha1(ch.leaf.get());
  HTTP_SERVICE_CONFIG_SSL_SET set{};
  // The structure only points at the address and the hash, so both must outlive the call.
  set.KeyDesc.pIpPort = reinterpret_cast<sockaddr*>(&sin);
  set.ParamDesc.SslHashLength = 20;
  set.ParamDesc.pSslHash = hash.data();
  set.ParamDesc.pSslCertStoreName = "MY";
  ASSERT_EQ(
      HttpSetServiceConfiguration(nullptr, HttpServiceConfigSSLCertInfo, &set, sizeof set, nullptr),
      0u);
  EXPECT_TRUE(Temporaries(httpsys).empty());
  EXPECT_TRUE(fs::exists(httpsys + "/notes.kvtmp-1"));
}

// Writers killed in the middle of adding a certificate with its key leave at most owner-only
// temporaries, and the next change leaves none.
TEST(MachineLocks, KilledWritersLeaveOnlyOwnerOnlyTemporariesThatTheNextChangeRemoves) {
  TempDir root;
  Chain ch = MakeChain("killed");
  const Bytes pfxBytes = MakePfx("pw", ch.leafKey.get(), ch.leaf.get());
  TMachineStore::Open("MY", false, root.Path());
  const std::string keys = root.Path() + "/keys";
  // With an empty umask, narrow permissions can only come from the code that creates the file, not
  // from the process's mask.
  const mode_t oldMask = ::umask(0);
  size_t seen = 0;
  for (int round = 0; round < 40; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto pfx = TPfxCertStore::Import(pfxBytes, "pw");
      auto my = TMachineStore::Open("MY", false, root.Path());
      // Never returns, so the child cannot run on into the rest of the test; only the kill ends
      // it.
      for (;;) my->Add(*pfx->Certificates()[0], TAddDisposition::ReplaceExisting);
    }
    // Seven different delays, from 500 to 4886 microseconds, let the kill land at different points
    // of the work; round 3 waits 500 + 3 * 731 = 2693.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 731 * (round % 7)));
    ::kill(pid, SIGKILL);
    // Waiting first makes sure the writer is gone before its leftovers are inspected.
    kvtest::detail::WaitChild(pid);
    if (fs::exists(keys))
      for (const auto& t : Temporaries(keys)) {
        ++seen;
        struct stat st {};
        ASSERT_EQ(::stat(t.c_str(), &st), 0);
        // 0077 picks the group and other bits: 0600 gives 0, while 0644 would give 044.
        EXPECT_EQ(st.st_mode & 0077, 0u) << t << " is readable by others";
      }
  }
  ::umask(oldMask);
  auto pfx = TPfxCertStore::Import(pfxBytes, "pw");
  auto my = TMachineStore::Open("MY", false, root.Path());
  my->Add(*pfx->Certificates()[0], TAddDisposition::ReplaceExisting);
  EXPECT_TRUE(Temporaries(keys).empty());
  EXPECT_TRUE(Temporaries(my->Folder()).empty());
  // Recorded rather than asserted, since a kill may happen to leave no temporary at all.
  RecordProperty("temporaries_seen", static_cast<int>(seen));
}

// One process installs a certificate with its key while another deletes it, again and again.
// Whenever the store lists the certificate, the machine holds its key.
TEST(MachineLocks, DeleteRacingInstallNeverLeavesACertificateWithoutItsKey) {
  TempDir root;
  Chain ch = MakeChain("raced");
  const Bytes pfxBytes = MakePfx("pw", ch.leafKey.get(), ch.leaf.get());
  TSha1Hash hash;
  const Bytes h = Sha1(ch.leaf.get());
  std::copy(h.begin(), h.end(), hash.begin());
  TMachineStore::Open("MY", false, root.Path());
  const std::string cert = root.Path() + "/stores/MY/" + Sha1Hex(ch.leaf.get()) + ".cer";
  const std::string key = root.Path() + "/keys/" + Sha1Hex(ch.leaf.get()) + ".key";
  // Checked under the lock, when no change is half done.
  auto broken = [&] {
    // Without the lock, the two exists() calls could straddle a change by the other process and
    // report a break that never stood.
    TStoreLock lock(root.Path());
    return fs::exists(cert) && !fs::exists(key);
  };
  constexpr int kRounds = 300;
  // Child 0 installs and child 1 deletes. Exit code 1 means a certificate was seen without its
  // key, 3 an unexpected error.
  const auto codes = RunInChildrenAtOnce(2, [&](int who) {
    auto pfx = TPfxCertStore::Import(pfxBytes, "pw");
    auto my = TMachineStore::Open("MY", false, root.Path());
    for (int i = 0; i < kRounds; ++i) {
      if (who == 0) {
        my->Add(*pfx->Certificates()[0], TAddDisposition::ReplaceExisting);
      } else {
        try {
          my->Delete(*pfx->Certificates()[0]);
        } catch (const EOSError& e) {
          // Not found is normal here: the deleter often runs when the installer has not yet put
          // the certificate back.
          if (e.ErrorCode() != err::kCryptNotFound) return 3;
        }
      }
      if (broken()) return 1;
    }
    return 0;
  });
  EXPECT_EQ(codes, (std::vector<int>{0, 0}));
  EXPECT_FALSE(broken());
  auto my = TMachineStore::Open("MY", true, root.Path());
  // Either process may have made the last change, so an absent certificate is as valid as one with
  // its key.
  if (my->FindBySha1(hash.data(), hash.size())) {
    EXPECT_TRUE(my->HasPrivateKey(hash));
  }
}
