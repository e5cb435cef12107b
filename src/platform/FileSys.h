// Files and folders. Paths are UTF-8 byte strings, as the file system takes them.
#pragma once

#include <string>

namespace FileSys {

// The folder of the running executable, with its trailing '/'.
std::string ExeDir();

// True when the path names a regular file (a folder of that name does not count).
bool FileExists(const std::string& path);

// The system's text for an errno value, in GBK for messages shown to the operator.
std::string SysErrorMessage(int err);

// A UTF-8 path as a GBK text, for messages.
std::string PathForMessage(const std::string& path);

}  // namespace FileSys
