// File utilities of the foundation.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>

namespace kv {

// Copies the file `ASource` to `ADest` (full file names), creating the destination folder with
// all missing parents. With `AOverwrite` false an existing destination is an error; with true it
// is replaced. The copy is written to a temporary file in the destination folder and renamed
// over the destination only when complete, so a failed copy leaves an existing destination as it
// was. A new file gets the source's permission bits, a replaced one keeps its own.
// Raises Exception with these messages, in this order of checks:
//   "File copy failed. Destination path cannot be empty."   (a bare file name)
//   "File copy failed. The specified destination folder does not exist and could not be
//    created." CR LF <system text>
//   "File copy failed. The file "<name>" already exists in destination folder."
//   "File copy Failed. The file "<name>" could not be created." CR LF <system text>
void CopyFileTo(const std::string& ASource, const std::string& ADest, bool AOverwrite);

// How the mode given for a new file applies: less the process's umask, as open(2) does, or
// exactly as given.
enum class TNewFileMode { LessUmask, Exact };

// A new file that takes the place of `target` only when committed: a temporary file created
// exclusively in the target's folder with `mode`, so no one else can open it and it is never
// readable wider than asked while it is written. Commit flushes it to disk and renames it over
// the target; until then the target is untouched, and a temporary that is not committed is
// removed when the object goes. Results are errno values (0 = success); FailedCall names the
// system call that failed ("open", "fchmod", "fdopen", "write", "fflush", "fsync", "close",
// "rename").
class TAtomicFile {
 public:
  TAtomicFile(const std::string& target, mode_t mode, TNewFileMode rule);
  ~TAtomicFile();
  TAtomicFile(const TAtomicFile&) = delete;
  TAtomicFile& operator=(const TAtomicFile&) = delete;

  // The errno of the step that failed (the creation, when Fd is -1 from the start), 0 while
  // none has. A failed step removes the temporary; the later steps then give the same error.
  int Error() const { return FError; }
  // The open temporary, -1 when there is none.
  int Fd() const { return FFd; }
  // The temporary as a stdio stream, which this object keeps and closes (nullptr on failure,
  // errno set). Write to either the stream or Write, not both.
  FILE* Stream();
  // Writes all `size` bytes at `data`.
  int Write(const void* data, size_t size);
  // Flushes, syncs and closes the temporary and renames it over the target; with `replace`
  // false an existing target is kept and the result is EEXIST. On failure the temporary is
  // removed and the target left as it was.
  int Commit(bool replace = true);
  const char* FailedCall() const { return FFailedCall; }

 private:
  int Fail(const char* call);
  void Discard();

  std::string FTarget;
  std::string FTemp;  // empty once renamed or removed
  int FFd = -1;
  FILE* FStream = nullptr;
  int FError = 0;
  const char* FFailedCall = "";
};

// Replaces `path` with the `size` bytes at `data` through a TAtomicFile; 0 or the errno of the
// step that failed, with the target then untouched and no temporary left behind.
int WriteFileAtomic(const std::string& path, const void* data, size_t size, mode_t mode,
                    TNewFileMode rule = TNewFileMode::LessUmask);

}  // namespace kv
