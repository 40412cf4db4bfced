#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace qv {

namespace {

Error PathError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(std::strerror(err));
  if (err == ENOENT) return Error::WithCause(std::move(text), ErrNotExist());
  if (err == EACCES || err == EPERM) return Error::WithCause(std::move(text), ErrAccessDenied());
  return Error(std::move(text));
}

// Closes a descriptor on every way out unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  // Closes now and reports the result: a write can fail only at close on some file systems.
  int Close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Opens the file for writing, created or truncated, with mode 0600 even if it existed with a
// wider one.
Result<int> OpenOwnerOnly(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(PathError("chmod", path, err));
  }
  return fd;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(PathError("open", path, errno));
  Fd fd(raw);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadOwnerOnlyFile(const std::string& path) { return ReadWholeFile(path); }

Result<void> MakeDirAll(const std::string& path) {
  if (path.empty() || IsDir(path)) return Ok();
  // Create the parent first; "a/b//" has the parent "a".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos) {
    size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    if (parent_end > 0) {
      if (auto r = MakeDirAll(path.substr(0, parent_end)); !r) return r;
    }
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile; only a folder will do.
    if (err == EEXIST && IsDir(path)) return Ok();
    return std::unexpected(PathError("mkdir", path, err == EEXIST ? ENOTDIR : err));
  }
  return Ok();
}

Result<void> WriteFileOwnerOnly(const std::string& path, std::string_view data) {
  auto raw = OpenOwnerOnly(path);
  if (!raw) return std::unexpected(raw.error());
  Fd fd(*raw);
  if (auto r = WriteAll(fd.Get(), data, path); !r) return r;
  if (fd.Close() != 0) return std::unexpected(PathError("close", path, errno));
  return Ok();
}

Result<void> ReplaceFileAtomic(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  auto raw = OpenOwnerOnly(tmp);
  if (!raw) return std::unexpected(raw.error());
  Fd fd(*raw);
  auto fail = [&](Error e) -> Result<void> {
    if (fd.Get() >= 0) fd.Close();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto r = WriteAll(fd.Get(), data, tmp); !r) return fail(r.error());
  // The data must be on disk before the rename makes it the file; otherwise a crash could
  // leave the new name pointing at an empty file.
  if (::fsync(fd.Get()) != 0) return fail(PathError("sync", tmp, errno));
  if (fd.Close() != 0) return fail(PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(PathError("rename", tmp + " " + path, errno));
  }
  return Ok();
}

void RemoveFileQuietly(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace qv
