/*
 * Commits a group of staged files in two passes: first each existing target gets a backup, then
 * the targets are replaced in the order added. Per entry, Backed and Done record how far it got,
 * and RollBack undoes just that. A process killed between the passes' steps gets no rollback; the
 * ".kvold" files then remain.
 */
#include "KV.Common.FileSet.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "KV.Common.RTL.h"

namespace kv {

TAtomicFileSet::~TAtomicFileSet() {
  RemoveBackups();
}

int TAtomicFileSet::Add(const std::string& ATarget, const std::string& AData, mode_t AMode,
                        TNewFileMode ARule) {
  auto file = std::make_unique<TAtomicFile>(ATarget, AMode, ARule);
  // A failed write returns before the entry is stored, so the set holds only complete files.
  if (const int e = file->Write(AData.data(), AData.size())) return e;
  TEntry entry;
  entry.Target = ATarget;
  entry.File = std::move(file);
  FEntries.push_back(std::move(entry));
  return 0;
}

void TAtomicFileSet::AddRename(const std::string& ASource, const std::string& ATarget) {
  TEntry entry;
  entry.Target = ATarget;
  entry.Source = ASource;
  FEntries.push_back(std::move(entry));
}

int TAtomicFileSet::Fail(TStep AStep, const std::string& ATarget, int AError,
                         std::string AMessage) {
  // What was staged and not committed goes at once.
  for (auto& e : FEntries) e.File.reset();
  FFailedStep = AStep;
  FFailedTarget = ATarget;
  FFailedMessage = std::move(AMessage);
  // An error of 0 would read as success to the caller, so it becomes EIO.
  return AError != 0 ? AError : EIO;
}

void TAtomicFileSet::RemoveBackups() {
  for (auto& e : FEntries) {
    if (e.Backed) ::unlink((e.Target + kBackupSuffix).c_str());
    e.Backed = false;
  }
}

void TAtomicFileSet::RollBack() {
  for (auto& e : FEntries) {
    // The entry whose replacement failed is not Done; its target is left alone and only its backup
    // is removed.
    if (!e.Done) continue;
    // A renamed file goes back to its own name; a written one is dropped.
    if (!e.File)
      ::rename(e.Target.c_str(), e.Source.c_str());
    else if (!e.Backed)
      ::unlink(e.Target.c_str());
    if (e.Backed) {
      ::rename((e.Target + kBackupSuffix).c_str(), e.Target.c_str());
      e.Backed = false;
    }
    e.Done = false;
  }
  RemoveBackups();
}

int TAtomicFileSet::Commit() {
  // Copies of the old files, so that a failure half-way puts every one of them back.
  for (auto& e : FEntries) {
    struct stat st {};
    e.Existed = ::lstat(e.Target.c_str(), &st) == 0;
    // With no old file there is no backup, and a rollback removes the new file or renames it back.
    if (!e.Existed) continue;
    const std::string backup = e.Target + kBackupSuffix;
    if (const int injected = FInjector ? FInjector(TStep::Backup, e.Target) : 0) {
      RemoveBackups();
      return Fail(TStep::Backup, e.Target, injected, SystemErrorText(ErrnoToWinError(injected)));
    }
    ::unlink(backup.c_str());
    // A link keeps the old content reachable once the target's name points to the new file. Where
    // links fail, a copy serves.
    if (::link(e.Target.c_str(), backup.c_str()) != 0) {
      try {
        CopyFileTo(e.Target, backup, true);
      } catch (const Exception& x) {
        RemoveBackups();
        return Fail(TStep::Backup, e.Target, EIO, x.Message());
      }
    }
    e.Backed = true;
  }
  for (auto& e : FEntries) {
    int error = FInjector ? FInjector(TStep::Replace, e.Target) : 0;
    if (error == 0) {
      if (e.File)
        error = e.File->Commit();
      else if (::rename(e.Source.c_str(), e.Target.c_str()) != 0)
        error = errno;
    }
    if (error == 0) {
      e.Done = true;
      continue;
    }
    // Must come before Fail, which clears File: RollBack tells written entries from renamed ones
    // by it.
    RollBack();
    return Fail(TStep::Replace, e.Target, error);
  }
  RemoveBackups();
  FFailedStep = TStep::None;
  return 0;
}

}  // namespace kv
