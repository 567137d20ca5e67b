// Whole-file reads and writes, and the conversion of OS errors into Errors with
// the path as context ("open /x/settings.json: permission denied").
// Safe from any thread; concurrent writers of one path each leave a whole file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "launcher/base/error.h"

namespace zorv {

// Replaces path with exactly bytes: written to a new temporary file in the same
// folder, flushed to disk, then renamed over path, so a crash or a full disk leaves
// either the old file or the new one, never a truncated one. The new file has the
// permission bits mode (less the umask), as a direct create would. On failure the
// temporary file is removed and path is untouched.
Error writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Reads a whole file. A file larger than maxBytes is an error (nothing is kept).
struct FileText {
  std::string bytes;
  Error err;
};
FileText readFile(const std::filesystem::path& path, std::size_t maxBytes);

// Creates path only when it does not exist yet (an exclusive create) and writes
// bytes into it. exists is true, with no error, when the file was already there. When
// the write or the close fails the new file is removed and that error returned.
struct CreateResult {
  bool exists = false;
  Error err;
};
CreateResult createExclusive(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Creates path and its missing parents with the permission bits mode (less the
// umask). An existing folder is no error.
Error makeDirs(const std::filesystem::path& path, unsigned mode = 0755);

// Removes a file; a file that is already missing is no error.
Error removeFile(const std::filesystem::path& path);

// "OP PATH: reason" from an errno value, with the reason in lower case.
Error osError(std::string_view op, const std::filesystem::path& path, int errnum);

// Whether err came from an errno value of "no such file or directory".
bool isNotExist(const Error& err);

}  // namespace zorv
