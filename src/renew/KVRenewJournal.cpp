/*
 * Makes a renewal survive being killed: its files are prepared in a private staging folder, and a
 * small text journal records what is about to change. On the next run ResumeStoppedRenewals loads
 * the journals, and ResumeRenewal finishes each one or drops it, depending on whether the new
 * certificate is in the store. Finishing moves the bindings, commits the staging folder, rewrites
 * the mark and removes the journal last, so a stop in between leaves the journal for another
 * attempt. Staging folders are cleaned up only after that, because an unfinished journal still
 * needs its own.
 */
#include "KVRenewJournal.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <system_error>

#include "KV.Common.SysTools.h"
#include "KVDeploy.h"
#include "KVFileOps.h"
#include "KVHooks.h"
#include "KVMachineLocks.h"
#include "KVMachineStore.h"

namespace kv {

namespace {

namespace fs = std::filesystem;

constexpr const char* kStoreName = "MY";
constexpr const char* kJournalSuffix = ".journal";

// With a trailing slash, lstat would follow a link to a folder instead of seeing the link, and the
// names would not match those from a directory listing. The root "/" is kept as it is.
std::string WithoutSlash(std::string APath) {
  while (APath.size() > 1 && APath.back() == '/') APath.pop_back();
  return APath;
}

// Upper-case digits are refused too: thumbprints are compared as plain strings with those of the
// bindings, so one spelling has to hold throughout.
bool IsThumbprint(const std::string& AText) {
  if (AText.size() != 40) return false;
  for (char c : AText)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool InMY(const std::string& AThumb) {
  if (AThumb.empty()) return false;
  const TBytes hash = HexToBytes(AThumb);
  try {
    return TMachineStore::Open(kStoreName, true)->FindBySha1(hash.data(), hash.size()) != nullptr;
  } catch (const std::exception&) {
    return false;
  }
}

TKVRenewalEndpoint MarkEndpoint(const TDeployEndpoint& AEndpoint) {
  return {AEndpoint.IsHostName() ? "sni" : "ip", AEndpoint.Text()};
}

std::string Join(const std::vector<std::string>& AItems) {
  std::string text;
  for (const std::string& item : AItems) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// A staging folder's name: "<primary>.renew-" and six characters of mkdtemp.
bool IsStagingName(const std::string& AName) {
  // The last ".renew-" counts, since the primary name could contain the same text. For
  // "renew.test.renew-Ab12Cd" it is found at 10, and 10 + 7 + 6 is the length of 23. A name with
  // nothing before the marker is refused.
  const size_t at = AName.rfind(".renew-");
  return at != std::string::npos && at > 0 && AName.size() == at + 7 + 6;
}

}  // namespace

std::string RenewalWorkFolder(const std::string& ADataDir) {
  const std::string folder = RenewalFolder(ADataDir) + "/work";
  std::error_code ec;
  fs::create_directories(RenewalFolder(ADataDir), ec);
  // The mode is given at creation, so the folder is at no moment open to others. A folder that
  // already exists is accepted here and has to pass the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    throw Exception("Cannot create the folder \"" + folder + "\": " + std::strerror(errno));
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw Exception("\"" + folder + "\" is not a folder (a link?): renewals need it as their own");
  // The mask 077 picks the group and other bits: 0750 leaves 050 and is refused, 0700 leaves 0 and
  // passes.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    throw Exception("The folder \"" + folder +
                    "\" is not this program's alone (owner or rights changed): renewals need it "
                    "as their own, mode 0700");
  const std::string fault = FolderUnsafeReason(folder, {}, true);
  if (!fault.empty())
    throw Exception("Renewals cannot keep their files in \"" + folder + "\": " + fault);
  return folder;
}

std::string RenewFolderFault(const std::string& AFolder) {
  return FolderUnsafeReason(AFolder, {}, true);
}

void RemoveTreeNoFollow(const std::string& APath) {
  const std::string path = WithoutSlash(APath);
  struct stat st;
  // lstat looks at the link itself, so a link to a folder takes the unlink branch below and its
  // target is not entered. A path that does not exist is simply done.
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return;
  std::error_code ec;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  // remove_all of a path without a trailing slash removes the links it meets, never their
  // targets.
  fs::remove_all(path, ec);
}

// ---- staging ----------------------------------------------------------------------------------

TRenewStaging::TRenewStaging(const std::string& ADataDir, const std::string& APrimaryName,
                             const std::string& AWorkingDir,
                             const std::function<bool(const std::string& AFileName)>& AKeep) {
  // mkdtemp writes the six characters it chose over the X's in this string, so from then on the
  // pattern is the real path of the folder.
  std::string pattern = RenewalWorkFolder(ADataDir) + "/" + APrimaryName + ".renew-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr)
    throw Exception("Cannot create a staging folder in \"" + RenewalWorkFolder(ADataDir) +
                    "\": " + std::strerror(errno));
  FPath = pattern + "/";
  std::error_code ec;
  if (fs::is_directory(AWorkingDir, ec)) {
    // The staged folder may take the working folder's place: it gets the same rights.
    fs::permissions(pattern, fs::status(AWorkingDir, ec).permissions(), ec);
    for (const auto& entry : fs::directory_iterator(AWorkingDir, ec)) {
      // is_regular_file follows links, so the second test is what keeps a link to a file out of
      // the copy. Subfolders are not staged either.
      if (!entry.is_regular_file() || entry.is_symlink()) continue;
      if (AKeep && !AKeep(entry.path().filename().string())) continue;
      CopyFileTo(entry.path().string(), pattern + "/" + entry.path().filename().string(), true);
    }
  }
}

TRenewStaging::~TRenewStaging() {
  // After CommitStaging has exchanged the folders, this path holds the former working files, and
  // they are what is removed here.
  if (!FPath.empty()) RemoveTreeNoFollow(FPath);
}

void CommitStaging(const std::string& AStagingDir, const std::string& AWorkingDir) {
  std::error_code ec;
  fs::create_directories(AWorkingDir, ec);
  // Stays true only while the working folder holds nothing but regular files that are also staged.
  // An exchange would carry anything else, such as a subfolder or another request's key, into the
  // staging folder, where it would be deleted along with it.
  bool onlyFiles = true;
  for (const auto& entry : fs::directory_iterator(AWorkingDir, ec)) {
    if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) onlyFiles = false;
    // A file the staging folder lacks belongs to another request of the folder: it stays.
    std::error_code missing;
    if (!fs::exists(fs::path(AStagingDir) / entry.path().filename(), missing)) onlyFiles = false;
  }
  // The exchange swaps both folders in one step, so a reader sees either the old set of files or
  // the new one. Where it is refused, for instance because the folders lie on different file
  // systems, the files are copied one by one below.
  if (!ec && onlyFiles &&
      ::renameat2(AT_FDCWD, WithoutSlash(AStagingDir).c_str(), AT_FDCWD,
                  WithoutSlash(AWorkingDir).c_str(), RENAME_EXCHANGE) == 0)
    return;
  for (const auto& entry : fs::directory_iterator(AStagingDir)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    CopyFileTo(entry.path().string(), (fs::path(AWorkingDir) / entry.path().filename()).string(),
               true);
  }
}

// ---- journal ----------------------------------------------------------------------------------

std::string RenewJournalPath(const std::string& ADataDir, const std::string& APrimaryName) {
  return RenewalFolder(ADataDir) + "/work/" + APrimaryName + kJournalSuffix;
}

void SaveRenewJournal(const std::string& ADataDir, const TRenewJournal& AJournal) {
  // Called for its checks: it creates the folder if needed and raises when the folder is not fit
  // to hold a journal.
  RenewalWorkFolder(ADataDir);
  std::string text = "mark=" + AJournal.Mark + "\nold=" + AJournal.OldThumbprint +
                     "\nnew=" + AJournal.NewThumbprint + "\nstaging=" + AJournal.StagingDir +
                     "\nworking=" + AJournal.WorkingDir + "\n";
  for (const std::string& e : AJournal.Endpoints) text += "endpoint=" + e + "\n";
  const std::string path = RenewJournalPath(ADataDir, AJournal.Mark);
  const int rc = WriteFileAtomic(path, text.data(), text.size(), 0600, TNewFileMode::Exact);
  if (rc != 0)
    throw Exception("Cannot write the renewal journal \"" + path + "\": " + std::strerror(rc));
  // The rename itself reaches the disk before anything moves.
  const int dir = ::open(WithoutSlash(RenewalFolder(ADataDir) + "/work").c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void RemoveRenewJournal(const std::string& ADataDir, const std::string& APrimaryName) {
  ::unlink(RenewJournalPath(ADataDir, APrimaryName).c_str());
}

std::vector<TRenewJournal> LoadRenewJournals(const std::string& ADataDir,
                                             std::vector<std::string>& AErrors) {
  std::vector<TRenewJournal> journals;
  const std::string folder = RenewalFolder(ADataDir) + "/work";
  std::error_code ec;
  // The paths are collected and sorted first, so journals are resumed in order of name and not in
  // whatever order the directory yields them.
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > std::strlen(kJournalSuffix) &&
        name.compare(name.size() - std::strlen(kJournalSuffix), std::string::npos,
                     kJournalSuffix) == 0 &&
        entry.is_regular_file(ec) && !entry.is_symlink(ec))
      files.push_back(entry.path().string());
  }
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    TBytes bytes;
    if (ReadWholeFile(file, bytes, 1u << 20) != 0) {
      AErrors.push_back(file + ": cannot be read");
      continue;
    }
    TRenewJournal j;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    while (std::getline(in, line)) {
      // Only the first "=" separates, so a value may contain more of them: "working=/srv/a=b/"
      // gives "/srv/a=b/". Lines without one and unknown names are skipped.
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
      if (key == "mark")
        j.Mark = value;
      else if (key == "old")
        j.OldThumbprint = value;
      else if (key == "new")
        j.NewThumbprint = value;
      else if (key == "staging")
        j.StagingDir = value;
      else if (key == "working")
        j.WorkingDir = value;
      else if (key == "endpoint")
        j.Endpoints.push_back(value);
    }
    // The mark has to lead back to this very file. Otherwise a journal copied under another name
    // would act on that mark, and RemoveRenewJournal would delete a different file from the one
    // read. The old thumbprint may be empty, the new one may not.
    const std::string expected = RenewJournalPath(ADataDir, j.Mark);
    if (!IsHostName(j.Mark) || expected != file || !IsThumbprint(j.NewThumbprint) ||
        (!j.OldThumbprint.empty() && !IsThumbprint(j.OldThumbprint))) {
      AErrors.push_back(file + ": not a renewal journal");
      continue;
    }
    journals.push_back(std::move(j));
  }
  return journals;
}

// ---- resuming ---------------------------------------------------------------------------------

bool ResumeRenewal(const std::string& ADataDir, const TRenewJournal& AJournal, std::string& ALine) {
  // The staging folder named must be one of ours, in the work folder.
  const std::string work = RenewalFolder(ADataDir) + "/work/";
  // Any other path is treated as empty, and the steps below then neither commit nor remove a
  // staging folder.
  const std::string staging = AJournal.StagingDir.compare(0, work.size(), work) == 0 &&
                                      AJournal.StagingDir.find("/..") == std::string::npos
                                  ? AJournal.StagingDir
                                  : std::string();
  if (!InMY(AJournal.NewThumbprint)) {
    // Stopped before the new certificate was installed: nothing moved.
    if (!staging.empty()) RemoveTreeNoFollow(staging);
    RemoveRenewJournal(ADataDir, AJournal.Mark);
    ALine = "a stopped run's renewal to certificate " + AJournal.NewThumbprint +
            " had installed nothing; it was dropped";
    return true;
  }
  try {
    TDeployReport report;
    // With no old certificate, or the same one as the new, there are no bindings to move.
    if (!AJournal.OldThumbprint.empty() && AJournal.OldThumbprint != AJournal.NewThumbprint)
      report = MoveBindings(HexToBytes(AJournal.OldThumbprint), HexToBytes(AJournal.NewThumbprint));
    if (!staging.empty()) {
      struct stat st;
      // A missing staging folder is no error: an earlier attempt may have committed and removed
      // it, then stopped before the mark was saved. The remaining steps still have to run.
      if (::lstat(WithoutSlash(staging).c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          !AJournal.WorkingDir.empty()) {
        const std::string fault = RenewFolderFault(AJournal.WorkingDir);
        // Raised before any file is written to the working folder. The handler below turns it into
        // the result line, and the journal stays for the next run.
        if (!fault.empty()) throw Exception(fault);
        CommitStaging(staging, AJournal.WorkingDir);
      }
      RemoveTreeNoFollow(staging);
    }
    const std::string conf = RenewalConfPath(ADataDir, AJournal.Mark);
    TKVRenewalConf mark = LoadRenewalConf(conf);
    mark.Thumbprint = AJournal.NewThumbprint;
    // The endpoints are rebuilt from the bindings as they are now, not from the list in the
    // journal, so the mark records what really uses the new certificate.
    mark.Endpoints.clear();
    std::vector<std::string> endpoints;
    for (const TBindingInfo& b : ListBindings())
      if (b.Thumbprint == AJournal.NewThumbprint) {
        mark.Endpoints.push_back(MarkEndpoint(b.Endpoint));
        endpoints.push_back(b.Endpoint.Text());
      }
    // The mark is saved before the journal goes. In the opposite order, a stop between the two
    // would leave a mark naming the old certificate and nothing to say that it needs finishing.
    MarkForRenewal(ADataDir, mark);
    RemoveRenewJournal(ADataDir, AJournal.Mark);
    ALine = "finished the renewal a stopped run left: certificate " + AJournal.NewThumbprint +
            (AJournal.OldThumbprint.empty() ? std::string()
                                            : " in place of " + AJournal.OldThumbprint) +
            ", bound to " + (endpoints.empty() ? std::string("nothing") : Join(endpoints));
    // Problems reported by the move are added to the line but do not make the result false: the
    // bindings and the mark are done by then.
    if (!report.Problems.empty()) {
      std::string problems;
      for (const auto& p : report.Problems) problems += (problems.empty() ? "" : "; ") + p;
      ALine += "; problems: " + problems;
    }
    return true;
  } catch (const std::exception& e) {
    ALine = "the renewal a stopped run left (certificate " + AJournal.NewThumbprint +
            ") could not be finished: " + e.what();
    return false;
  }
}

size_t RemoveLeftoverStaging(const std::string& ADataDir,
                             const std::vector<TKVRenewalConf>& AMarks) {
  size_t removed = 0;
  std::vector<std::string> errors;
  std::vector<std::string> named;
  // A journal stores its staging folder with a trailing slash, while the directory entries below
  // have none. Without trimming, the search would find no match and the folder of an unfinished
  // renewal would be removed.
  for (const TRenewJournal& j : LoadRenewJournals(ADataDir, errors))
    named.push_back(WithoutSlash(j.StagingDir));
  std::error_code ec;
  const std::string work = RenewalFolder(ADataDir) + "/work";
  for (const auto& entry : fs::directory_iterator(work, ec)) {
    const std::string path = entry.path().string();
    if (!IsStagingName(entry.path().filename().string())) continue;
    if (std::find(named.begin(), named.end(), path) != named.end()) continue;
    RemoveTreeNoFollow(path);
    ++removed;
  }
  // Earlier versions staged beside the working folder.
  for (const TKVRenewalConf& mark : AMarks) {
    const fs::path working = WithoutSlash(mark.WorkingDir);
    const fs::path parent = working.parent_path();
    if (working.empty() || !RenewFolderFault(parent.string()).empty()) continue;
    const std::string prefix = working.filename().string() + ".renew-";
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
      struct stat st;
      // This parent folder is not the program's own, so links, plain files and folders of other
      // users are left in place even when the name fits.
      if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_uid != ::geteuid())
        continue;
      RemoveTreeNoFollow(entry.path().string());
      ++removed;
    }
  }
  return removed;
}

bool ResumeStoppedRenewals(const std::string& ADataDir, std::ostream& AOut) {
  bool ok = true;
  std::vector<std::string> errors;
  for (const TRenewJournal& j : LoadRenewJournals(ADataDir, errors)) {
    std::string line;
    // One renewal that cannot be finished does not stop the others; it only turns the overall
    // result false.
    if (!ResumeRenewal(ADataDir, j, line)) ok = false;
    AOut << j.Mark << ": " << line << "\n";
  }
  for (const std::string& e : errors) {
    AOut << e << "\n";
    ok = false;
  }
  std::vector<TKVRenewalConf> marks;
  for (const std::string& file : RenewalConfFiles(ADataDir)) {
    try {
      marks.push_back(LoadRenewalConf(file));
    } catch (const std::exception&) {
      // Reported where the marks are run.
    }
  }
  // Must come after the loop over the journals, which takes the new files from these folders.
  // Journals that could not be finished are still on disk and protect theirs.
  RemoveLeftoverStaging(ADataDir, marks);
  // Journals are written only by a run, which holds the lock this one holds now.
  RemoveLeftoverTemporaries(RenewalFolder(ADataDir) + "/work");
  AOut.flush();
  return ok;
}

std::string ReattachServedCertificate(const std::string& ADataDir, TKVRenewalConf& AConf,
                                      bool ASave) {
  const std::string served = ServedCertificateOf(AConf);
  if (served.empty()) return {};
  // Kept for the note, since the next line overwrites it. The caller's AConf changes even when
  // ASave is false; only the file is then left alone.
  const std::string gone = AConf.Thumbprint;
  AConf.Thumbprint = served;
  if (ASave) MarkForRenewal(ADataDir, AConf);
  return "re-attached to certificate " + served + ", which its endpoints serve (" +
         (gone.empty() ? std::string("the mark named none") : gone + " is gone") + "); ";
}

std::string ServedCertificateOf(const TKVRenewalConf& AConf) {
  // A mark whose own certificate is still in the store needs no repair, and one without endpoints
  // gives nothing to search by.
  if (AConf.Endpoints.empty() || InMY(AConf.Thumbprint)) return {};
  std::string served;
  try {
    for (const TBindingInfo& b : ListBindings())
      for (const TKVRenewalEndpoint& e : AConf.Endpoints) {
        if (e.Endpoint != b.Endpoint.Text() || b.Thumbprint.empty()) continue;
        // Two endpoints on different certificates give no clear answer, so none is returned: with
        // one on A and another on B, the mark is left as it is.
        if (!served.empty() && served != b.Thumbprint) return {};
        served = b.Thumbprint;
      }
  } catch (const std::exception&) {
    return {};
  }
  // The bindings may themselves name a certificate that is gone, so the one found is looked up
  // too. If no endpoint was bound, served is empty and so is the result.
  return InMY(served) ? served : std::string();
}

}  // namespace kv
