// Several files replaced together, all or none: each new content is staged in a TAtomicFile
// (or a finished file of the same folder is named to be renamed into place), the old files are
// kept as backups (hard links, else copies), and then every target is replaced in turn. A
// failure half-way puts every old file back and removes the new ones, so the targets are
// either all new or all as they were.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KV.Common.SysTools.h"

namespace kv {

class TAtomicFileSet {
 public:
  // The step of Commit that failed.
  enum class TStep { None, Backup, Replace };

  TAtomicFileSet() = default;
  // Removes what was staged and not committed (and backups a failed commit left, if any).
  ~TAtomicFileSet();
  TAtomicFileSet(const TAtomicFileSet&) = delete;
  TAtomicFileSet& operator=(const TAtomicFileSet&) = delete;

  // Stages `AData` for `ATarget` (mode as TAtomicFile takes it). 0, or the errno of the
  // staging; nothing is replaced by a failed Add, and the set stays usable.
  int Add(const std::string& ATarget, const std::string& AData, mode_t AMode,
          TNewFileMode ARule = TNewFileMode::LessUmask);
  // Names the finished file `ASource` (in the target's folder) to be renamed over `ATarget`.
  // The file stays where it is until Commit renames it.
  void AddRename(const std::string& ASource, const std::string& ATarget);

  // Replaces every target, in the order added. 0 on success; otherwise the errno of the
  // failed step, with FailedStep, FailedTarget and FailedMessage (a backup's copy error) telling
  // which, every target as it was before and the staged files removed. Commits once.
  int Commit();
  TStep FailedStep() const { return FFailedStep; }
  const std::string& FailedTarget() const { return FFailedTarget; }
  const std::string& FailedMessage() const { return FFailedMessage; }

  // Tests only: called before each backup and each replacement with its step and target; a
  // result other than 0 makes that step fail with this errno, as the system call would.
  using TFaultInjector = std::function<int(TStep AStep, const std::string& ATarget)>;
  void SetFaultInjector(TFaultInjector AInjector) { FInjector = std::move(AInjector); }

  // The suffix of a backup beside its target while the set commits.
  static constexpr const char* kBackupSuffix = ".kvold";

 private:
  struct TEntry {
    std::string Target;
    std::unique_ptr<TAtomicFile> File;  // null: Source is renamed
    std::string Source;
    bool Existed = false;
    bool Backed = false;
    bool Done = false;
  };
  int Fail(TStep AStep, const std::string& ATarget, int AError, std::string AMessage = {});
  void RollBack();
  void RemoveBackups();

  std::vector<TEntry> FEntries;
  TFaultInjector FInjector;
  TStep FFailedStep = TStep::None;
  std::string FFailedTarget;
  std::string FFailedMessage;
};

}  // namespace kv
