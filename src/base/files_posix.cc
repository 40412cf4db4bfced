// The POSIX side of the state and control files. The state folder is the trust anchor: it is
// used only when this user (or root) owns it and nobody else may write to it, so nobody else
// can plant a link or a file in it. The files themselves are still opened so that a link or a
// special file met anyway is refused rather than followed: O_NOFOLLOW for the files we trust,
// O_EXCL for the temporary file, O_NONBLOCK and a regular-file check for every read (a FIFO
// would otherwise block the reader until someone writes to it).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/files.h"

namespace qv {

namespace {

// No file this code reads comes near these: the client's state and control files are a few
// hundred bytes, the devserver's state a few hundred per node.
constexpr size_t kMaxOwnerOnlyFileBytes = 1 << 20;
constexpr size_t kMaxFileBytes = 64 << 20;

Error PathError(std::string_view op, const std::string& path, int err) {
  std::string text(op);
  text.append(" ").append(path).append(": ");
  // O_NOFOLLOW reports a link as a loop; say what it is.
  if (err == ELOOP) {
    return Error::WithCause(text + "is a symbolic link", ErrNotOwnerOnly());
  }
  text.append(std::strerror(err));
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
  // Gives up ownership: the caller closes it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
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

// Whether uid may own what this process trusts: this user, or root, who can reach it anyway.
bool TrustedOwner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// Makes an open file owner-only, after checking it is a plain file of ours; anything else is
// refused before a byte of it changes.
Result<void> CheckAndNarrow(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(Error::WithCause("open " + path + ": not a regular file", ErrNotOwnerOnly()));
  }
  if (!TrustedOwner(st.st_uid)) {
    return Fail(Error::WithCause(
        "open " + path + ": owned by uid " + std::to_string(st.st_uid) + ", not by this user",
        ErrNotOwnerOnly()));
  }
  if (::fchmod(fd, 0600) != 0) return std::unexpected(PathError("chmod", path, errno));
  return Ok();
}

// Opens an existing or new file for writing in place, never through a link; truncates it only
// once it has been checked.
Result<int> OpenOwnerOnly(const std::string& path) {
  int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (raw < 0) return std::unexpected(PathError("open", path, errno));
  Fd fd(raw);
  if (auto r = CheckAndNarrow(fd.Get(), path); !r) return Fail(r.error());
  if (::ftruncate(fd.Get(), 0) != 0) return std::unexpected(PathError("truncate", path, errno));
  return fd.Release();
}

// Creates a new file for writing: one that exists already (a temporary file left by a crash,
// or a link planted in its place) is removed first, never written through.
Result<int> CreateExclusive(const std::string& path) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST) {
    // unlink removes a link itself, not what it points at.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(PathError("remove", path, errno));
    }
    fd = ::open(path.c_str(), kFlags, 0600);
  }
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  // The umask may have narrowed 0600 further; owner read and write are what we need.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(PathError("chmod", path, err));
  }
  return fd;
}

// Reads a regular file whole, up to cap bytes. owned: the file must also be no link and be
// owned by a trusted owner.
Result<std::string> ReadCapped(const std::string& path, bool owned, size_t cap) {
  const int extra_flags = owned ? O_NOFOLLOW : 0;
  int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | extra_flags);
  if (raw < 0) return std::unexpected(PathError("open", path, errno));
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail("read " + path + ": not a regular file");
  if (owned && !TrustedOwner(st.st_uid)) {
    return Fail(Error::WithCause(
        "read " + path + ": owned by uid " + std::to_string(st.st_uid) + ", not by this user",
        ErrNotOwnerOnly()));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PathError("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > cap) {
      return Fail("read " + path + ": larger than " + std::to_string(cap) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An existing folder that is to hold our secrets must be ours alone; otherwise whoever owns it
// or may write to it could read them or swap the files.
Result<void> CheckOwnFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  if (!TrustedOwner(st.st_uid)) {
    return Fail(Error::WithCause("state folder " + path + " is owned by uid " +
                                     std::to_string(st.st_uid) + ", not by this user",
                                 ErrNotOwnerOnly()));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Fail(Error::WithCause("state folder " + path + " is writable by others (mode " + mode +
                                     "); make it owner-only (chmod 700)",
                                 ErrNotOwnerOnly()));
  }
  return Ok();
}

Result<void> MakeDirs(const std::string& path) {
  if (path.empty() || IsDir(path)) return Ok();
  // Create the parent first; "a/b//" has the parent "a".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos) {
    size_t parent_end = slash;
    while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
    if (parent_end > 0) {
      if (auto r = MakeDirs(path.substr(0, parent_end)); !r) return r;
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

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  return ReadCapped(path, /*owned=*/false, kMaxFileBytes);
}

Result<std::string> ReadOwnerOnlyFile(const std::string& path) {
  return ReadCapped(path, /*owned=*/true, kMaxOwnerOnlyFileBytes);
}

Result<std::string> ReadOwnerOnlyFileWithRepairs(const std::string& path,
                                                 std::string* /*repaired*/) {
  return ReadOwnerOnlyFile(path);
}

Result<void> MakeDirAll(const std::string& path) {
  if (auto r = MakeDirs(path); !r) return r;
  // Parents may be anyone's (/var/lib, a home folder); the folder itself must be ours, whether
  // it was just made or was there before.
  if (path.empty()) return Ok();
  return CheckOwnFolder(path);
}

Result<void> WriteFileOwnerOnly(const std::string& path, std::string_view data) {
  auto raw = OpenOwnerOnly(path);
  if (!raw) return Fail(raw.error());
  Fd fd(*raw);
  if (auto r = WriteAll(fd.Get(), data, path); !r) return r;
  if (fd.Close() != 0) return std::unexpected(PathError("close", path, errno));
  return Ok();
}

Result<void> ReplaceFileAtomic(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  auto raw = CreateExclusive(tmp);
  if (!raw) return Fail(raw.error());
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
  // rename replaces a link at path by the new file; it never writes through it.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(PathError("rename", tmp + " " + path, errno));
  }
  return Ok();
}

void RemoveFileQuietly(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace qv
