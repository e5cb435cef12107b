#include "FileSys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "CodePage.h"

namespace FileSys {

std::string ExeDir() {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "./";
    if (static_cast<size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<size_t>(n));
      const size_t slash = path.rfind('/');
      return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
    }
    buf.resize(buf.size() * 2);
  }
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string SysErrorMessage(int err) {
  char buf[256];
  // The GNU strerror_r gives a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return CodePage::FromUtf8(text);
}

std::string PathForMessage(const std::string& path) { return CodePage::FromUtf8(path); }

}  // namespace FileSys
