#include "cmd/service_log_windows.h"

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "base/files_windows.h"
#include "base/text_windows.h"

namespace qv::cmd {

namespace {

// The folder of a file path, "" for a bare name.
std::string FolderOf(const std::string& path) {
  const size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? std::string() : path.substr(0, sep);
}

}  // namespace

std::string ServiceLogPath(const std::string& config_path) {
  const std::string folder = FolderOf(config_path);
  return folder.empty() ? std::string("quorvane.log") : folder + "\\quorvane.log";
}

ServiceLog::~ServiceLog() { Close(); }

Result<void> ServiceLog::Open(const std::string& path) {
  const std::string folder = FolderOf(path);
  if (!folder.empty()) {
    if (auto r = MakeDirAll(folder); !r) return Wrap("open log", r.error());
  }
  MutexLock lock(mu_);
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(file_, INVALID_HANDLE_VALUE));
  path_ = path;
  if (auto r = StartFile(); !r) return r;
  std::string pending = std::exchange(pending_, {});
  DWORD written = 0;
  if (!pending.empty() &&
      WriteFile(file_, pending.data(), static_cast<DWORD>(pending.size()), &written, nullptr)) {
    size_ += written;
  }
  return Ok();
}

bool ServiceLog::IsOpen() const {
  MutexLock lock(mu_);
  return file_ != INVALID_HANDLE_VALUE;
}

Result<void> ServiceLog::StartFile() {
  if (file_ != INVALID_HANDLE_VALUE) CloseHandle(std::exchange(file_, INVALID_HANDLE_VALUE));
  auto wpath = WideFromUtf8(path_);
  if (!wpath) return Fail("open log " + path_ + ": path is not valid UTF-8");
  const std::wstring& now = *wpath;
  const std::wstring old = now + L".1";
  // A link where the log should be would send the lines elsewhere: refused, like the state
  // file's.
  for (const std::wstring* p : {&now, &old}) {
    const DWORD attrs = GetFileAttributesW(p->c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
      return Fail("open log " + path_ + ": a log file is a reparse point (a link)");
    }
  }
  MoveFileExW(wpath->c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING);
  // The owner-only access applies only to a file this call creates, so nothing old of that
  // name may remain.
  DeleteFileW(wpath->c_str());
  auto sd = OwnerOnlySecurity(OwnerOnlyKind::kFile);
  if (!sd) return Wrap("open log " + path_, sd.error());
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd->get();
  HANDLE h = CreateFileW(wpath->c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ, &sa,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Fail("open log " + path_ + ": " + SystemMessage(GetLastError()));
  }
  file_ = h;
  size_ = 0;
  return Ok();
}

void ServiceLog::Write(std::string_view line) {
  MutexLock lock(mu_);
  if (file_ == INVALID_HANDLE_VALUE) {
    if (line.size() > kServiceLogPendingCap) return;
    while (!pending_.empty() && pending_.size() + line.size() > kServiceLogPendingCap) {
      const size_t nl = pending_.find('\n');
      pending_.erase(0, nl == std::string::npos ? pending_.size() : nl + 1);
    }
    pending_.append(line);
    return;
  }
  if (size_ > 0 && size_ + line.size() > cap_) {
    if (!StartFile()) return;
  }
  // A single line longer than the cap is cut to it, so no file ever grows past the cap.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(line.size(), cap_));
  DWORD written = 0;
  if (WriteFile(file_, line.data(), static_cast<DWORD>(n), &written, nullptr)) size_ += written;
}

void ServiceLog::Close() {
  MutexLock lock(mu_);
  if (file_ == INVALID_HANDLE_VALUE) return;
  FlushFileBuffers(file_);
  CloseHandle(std::exchange(file_, INVALID_HANDLE_VALUE));
}

}  // namespace qv::cmd
