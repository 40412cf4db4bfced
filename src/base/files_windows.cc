#include <windows.h>
// After windows.h, which defines their types.
#include <sddl.h>

#include <algorithm>
#include <string>

#include "base/files.h"
#include "base/files_windows.h"
#include "base/text_windows.h"

namespace qv {

namespace {

Error PathError(std::string_view op, const std::string& path, DWORD code) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(SystemMessage(code));
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return Error::WithCause(std::move(text), ErrNotExist());
  }
  return Error(std::move(text));
}

Error PathText(std::string_view op, const std::string& path, std::string_view what) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(what);
  return Error(std::move(text));
}

// Invalid UTF-8 is refused rather than replaced, so a mangled name never opens some other file.
Result<std::wstring> Wide(std::string_view op, const std::string& path) {
  auto w = WideFromUtf8(path);
  if (!w) return std::unexpected(PathText(op, path, "path is not valid UTF-8"));
  return *w;
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE Get() const { return h_; }
  bool Close() {
    BOOL ok = CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok != FALSE;
  }

 private:
  HANDLE h_;
};

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Creates the folder and its missing parents, each with the given security.
Result<void> MakeDirs(const std::string& path, SECURITY_ATTRIBUTES* sa) {
  auto wpath = Wide("mkdir", path);
  if (!wpath) return std::unexpected(wpath.error());
  DWORD attrs = GetFileAttributesW(wpath->c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return Ok();
    return std::unexpected(PathError("mkdir", path, ERROR_DIRECTORY));
  }
  // The parent of "a/b//" is "a"; separators are ASCII, so this works on the UTF-8 text.
  size_t end = path.size();
  while (end > 0 && IsSep(path[end - 1])) --end;
  size_t sep = end;
  while (sep > 0 && !IsSep(path[sep - 1])) --sep;
  if (sep > 0) {
    size_t parent_end = sep - 1;
    while (parent_end > 0 && IsSep(path[parent_end - 1])) --parent_end;
    // "C:" and "" are roots (or the current folder) and exist; UNC roots answer above.
    std::string parent = path.substr(0, parent_end);
    if (!parent.empty() && parent.back() != ':') {
      if (auto r = MakeDirs(parent, sa); !r) return r;
    }
  }
  if (!CreateDirectoryW(wpath->c_str(), sa)) {
    DWORD err = GetLastError();
    // Someone else may have made it meanwhile; only a folder will do.
    attrs = GetFileAttributesW(wpath->c_str());
    if (err == ERROR_ALREADY_EXISTS && attrs != INVALID_FILE_ATTRIBUTES &&
        (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return Ok();
    }
    return std::unexpected(PathError("mkdir", path, err));
  }
  return Ok();
}

Result<void> WriteAll(HANDLE h, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
      return std::unexpected(PathError("write", path, GetLastError()));
    }
    data.remove_prefix(written);
  }
  return Ok();
}

// Creates the file new with the owner-only DACL. A descriptor applies only to a file that the
// call creates, so an old file of that name (left by a crash, or planted with wider access)
// is deleted first; if it cannot be, because someone holds it open, creating fails too.
Result<HANDLE> CreateOwnerOnly(const std::wstring& wpath, const std::string& path) {
  auto sd = OwnerOnlySecurity(OwnerOnlyKind::kFile);
  if (!sd) return std::unexpected(Error::Wrap("open " + path, sd.error()));
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd->get();
  DeleteFileW(wpath.c_str());
  HANDLE h =
      CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(PathError("open", path, GetLastError()));
  return h;
}

}  // namespace

Result<SecurityDescriptorPtr> OwnerOnlySecurity(OwnerOnlyKind kind) {
  // Full control (FA) for SYSTEM (SY) and Administrators (BA); P protects the DACL from the
  // parent's entries; OICI hands a folder's entries down to files and subfolders.
  const wchar_t* sddl = kind == OwnerOnlyKind::kFolder ? L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
                                                       : L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    return std::unexpected(
        Error("build owner-only security descriptor: " + SystemMessage(GetLastError())));
  }
  return SecurityDescriptorPtr(sd);
}

Result<std::string> ReadWholeFile(const std::string& path) {
  auto wpath = Wide("open", path);
  if (!wpath) return std::unexpected(wpath.error());
  // Sharing delete lets a writer rename a new file over this one while it is being read.
  Handle h(CreateFileW(wpath->c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.Get() == INVALID_HANDLE_VALUE) {
    return std::unexpected(PathError("open", path, GetLastError()));
  }
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.Get(), buf, sizeof buf, &n, nullptr)) {
      return std::unexpected(PathError("read", path, GetLastError()));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<void> MakeDirAll(const std::string& path) {
  if (path.empty()) return Ok();
  auto wpath = Wide("mkdir", path);
  if (!wpath) return std::unexpected(wpath.error());
  auto sd = OwnerOnlySecurity(OwnerOnlyKind::kFolder);
  if (!sd) return std::unexpected(Error::Wrap("mkdir " + path, sd.error()));
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd->get();
  sa.bInheritHandle = FALSE;
  if (auto r = MakeDirs(path, &sa); !r) return r;
  // A link or junction here would send the files somewhere this code does not control.
  DWORD attrs = GetFileAttributesW(wpath->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return std::unexpected(PathError("mkdir", path, GetLastError()));
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    return std::unexpected(
        PathText("mkdir", path, "the folder is a reparse point (a link or junction)"));
  }
  return Ok();
}

Result<void> WriteFileOwnerOnly(const std::string& path, std::string_view data) {
  auto wpath = Wide("open", path);
  if (!wpath) return std::unexpected(wpath.error());
  auto raw = CreateOwnerOnly(*wpath, path);
  if (!raw) return std::unexpected(raw.error());
  Handle h(*raw);
  if (auto r = WriteAll(h.Get(), data, path); !r) return r;
  if (!h.Close()) return std::unexpected(PathError("close", path, GetLastError()));
  return Ok();
}

Result<void> ReplaceFileAtomic(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  auto wpath = Wide("open", path);
  if (!wpath) return std::unexpected(wpath.error());
  const std::wstring wtmp = *wpath + L".tmp";
  auto raw = CreateOwnerOnly(wtmp, tmp);
  if (!raw) return std::unexpected(raw.error());
  Handle h(*raw);
  auto fail = [&](Error e) -> Result<void> {
    if (h.Get() != INVALID_HANDLE_VALUE) h.Close();
    DeleteFileW(wtmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto r = WriteAll(h.Get(), data, tmp); !r) return fail(r.error());
  // The data must be on disk before the move makes it the file; otherwise a crash could
  // leave the name pointing at an empty file.
  if (!FlushFileBuffers(h.Get())) return fail(PathError("sync", tmp, GetLastError()));
  if (!h.Close()) return fail(PathError("close", tmp, GetLastError()));
  if (!MoveFileExW(wtmp.c_str(), wpath->c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(PathError("rename", tmp + " " + path, GetLastError()));
  }
  return Ok();
}

void RemoveFileQuietly(const std::string& path) {
  if (auto w = Wide("remove", path); w && !w->empty()) DeleteFileW(w->c_str());
}

}  // namespace qv
