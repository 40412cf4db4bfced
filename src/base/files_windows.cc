#include <windows.h>
// After windows.h, which defines their types.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <expected>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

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
  // A folder is created with Administrators as its owner, which a console that is not
  // elevated may not assign: the same lack of rights as a refused open.
  if (code == ERROR_ACCESS_DENIED || code == ERROR_INVALID_OWNER) {
    return Error::WithCause(std::move(text), ErrAccessDenied());
  }
  return Error(std::move(text));
}

Error PathText(std::string_view op, const std::string& path, std::string_view what) {
  std::string text(op);
  text.append(" ").append(path).append(": ").append(what);
  return Error(std::move(text));
}

Error Refusal(std::string_view op, const std::string& path, std::string_view what) {
  return Error::WithCause(PathText(op, path, what).Text(), ErrNotOwnerOnly());
}

// Invalid UTF-8 is refused rather than replaced, so a mangled name never opens some other file.
Result<std::wstring> Wide(std::string_view op, const std::string& path) {
  auto w = WideFromUtf8(path);
  if (!w) return std::unexpected(PathText(op, path, "path is not valid UTF-8"));
  return *w;
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle& operator=(Handle&&) = delete;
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
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

bool IsSep(char c) { return c == '\\' || c == '/'; }

// The folder a file path names, "" for a bare file name; a root keeps its separator ("C:\").
std::string FolderOf(const std::string& path) {
  size_t sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return {};
  std::string folder = path.substr(0, sep);
  while (!folder.empty() && IsSep(folder.back())) folder.pop_back();
  if (folder.empty() || folder.back() == ':') return path.substr(0, sep + 1);
  return folder;
}

constexpr std::string_view kFolderIsLink = "the folder is a reparse point (a link or junction)";
constexpr std::string_view kFileIsLink = "the file is a reparse point (a link)";

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return {};
  std::string out = Utf8FromWide(text);
  LocalFree(text);
  return out;
}

// "DOMAIN\name (S-1-...)" where the system knows the account, else the SID alone.
std::string AccountText(const std::string& sid) {
  if (sid.empty()) return "an access entry of a form not read here";
  auto wide = WideFromUtf8(sid);
  PSID raw = nullptr;
  if (!wide || !ConvertStringSidToSidW(wide->c_str(), &raw)) return sid;
  std::unique_ptr<void, LocalFreeDeleter> hold(raw);
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_len = std::size(name);
  DWORD domain_len = std::size(domain);
  SID_NAME_USE use;
  if (!LookupAccountSidW(nullptr, raw, name, &name_len, domain, &domain_len, &use)) return sid;
  std::string out = Utf8FromWide(domain);
  if (!out.empty()) out += "\\";
  out += Utf8FromWide(name);
  return out + " (" + sid + ")";
}

bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::string ProcessUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  Handle hold(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<BYTE> buf(size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  return SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
}

// SYSTEM and Administrators. Wine keeps no security descriptors on files: it reports the
// account running it as the owner of everything its Unix user owns, with full control, and
// cannot show any other owner for a file of ours. Under Wine that account stands in for
// Administrators, so the checks still run and still tell others apart: another Unix user's
// file is owned by ANONYMOUS LOGON there, and a mode that lets others write shows as an entry
// for Everyone.
std::span<const std::string> TrustedAccounts() {
  static const std::vector<std::string> kAccounts = [] {
    std::vector<std::string> sids = {"S-1-5-18", "S-1-5-32-544"};
    if (UnderWine()) {
      if (std::string self = ProcessUserSid(); !self.empty()) sids.push_back(self);
    }
    return sids;
  }();
  return kAccounts;
}

// The owner and DACL of an open handle (which needs READ_CONTROL), or the system's error code.
std::expected<OwnershipFacts, DWORD> ReadOwnershipFacts(HANDLE h) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD err =
      GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &raw);
  if (err != ERROR_SUCCESS) return std::unexpected(err);
  SecurityDescriptorPtr hold(raw);
  OwnershipFacts facts;
  facts.owner = SidText(owner);
  facts.has_dacl = dacl != nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      // An entry the system cannot hand out is taken for the worst it could say.
      facts.entries.push_back({true, "", GENERIC_ALL});
      continue;
    }
    // Every kind of entry keeps its mask right after the header.
    const auto* entry = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    switch (entry->Header.AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
        facts.entries.push_back({true, SidText(const_cast<DWORD*>(&entry->SidStart)), entry->Mask});
        break;
      case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        // Their SID sits behind optional parts; whoever it names is no one we recognise.
        facts.entries.push_back({true, "", entry->Mask});
        break;
      default:  // deny, audit and label entries
        facts.entries.push_back({false, "", entry->Mask});
        break;
    }
  }
  return facts;
}

enum class FolderCheck {
  kLinks,      // refuse a reparse point
  kOwnership,  // and a folder that is not ours
};

// Puts the owner-only DACL back on a folder of ours.
Result<void> ResetFolderAccess(const std::wstring& wfolder, const std::string& folder) {
  auto sd = OwnerOnlySecurity(OwnerOnlyKind::kFolder);
  if (!sd) return Fail(sd.error());
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd->get(), &present, &dacl, &defaulted);
  // SetSecurityInfo reads the descriptor it changes, so it needs READ_CONTROL as well.
  Handle h(CreateFileW(wfolder.c_str(), WRITE_DAC | READ_CONTROL,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (h.Get() == INVALID_HANDLE_VALUE) {
    return std::unexpected(PathError("reset access list of", folder, GetLastError()));
  }
  DWORD err = SetSecurityInfo(h.Get(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
  if (err != ERROR_SUCCESS) return std::unexpected(PathError("reset access list of", folder, err));
  return Ok();
}

// Puts the owner-only DACL back on an open file of ours; h is reopened for the change.
Result<void> ResetFileAccess(HANDLE h, const std::string& path) {
  auto sd = OwnerOnlySecurity(OwnerOnlyKind::kFile);
  if (!sd) return Fail(sd.error());
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd->get(), &present, &dacl, &defaulted);
  // The same file, not whatever the path names by now.
  Handle w(ReOpenFile(h, WRITE_DAC | READ_CONTROL,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      FILE_FLAG_OPEN_REPARSE_POINT));
  if (w.Get() == INVALID_HANDLE_VALUE) {
    return std::unexpected(PathError("reset access list of", path, GetLastError()));
  }
  DWORD err = SetSecurityInfo(w.Get(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
  if (err != ERROR_SUCCESS) return std::unexpected(PathError("reset access list of", path, err));
  return Ok();
}

// Opens an existing folder for as long as the caller works in it and checks it. The handle
// shares neither deletion nor renaming, so the folder checked is the folder used until the
// handle closes. Reparse points are looked for twice: the handle's own attributes are exact
// on Windows, and Wine shows a Unix link's reparse bit only through the path.
Result<Handle> OpenFolder(std::string_view op, const std::string& folder, FolderCheck check) {
  auto wfolder = Wide(op, folder);
  if (!wfolder) return Fail(wfolder.error());
  DWORD attrs = GetFileAttributesW(wfolder->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    return std::unexpected(PathError(op, folder, GetLastError()));
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    return std::unexpected(Refusal(op, folder, kFolderIsLink));
  }
  const DWORD access = FILE_READ_ATTRIBUTES | (check == FolderCheck::kOwnership ? READ_CONTROL : 0);
  Handle h(CreateFileW(wfolder->c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr));
  if (h.Get() == INVALID_HANDLE_VALUE) {
    return std::unexpected(PathError(op, folder, GetLastError()));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.Get(), &info)) {
    return std::unexpected(PathError(op, folder, GetLastError()));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return std::unexpected(Refusal(op, folder, kFolderIsLink));
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return std::unexpected(PathError(op, folder, ERROR_DIRECTORY));
  }
  if (check == FolderCheck::kLinks) return h;

  for (int pass = 0;; ++pass) {
    auto facts = ReadOwnershipFacts(h.Get());
    if (!facts) return std::unexpected(PathError(op, folder, facts.error()));
    OwnershipVerdict verdict = JudgeOwnership(*facts, TrustedAccounts());
    switch (verdict.kind) {
      case Ownership::kOurs:
      case Ownership::kOthersMayRead:
        // Reading a folder lists the names in it; the files carry protected lists of their
        // own, and ReadOwnerOnlyFile shuts any that others may read.
        return h;
      case Ownership::kForeignOwner:
        // Refused, not repaired: its owner can rewrite the access list whenever it likes, so
        // a reset would hold only until then, and whatever the folder holds may have been
        // put there by that owner. Removing the folder (or giving it to Administrators) is a
        // decision for an administrator.
        return std::unexpected(Refusal(op, folder,
                                       "the folder is owned by " + AccountText(verdict.who) +
                                           ", not by SYSTEM or Administrators"));
      case Ownership::kOthersMayWrite:
        // Repaired, not refused: its owner is ours, so the reset takes back every right the
        // list gave away and no one else can hand them out again, and the files in it are
        // checked one by one as they are read (ReadOwnerOnlyFile refuses any that someone
        // else owns or may change). A second verdict that is no better means the reset did
        // not take.
        if (pass > 0) {
          return std::unexpected(Refusal(op, folder,
                                         "the folder can be changed by " +
                                             AccountText(verdict.who) +
                                             ", not only by SYSTEM and Administrators"));
        }
        if (auto r = ResetFolderAccess(*wfolder, folder); !r) return Fail(r.error());
        break;
    }
  }
}

// The held folder of a file path about to be used, or no handle when the path names no folder
// or its folder is missing or no folder at all (the file's own open then says so).
Result<Handle> HoldFolderOf(std::string_view op, const std::string& path, FolderCheck check) {
  const std::string folder = FolderOf(path);
  if (folder.empty()) return Handle();
  auto wfolder = Wide(op, folder);
  if (!wfolder) return Fail(wfolder.error());
  DWORD attrs = GetFileAttributesW(wfolder->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES ||
      !(attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    return Handle();
  }
  return OpenFolder(op, folder, check);
}

// Refuses a path that exists as a reparse point. GetFileAttributesW reports the link itself,
// not what it points to.
Result<void> RefuseLink(std::string_view op, const std::string& path, const std::wstring& wpath) {
  DWORD attrs = GetFileAttributesW(wpath.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return std::unexpected(Refusal(op, path, kFileIsLink));
  }
  return Ok();
}

// Creates the folder and its missing parents, each with the given security.
Result<void> MakeDirs(const std::string& path, SECURITY_ATTRIBUTES* sa) {
  auto wpath = Wide("mkdir", path);
  if (!wpath) return Fail(wpath.error());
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

Result<std::string> ReadAll(HANDLE h, const std::string& path) {
  std::string out;
  char buf[16384];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      return std::unexpected(PathError("read", path, GetLastError()));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

// Creates the file new with the owner-only DACL. A descriptor applies only to a file that the
// call creates, so an old file of that name (left by a crash, or planted with wider access)
// is deleted first; if it cannot be, because someone holds it open, creating fails too. A
// link of that name is refused rather than deleted: nothing should have put one there.
Result<HANDLE> CreateOwnerOnly(const std::wstring& wpath, const std::string& path) {
  if (auto r = RefuseLink("open", path, wpath); !r) return Fail(r.error());
  auto sd = OwnerOnlySecurity(OwnerOnlyKind::kFile);
  if (!sd) return Wrap("open " + path, sd.error());
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd->get();
  DeleteFileW(wpath.c_str());
  // CREATE_NEW never opens what is already there, and with FILE_FLAG_OPEN_REPARSE_POINT not
  // even by way of a link that appeared since the check.
  HANDLE h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(PathError("open", path, GetLastError()));
  return h;
}

}  // namespace

OwnershipVerdict JudgeOwnership(const OwnershipFacts& facts, std::span<const std::string> trusted) {
  auto ours = [&](const std::string& sid) {
    return !sid.empty() && std::find(trusted.begin(), trusted.end(), sid) != trusted.end();
  };
  if (!ours(facts.owner)) return {Ownership::kForeignOwner, facts.owner};
  if (!facts.has_dacl) return {Ownership::kOthersMayWrite, "S-1-1-0"};  // Everyone
  for (const AccessEntry& e : facts.entries) {
    if (e.allows && (e.mask & kChangeRights) != 0 && !ours(e.sid)) {
      return {Ownership::kOthersMayWrite, e.sid};
    }
  }
  for (const AccessEntry& e : facts.entries) {
    if (e.allows && (e.mask & kReadRights) != 0 && !ours(e.sid)) {
      return {Ownership::kOthersMayRead, e.sid};
    }
  }
  return {Ownership::kOurs, ""};
}

Result<SecurityDescriptorPtr> OwnerOnlySecurity(OwnerOnlyKind kind) {
  // Full control (FA) for SYSTEM (SY) and Administrators (BA); P protects the DACL from the
  // parent's entries; OICI hands a folder's entries down to files and subfolders. A folder is
  // given to Administrators (O:BA) explicitly: left to the creator's default, a folder made
  // from a console that is not elevated (%ProgramData% lets any user make one) would belong
  // to that user and be refused ever after; this way that console fails at once instead.
  const wchar_t* sddl = kind == OwnerOnlyKind::kFolder ? L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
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
  if (!wpath) return Fail(wpath.error());
  // Sharing delete lets a writer rename a new file over this one while it is being read.
  Handle h(CreateFileW(wpath->c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.Get() == INVALID_HANDLE_VALUE) {
    return std::unexpected(PathError("open", path, GetLastError()));
  }
  return ReadAll(h.Get(), path);
}

Result<std::string> ReadOwnerOnlyFile(const std::string& path) {
  return ReadOwnerOnlyFileWithRepairs(path, nullptr);
}

Result<std::string> ReadOwnerOnlyFileWithRepairs(const std::string& path, std::string* repaired) {
  auto wpath = Wide("open", path);
  if (!wpath) return Fail(wpath.error());
  // Held until the file has been read.
  auto folder = HoldFolderOf("open", path, FolderCheck::kOwnership);
  if (!folder) return Fail(folder.error());
  if (auto r = RefuseLink("open", path, *wpath); !r) return Fail(r.error());
  Handle h(CreateFileW(wpath->c_str(), GENERIC_READ | READ_CONTROL,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr));
  if (h.Get() == INVALID_HANDLE_VALUE) {
    return std::unexpected(PathError("open", path, GetLastError()));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.Get(), &info)) {
    return std::unexpected(PathError("open", path, GetLastError()));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    return std::unexpected(Refusal("open", path, kFileIsLink));
  }
  // The file is judged on the handle it is read through, so it cannot be swapped in between.
  auto facts = ReadOwnershipFacts(h.Get());
  if (!facts) return std::unexpected(PathError("open", path, facts.error()));
  OwnershipVerdict verdict = JudgeOwnership(*facts, TrustedAccounts());
  if (verdict.kind == Ownership::kOthersMayRead && folder->Get() != INVALID_HANDLE_VALUE) {
    // Its content may have leaked already, but no one else can have changed it, and in a
    // folder of ours no one else can put it back: shut it, and say so.
    if (auto r = ResetFileAccess(h.Get(), path); !r) return Fail(r.error());
    const std::string who = verdict.who;
    facts = ReadOwnershipFacts(h.Get());
    if (!facts) return std::unexpected(PathError("open", path, facts.error()));
    verdict = JudgeOwnership(*facts, TrustedAccounts());
    if (verdict.kind == Ownership::kOurs && repaired != nullptr) {
      *repaired = path + ": the file could be read by " + AccountText(who) +
                  "; its access list is reset to SYSTEM and Administrators only";
    }
  }
  switch (verdict.kind) {
    case Ownership::kOurs:
      break;
    case Ownership::kOthersMayRead:
      return std::unexpected(Refusal("open", path,
                                     "the file can be read by " + AccountText(verdict.who) +
                                         ", not only by SYSTEM and Administrators"));
    case Ownership::kForeignOwner:
      return std::unexpected(Refusal("open", path,
                                     "the file is owned by " + AccountText(verdict.who) +
                                         ", not by SYSTEM or Administrators"));
    case Ownership::kOthersMayWrite:
      return std::unexpected(Refusal("open", path,
                                     "the file can be changed by " + AccountText(verdict.who) +
                                         ", not only by SYSTEM and Administrators"));
  }
  return ReadAll(h.Get(), path);
}

Result<void> MakeDirAll(const std::string& path) {
  if (path.empty()) return Ok();
  auto sd = OwnerOnlySecurity(OwnerOnlyKind::kFolder);
  if (!sd) return Wrap("mkdir " + path, sd.error());
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd->get();
  sa.bInheritHandle = FALSE;
  if (auto r = MakeDirs(path, &sa); !r) return r;
  // The folder may have been there before, made by anyone; a link or junction would send the
  // files somewhere this code does not control.
  auto folder = OpenFolder("mkdir", path, FolderCheck::kOwnership);
  if (!folder) return Fail(folder.error());
  return Ok();
}

Result<void> WriteFileOwnerOnly(const std::string& path, std::string_view data) {
  auto wpath = Wide("open", path);
  if (!wpath) return Fail(wpath.error());
  auto folder = HoldFolderOf("open", path, FolderCheck::kLinks);
  if (!folder) return Fail(folder.error());
  auto raw = CreateOwnerOnly(*wpath, path);
  if (!raw) return Fail(raw.error());
  Handle h(*raw);
  if (auto r = WriteAll(h.Get(), data, path); !r) return r;
  if (!h.Close()) return std::unexpected(PathError("close", path, GetLastError()));
  return Ok();
}

Result<void> ReplaceFileAtomic(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  auto wpath = Wide("open", path);
  if (!wpath) return Fail(wpath.error());
  const std::wstring wtmp = *wpath + L".tmp";
  auto folder = HoldFolderOf("open", path, FolderCheck::kLinks);
  if (!folder) return Fail(folder.error());
  // The rename would replace a link rather than write through it, but a link where the file
  // should be means something else is at work here.
  if (auto r = RefuseLink("replace", path, *wpath); !r) return r;
  auto raw = CreateOwnerOnly(wtmp, tmp);
  if (!raw) return Fail(raw.error());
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
