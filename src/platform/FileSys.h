// Files and folders. Paths are UTF-8 byte strings, as the file system takes them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace FileSys {

// The folder of the running executable, with its trailing '/'.
std::string ExeDir();

// True when the path names a regular file (a folder of that name does not count).
bool FileExists(const std::string& path);

// True when nothing at all stands at the path: no file, no folder, no link (a link to nowhere is
// something an operator made, not an absence). Any other failure to reach a path (no permission
// on it or on a folder above it, an I/O error) is not "missing".
bool IsMissing(const std::string& path);

// Makes the folder and any missing above it, each new one with this mode; 0 when it is there
// after, otherwise the errno of the step that failed.
int MakeFolders(const std::string& path, unsigned mode);

// The system's text for an errno value, in GBK for messages shown to the operator.
std::string SysErrorMessage(int err);

// A UTF-8 path as a GBK text, for messages.
std::string PathForMessage(const std::string& path);

// How a whole-file read or write ended: the step that failed and its errno.
struct TFileResult {
  // kOpen: opening or creating failed; kTransfer: reading or writing the content.
  enum TStep { kOk, kOpen, kTransfer };
  TStep step = kOk;
  int err = 0;
  bool Ok() const { return step == kOk; }
};

// The whole content of a regular file (a symlink to one will do) of at most maxBytes bytes. A
// folder or any other kind of file fails at kOpen (EISDIR, EINVAL), and so does a file whose size
// passes the bound (EFBIG), before anything is allocated for its content; one that holds more
// than its size says (a file of /proc, a file growing meanwhile) is read up to the bound and
// fails at kTransfer (EFBIG). The bytes are left alone on failure. A read called off on a helper
// thread (StopScope.h) ends between two pieces.
TFileResult ReadWholeFile(const std::string& path, std::string& bytes, size_t maxBytes);

// Why a read failed, as the operator is told: "Cannot open file "<path>". <system error>", and
// for a file past its bound, the bound; for a link to nowhere, where it points; for something
// other than a file (a pipe, a device), what it is not.
std::string ReadFailure(const std::string& path, const TFileResult& result, size_t maxBytes);

// Replaces the whole content of the file, creating it when missing. A new or regular file is
// written to a temporary file in the same folder and renamed over it, keeping its mode, so a
// failure leaves the old content or no file, never a half-written one. A symlink, device or
// pipe is not ours to replace: it is written through in place. A folder fails at kOpen, and
// so does an existing file the caller may not write.
TFileResult WriteWholeFile(const std::string& path, std::string_view bytes);

}  // namespace FileSys
