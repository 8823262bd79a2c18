// File utilities of the foundation.
#pragma once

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

}  // namespace kv
