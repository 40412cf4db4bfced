#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"
#include "base/text_windows.h"

namespace qv {

namespace {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Reset(); }
  HANDLE Get() const { return h_; }
  HANDLE* Put() { return &h_; }
  bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void Reset() {
    if (Valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// The attribute list that limits what the child inherits to the handles named in it.
class AttributeList {
 public:
  explicit AttributeList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buf_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<char> buf_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A path that names one file whatever the working folder is: a drive letter followed by a
// separator (C:\x), or two separators (a share, \\server\x, or a device path, \\?\C:\x).
// x.exe, .\x.exe, C:x.exe and \x.exe all depend on where the process stands.
bool IsAbsolute(std::string_view path) {
  auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;
  const bool letter = path.size() >= 3 &&
                      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  return letter && path[1] == ':' && separator(path[2]);
}

}  // namespace

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args) {
  ProcessResult result;
  auto fail = [&](DWORD code) {
    result.error = Error("start " + program + ": " + SystemMessage(code));
    return result;
  };
  // CreateProcessW would complete a relative name against the working folder, where anyone
  // who can write there could have put a program of that name.
  if (!IsAbsolute(program)) {
    result.error = Error("start " + program + ": not an absolute path");
    return result;
  }

  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  auto wprogram_text = WideFromUtf8(program);
  auto wline_text = WideFromUtf8(WindowsCommandLine(argv));
  if (!wprogram_text || !wline_text) {
    result.error = Error("start " + program + ": arguments are not valid UTF-8");
    return result;
  }
  std::wstring wprogram = std::move(*wprogram_text), wline = std::move(*wline_text);

  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  Handle read_end, write_end;
  if (!CreatePipe(read_end.Put(), write_end.Put(), &inherit, 0)) return fail(GetLastError());
  SetHandleInformation(read_end.Get(), HANDLE_FLAG_INHERIT, 0);
  Handle null_in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null_in.Valid()) return fail(GetLastError());

  // Only these two handles reach the child, not whatever else this process has made inheritable on
  // other threads meanwhile.
  AttributeList attributes({write_end.Get(), null_in.Get()});
  if (attributes.Get() == nullptr) return fail(GetLastError());
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_in.Get();
  si.StartupInfo.hStdOutput = write_end.Get();
  si.StartupInfo.hStdError = write_end.Get();
  si.lpAttributeList = attributes.Get();

  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(wprogram.c_str(), wline.data(), nullptr, nullptr, TRUE,
                      EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi)) {
    return fail(GetLastError());
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  // Our copies must go, or the pipe never reports its end.
  write_end.Reset();
  null_in.Reset();

  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(read_end.Get(), buf, sizeof buf, &n, nullptr) || n == 0) break;
    result.output.append(buf, n);
  }
  WaitForSingleObject(process.Get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.Get(), &code)) {
    result.error = Error("wait " + program + ": " + SystemMessage(GetLastError()));
    return result;
  }
  result.exit_code = static_cast<int>(code);
  if (code != 0) result.error = Error("exit status " + std::to_string(code));
  return result;
}

int64_t CurrentProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

bool ProcessMayBeAlive(int64_t pid) {
  if (pid <= 0 || pid > 0xffffffffLL) return true;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;  // no such process
  DWORD code = 0;
  const bool ended = GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
  CloseHandle(h);
  return !ended;
}

bool ProcessIsAdministrator() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                0, 0, 0, 0, &admins)) {
    return false;
  }
  BOOL member = FALSE;
  if (!CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
  FreeSid(admins);
  return member != FALSE;
}

}  // namespace qv
