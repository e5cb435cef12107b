#include "platform/FileSys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/CodePage.h"
#include "platform/StopScope.h"
#include "platform/UniqueFd.h"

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

bool IsMissing(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

int MakeFolders(const std::string& path, unsigned mode) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (!part.empty() && ::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 &&
        errno != EEXIST) {
      return errno;
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

std::string SysErrorMessage(int err) {
  char buf[256];
  // The GNU strerror_r gives a pointer that may or may not be buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return CodePage::FromUtf8(text);
}

std::string PathForMessage(const std::string& path) {
  return CodePage::FromUtf8(path);
}

namespace {

TFileResult Fail(TFileResult::TStep step, int err) {
  return {step, err};
}

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

TFileResult WriteInPlace(const std::string& path, std::string_view bytes) {
  TUniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.Get() < 0) return Fail(TFileResult::kOpen, errno);
  if (const int err = WriteAll(fd.Get(), bytes)) return Fail(TFileResult::kTransfer, err);
  if (fd.Close() != 0) return Fail(TFileResult::kTransfer, errno);
  return {};
}

// Created with O_EXCL and 0666, so the umask applies as to any new file.
int CreateTemp(const std::string& path, std::string& tempPath) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath = path + ".~" + std::to_string(::getpid()) + "." + std::to_string(counter++);
    const int fd = ::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

TFileResult ReadWholeFile(const std::string& path, std::string& bytes, size_t maxBytes) {
  // O_NONBLOCK so that a pipe of that name does not hang the open; it is refused below.
  TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.Get() < 0) return Fail(TFileResult::kOpen, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(TFileResult::kOpen, errno);
  if (S_ISDIR(st.st_mode)) return Fail(TFileResult::kOpen, EISDIR);
  if (!S_ISREG(st.st_mode)) return Fail(TFileResult::kOpen, EINVAL);
  // A sparse file may say a terabyte and hold nothing: its size alone decides.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) return Fail(TFileResult::kOpen, EFBIG);

  // Read straight into the content, one byte of room more than the size says, so that a file
  // holding more is seen without a read of its own.
  constexpr size_t kPiece = 1024 * 1024;
  std::string content(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == content.size()) {
      if (used > maxBytes) return Fail(TFileResult::kTransfer, EFBIG);
      content.resize(std::min(maxBytes + 1, std::max(used * 2, size_t{4096})));
    }
    ThrowIfStopRequested();
    const ssize_t n =
        ::read(fd.Get(), content.data() + used, std::min(content.size() - used, kPiece));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(TFileResult::kTransfer, errno);
    }
    used += static_cast<size_t>(n);
  }
  content.resize(used);
  bytes = std::move(content);
  return {};
}

std::string ReadFailure(const std::string& path, const TFileResult& result, size_t maxBytes) {
  std::string text =
      "Cannot open file \"" + PathForMessage(path) + "\". " + SysErrorMessage(result.err);
  if (result.err == EFBIG) text += " (more than " + std::to_string(maxBytes) + " bytes)";
  if (result.err == EINVAL) text += " (not a regular file)";
  if (result.err == ENOENT && !IsMissing(path)) {
    std::vector<char> target(4096);
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
    if (n >= 0) {
      text += " (a link to \"" + PathForMessage(std::string(target.data(), static_cast<size_t>(n))) +
              "\", which is not there)";
    }
  }
  return text;
}

TFileResult WriteWholeFile(const std::string& path, std::string_view bytes) {
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return Fail(TFileResult::kOpen, errno);
  if (exists && S_ISDIR(st.st_mode)) return Fail(TFileResult::kOpen, EISDIR);
  if (exists && !S_ISREG(st.st_mode)) return WriteInPlace(path, bytes);
  // The rename would succeed where a direct write is refused; refuse it the same way.
  if (exists && ::access(path.c_str(), W_OK) != 0) return Fail(TFileResult::kOpen, errno);

  std::string tempPath;
  TUniqueFd fd(CreateTemp(path, tempPath));
  if (fd.Get() < 0) return Fail(TFileResult::kOpen, errno);
  auto failWith = [&](TFileResult::TStep step, int err) {
    ::unlink(tempPath.c_str());
    return Fail(step, err);
  };
  if (const int err = WriteAll(fd.Get(), bytes)) return failWith(TFileResult::kTransfer, err);
  if (exists) {
    ::fchmod(fd.Get(), st.st_mode & 07777);
    // Only root can give the file back to another owner; anyone else keeps it as their own.
    [[maybe_unused]] const int chowned = ::fchown(fd.Get(), st.st_uid, st.st_gid);
  }
  if (::fsync(fd.Get()) != 0) return failWith(TFileResult::kTransfer, errno);
  if (fd.Close() != 0) return failWith(TFileResult::kTransfer, errno);
  if (::rename(tempPath.c_str(), path.c_str()) != 0) return failWith(TFileResult::kOpen, errno);
  return {};
}

}  // namespace FileSys
