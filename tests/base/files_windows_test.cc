/*
 * Checks on Windows that folders and files made through base/files.h admit just SYSTEM and
 * Administrators, and that paths others own, may change or have linked elsewhere are shut again or
 * refused. Helpers turn a security descriptor, built in memory or read back from disk, into a
 * plain Dacl that the tests compare by short SID names. JudgeOwnership is tested apart from the
 * disk, on facts written by hand. Tests that need a bad starting state plant it first and assert
 * that it took hold before they act. Under Wine the strict descriptor checks on stored files are
 * skipped and links are made by Unix commands.
 */
#include "base/files_windows.h"

#include <windows.h>
// After windows.h, which defines their types.
#include <aclapi.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text_windows.h"
#include "testutil/dacl_windows.h"
#include "testutil/temp_dir.h"

namespace qv {
namespace {

// The first call measures and the second converts. The byte length is passed, so n counts no
// terminator: the two bytes of "\xc3\xa9" give n = 1. For an empty string both calls return 0 and
// the result stays empty.
std::wstring Wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Wine keeps no security descriptors on files: it answers with one made up from the Unix
// mode bits, never protected and naming the Unix owner rather than Administrators.
bool UnderWine() {
  // Wine's ntdll exports this name and that of Windows does not, so finding an address settles it.
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// One access entry cut down to what the tests compare. SIDs that SidName does not know all look
// alike here, as "other".
struct Ace {
  std::string who;  // "SY", "BA", "WD" (Everyone), "BU" (Users), "AU" (Authenticated Users)
                    // or "other"
  ACCESS_MASK mask;
  BYTE flags;
};

// Entries keep the order they have in the ACL, because ExpectSystemAndAdministratorsOnly checks
// them by position.
struct Dacl {
  bool is_protected = false;
  std::vector<Ace> aces;
  // An entry for who counts whatever its mask, so read access alone makes this true; LetsChange
  // asks the narrower question.
  bool Grants(const std::string& who) const {
    for (const Ace& a : aces) {
      if (a.who == who) return true;
    }
    return false;
  }
};

std::string SidName(PSID sid) {
  const std::pair<WELL_KNOWN_SID_TYPE, const char*> known[] = {{WinLocalSystemSid, "SY"},
                                                               {WinBuiltinAdministratorsSid, "BA"},
                                                               {WinWorldSid, "WD"},
                                                               {WinBuiltinUsersSid, "BU"},
                                                               {WinAuthenticatedUserSid, "AU"}};
  for (const auto& [type, name] : known) {
    BYTE buf[SECURITY_MAX_SID_SIZE];
    // CreateWellKnownSid reads the buffer's size from here and writes back the length used, so
    // size must be set afresh for each candidate.
    DWORD size = sizeof buf;
    if (CreateWellKnownSid(type, nullptr, buf, &size) && EqualSid(buf, sid)) return name;
  }
  return "other";
}

// Copies what the tests need out of sd. The ACL and its entries are pointers into sd, so sd must
// live until this returns, and may be freed after that.
Dacl Describe(PSECURITY_DESCRIPTOR sd) {
  Dacl out;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  out.is_protected = (control & SE_DACL_PROTECTED) != 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted);
  EXPECT_TRUE(present && acl != nullptr) << "a missing or NULL DACL grants everyone everything";
  // The EXPECT above records a failure but does not leave the function, so the null test is
  // repeated to keep AceCount from being read through a null pointer.
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(acl, i, &raw)) continue;
    // SidStart is only the first word of the SID, which runs on past the end of the struct; its
    // address is therefore what SidName gets.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE) << "entry " << i;
    out.aces.push_back({SidName(&ace->SidStart), ace->Mask, ace->Header.AceFlags});
  }
  return out;
}

// Reads the path's DACL back from the system, as anyone checking the folder would see it.
Dacl ReadBack(const std::string& path) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD err = GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                    nullptr, nullptr, &acl, nullptr, &sd);
  EXPECT_EQ(err, static_cast<DWORD>(ERROR_SUCCESS)) << path;
  // The failure is already recorded. The empty Dacl returned here grants nothing, so a caller's
  // "not granted" checks on it would hold and only the line above shows the problem.
  if (err != ERROR_SUCCESS) return {};
  Dacl out = Describe(sd);
  // acl points into the block that sd owns, so this one call releases both, and it has to come
  // after Describe.
  LocalFree(sd);
  return out;
}

// Whether the DACL lets who change the object (write, delete, rewrite its security, ...).
bool LetsChange(const Dacl& dacl, const std::string& who) {
  for (const Ace& a : dacl.aces) {
    // One shared bit is enough: a mask with just DELETE counts, while one with none of the
    // kChangeRights bits does not.
    if (a.who == who && (a.mask & kChangeRights) != 0) return true;
  }
  return false;
}

// Expects SYSTEM first and Administrators second, both with full access. The inherit argument is 0
// for a file, and both inheritance bits for a folder that passes its entries on.
void ExpectSystemAndAdministratorsOnly(const Dacl& dacl, BYTE inherit) {
  EXPECT_TRUE(dacl.is_protected) << "the parent's entries would flow in";
  // The indexing below needs two entries, hence ASSERT. It leaves only this function; the calling
  // test goes on.
  ASSERT_EQ(dacl.aces.size(), 2u);
  EXPECT_EQ(dacl.aces[0].who, "SY");
  EXPECT_EQ(dacl.aces[1].who, "BA");
  for (const Ace& ace : dacl.aces) {
    EXPECT_EQ(ace.mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
    // Just the left side is masked, so inherit must carry no flag beyond these two bits or the
    // comparison fails.
    EXPECT_EQ(ace.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), inherit);
  }
}

void ExpectNoOneElse(const std::string& path) {
  SCOPED_TRACE(path);
  Dacl dacl = ReadBack(path);
  EXPECT_FALSE(dacl.Grants("WD"));
  EXPECT_FALSE(dacl.Grants("BU"));
  EXPECT_FALSE(dacl.Grants("AU"));
  if (!UnderWine()) {
    // The path may be a folder or a file, so the first entry's own flags serve as the expected
    // value: this shows that the two entries agree, not which inheritance they have. With no
    // entries, 0 avoids indexing an empty vector and the count of two then fails.
    ExpectSystemAndAdministratorsOnly(dacl, dacl.aces.empty() ? 0 : dacl.aces[0].flags);
  }
}

// These descriptors are examined in memory, before a file system stores them, so the strict check
// applies under Wine too.
TEST(FilesWindowsTest, DescriptorsGrantSystemAndAdministratorsOnly) {
  auto folder = OwnerOnlySecurity(OwnerOnlyKind::kFolder);
  ASSERT_TRUE(folder.has_value()) << folder.error().Text();
  ExpectSystemAndAdministratorsOnly(Describe(folder->get()),
                                    OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  // A folder is given to Administrators, not left to whoever makes it.
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  // The owner returned is a pointer into the descriptor that folder holds, so there is nothing to
  // free.
  ASSERT_TRUE(GetSecurityDescriptorOwner(folder->get(), &owner, &defaulted));
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(SidName(owner), "BA");
  auto file = OwnerOnlySecurity(OwnerOnlyKind::kFile);
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  ExpectSystemAndAdministratorsOnly(Describe(file->get()), 0);
}

TEST(FilesWindowsTest, CreatedFoldersAndFilesShutOutEveryoneElse) {
  testutil::TempDir dir;
  const std::string parent = dir.Join("ProgramData-like");
  const std::string folder = dir.Join("ProgramData-like\\QuorVane");
  // Only the inner folder is asked for. Its parent is created on the way and must be shut as well.
  ASSERT_TRUE(MakeDirAll(folder).has_value());
  ExpectNoOneElse(parent);
  ExpectNoOneElse(folder);

  ASSERT_TRUE(ReplaceFileAtomic(folder + "\\client.json", "{}").has_value());
  ASSERT_TRUE(WriteFileOwnerOnly(folder + "\\control.json", "{}").has_value());
  ExpectNoOneElse(folder + "\\client.json");
  ExpectNoOneElse(folder + "\\control.json");

  // A file that already existed with the default, readable-by-all access is shut too.
  const std::string old = dir.Join("old.json");
  // Null security attributes leave the new file with the system's default access instead of an
  // owner-only DACL.
  HANDLE h = CreateFileW(Wide(old).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // This can fail under Wine only, where the made-up DACL has to name Everyone at first, or the
  // check after the write would show no change.
  ASSERT_TRUE(ReadBack(old).Grants("WD") || !UnderWine()) << "the check would prove nothing";
  ASSERT_TRUE(WriteFileOwnerOnly(old, "{}").has_value());
  ExpectNoOneElse(old);

  EXPECT_TRUE(MakeDirAll(folder).has_value());
}

TEST(FilesWindowsTest, JudgesOwnershipFromTheFacts) {
  const std::string local_system = "S-1-5-18", admins = "S-1-5-32-544", users = "S-1-5-32-545",
                    everyone = "S-1-1-0", creator_owner = "S-1-3-0", anonymous = "S-1-5-7",
                    bob = "S-1-5-21-1004336348-1177238915-682003330-1001";
  const std::vector<std::string> trusted = {local_system, admins};
  // The first field tells an allow entry (true) from a deny entry (false).
  const AccessEntry sy{true, local_system, FILE_ALL_ACCESS}, ba{true, admins, FILE_ALL_ACCESS};
  constexpr ACCESS_MASK kRead = FILE_GENERIC_READ;
  struct Case {
    const char* name;
    OwnershipFacts facts;
    Ownership want;
    // The SID the verdict should name. It is empty for kOurs, and also where the facts hold no SID
    // to name, as with a missing owner.
    std::string who;
  };
  // Together the cases fix an order of precedence: a foreign owner comes before the entries, and a
  // right to write before a right to read. In "writing outweighs reading" the users entry stands
  // first, yet everyone is named, because its FILE_WRITE_DATA matters more.
  const Case cases[] = {
      {"ours, made by an administrator", {admins, true, {sy, ba}}, Ownership::kOurs, ""},
      {"ours, made by a service", {local_system, true, {sy, ba}}, Ownership::kOurs, ""},
      {"others may read",
       {admins, true, {sy, ba, {true, users, kRead}}},
       Ownership::kOthersMayRead,
       users},
      {"others may read with a generic right",
       {admins, true, {sy, ba, {true, everyone, GENERIC_READ}}},
       Ownership::kOthersMayRead,
       everyone},
      {"others may only see its attributes",
       {admins, true, {sy, ba, {true, users, FILE_READ_ATTRIBUTES | SYNCHRONIZE}}},
       Ownership::kOurs,
       ""},
      {"writing outweighs reading",
       {admins, true, {sy, {true, users, kRead}, {true, everyone, FILE_WRITE_DATA}}},
       Ownership::kOthersMayWrite,
       everyone},
      {"a deny entry takes nothing away",
       {admins, true, {{false, everyone, FILE_ALL_ACCESS}, ba}},
       Ownership::kOurs,
       ""},
      {"owned by a user", {bob, true, {sy, ba}}, Ownership::kForeignOwner, bob},
      {"owned by another Unix user under Wine",
       {anonymous, true, {sy}},
       Ownership::kForeignOwner,
       anonymous},
      {"no owner at all", {"", true, {sy, ba}}, Ownership::kForeignOwner, ""},
      {"a foreign owner outweighs the entries",
       {bob, true, {{true, everyone, GENERIC_ALL}}},
       Ownership::kForeignOwner,
       bob},
      {"no DACL lets everyone in", {admins, false, {}}, Ownership::kOthersMayWrite, everyone},
      {"users may add files",
       {admins, true, {sy, ba, {true, users, kRead | FILE_ADD_FILE}}},
       Ownership::kOthersMayWrite,
       users},
      {"the creator of each file inside owns it",
       {admins, true, {sy, ba, {true, creator_owner, GENERIC_ALL}}},
       Ownership::kOthersMayWrite,
       creator_owner},
      {"an entry whose SID is not read here",
       {admins, true, {sy, {true, "", FILE_WRITE_DATA}}},
       Ownership::kOthersMayWrite,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnershipVerdict v = JudgeOwnership(c.facts, trusted);
    EXPECT_EQ(v.kind, c.want);
    EXPECT_EQ(v.who, c.who);
  }
  // Every right that changes the object or its security counts, each on its own.
  const ACCESS_MASK rights[] = {
      FILE_WRITE_DATA, FILE_APPEND_DATA, FILE_WRITE_EA, FILE_WRITE_ATTRIBUTES, FILE_DELETE_CHILD,
      DELETE,          WRITE_DAC,        WRITE_OWNER,   GENERIC_WRITE,         GENERIC_ALL};
  for (ACCESS_MASK right : rights) {
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << right);
    // SYNCHRONIZE alone changes nothing, as the attributes case above shows, so the verdict must
    // come from the right under test.
    OwnershipFacts facts{local_system, true, {sy, {true, everyone, SYNCHRONIZE | right}}};
    EXPECT_EQ(JudgeOwnership(facts, trusted).kind, Ownership::kOthersMayWrite);
  }
}

TEST(FilesWindowsTest, AFolderOfOursThatOthersMayChangeIsShutAgain) {
  testutil::TempDir dir;
  const std::string folder = dir.Join("QuorVane");
  // Made as someone might by hand, with everyone allowed to change it.
  ASSERT_TRUE(CreateDirectoryW(Wide(folder).c_str(), nullptr));
  // The string holds one entry: allow, inherited by files and folders inside, full access,
  // Everyone.
  testutil::SetDacl(folder, L"D:(A;OICI;FA;;;WD)");
  ASSERT_TRUE(LetsChange(ReadBack(folder), "WD")) << "the check would prove nothing";
  // A folder in this state is repaired, not refused: the call succeeds and the read-back shows the
  // change.
  auto made = MakeDirAll(folder);
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  Dacl shut = ReadBack(folder);
  EXPECT_FALSE(LetsChange(shut, "WD"));
  if (!UnderWine())
    ExpectSystemAndAdministratorsOnly(shut, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);

  // Reading a file of ours shuts its folder the same way.
  const std::string file = folder + "\\client.json";
  // Writing comes before the DACL is widened again, so that the read below is the call that has to
  // shut the folder.
  ASSERT_TRUE(ReplaceFileAtomic(file, "{}").has_value());
  testutil::SetDacl(folder, L"D:(A;OICI;FA;;;WD)");
  ASSERT_TRUE(LetsChange(ReadBack(folder), "WD")) << "the check would prove nothing";
  auto read = ReadOwnerOnlyFile(file);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_EQ(*read, "{}");
  EXPECT_FALSE(LetsChange(ReadBack(folder), "WD"));
}

TEST(FilesWindowsTest, AFileOthersMayChangeIsNotRead) {
  testutil::TempDir dir;
  const std::string folder = dir.Join("QuorVane");
  ASSERT_TRUE(MakeDirAll(folder).has_value());
  const std::string file = folder + "\\client.json";
  // Plain Win32 calls make this file, since the functions under test would give it an owner-only
  // DACL from the start.
  HANDLE h = CreateFileW(Wide(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const char planted[] = "{\"privateKey\":\"planted\"}";
  DWORD written = 0;
  // sizeof counts the closing NUL of the literal, which does not belong in the file.
  ASSERT_TRUE(WriteFile(h, planted, sizeof planted - 1, &written, nullptr));
  CloseHandle(h);
  testutil::SetDacl(file, L"D:(A;;FA;;;WD)");
  ASSERT_TRUE(LetsChange(ReadBack(file), "WD")) << "the check would prove nothing";
  // In contrast to a folder, a file others may change is not repaired and read, since its content
  // may already be theirs.
  auto r = ReadOwnerOnlyFile(file);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNotOwnerOnly()));
  const std::string& text = r.error().Text();
  const std::string prefix = "open " + file + ": the file can be changed by ";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  // Whatever stands between the prefix and the SID is not compared. The SID for Everyone is the
  // same on each system, so the check can rely on it.
  EXPECT_NE(text.find("(S-1-1-0), not only by SYSTEM and Administrators"), std::string::npos)
      << text;

  // Once written by us it is read.
  ASSERT_TRUE(ReplaceFileAtomic(file, "{}").has_value());
  EXPECT_EQ(ReadOwnerOnlyFile(file).value(), "{}");
}

// Runs a Unix command from inside Wine, which starts a Unix program like any other but hands
// back no handle to wait on; done tells when it has had its effect.
void RunUnix(const std::string& command, const std::function<bool()>& done) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to its command line, so it is given a buffer of its own that can be
  // changed.
  std::wstring line = Wide(command);
  ASSERT_TRUE(
      CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << GetLastError();
  if (pi.hThread != nullptr) CloseHandle(pi.hThread);
  if (pi.hProcess != nullptr) CloseHandle(pi.hProcess);
  // Waits at most 500 times 10 ms, about five seconds. The ASSERT asks done once more, so an
  // effect that arrives during the last sleep still counts.
  for (int i = 0; i < 500 && !done(); ++i) Sleep(10);
  ASSERT_TRUE(done()) << command;
}

// Works under Wine only, through a function its kernel32 exports; elsewhere the test fails and the
// name is empty.
std::string UnixName(const std::string& path) {
  using Convert = char*(CDECL*)(LPCWSTR);
  // Through void*: the exported address has no type of its own.
  auto convert = reinterpret_cast<Convert>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  EXPECT_NE(convert, nullptr);
  if (convert == nullptr) return {};
  char* name = convert(Wide(path).c_str());
  std::string out = name != nullptr ? name : "";
  // Wine allocates the name on the process heap and leaves freeing it to the caller. By now out
  // has its own copy.
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// GetFileAttributesW reports on a link itself, not on its target, so this sees links too. A
// failure of another kind also counts as absence.
bool Exists(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Makes link a symbolic link to the folder target. Wine's CreateSymbolicLinkW makes nothing,
// but Wine shows a Unix link to a folder as a reparse point, so under Wine ln makes it.
class FolderLink {
 public:
  FolderLink(const std::string& link, const std::string& target) : link_(link) {
    if (!UnderWine()) {
      EXPECT_TRUE(CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(),
                                      SYMBOLIC_LINK_FLAG_DIRECTORY))
          << GetLastError();
      return;
    }
    // The quotes keep a path with spaces in one piece. RunUnix returns once the link can be seen
    // from the Windows side.
    RunUnix("/bin/ln -s \"" + UnixName(target) + "\" \"" + UnixName(link) + "\"",
            [&] { return Exists(link); });
  }
  ~FolderLink() {
    if (!UnderWine()) {
      // On a folder link this removes the link and leaves the target with its content.
      RemoveDirectoryW(Wide(link_).c_str());
      return;
    }
    const std::string name = UnixName(link_);
    RunUnix("/bin/rm -f \"" + name + "\"", [&] { return !Exists(link_); });
  }
  // A copy would try to remove the same link a second time.
  FolderLink(const FolderLink&) = delete;
  FolderLink& operator=(const FolderLink&) = delete;

 private:
  std::string link_;
};

TEST(FilesWindowsTest, LinksAreRefusedOnEveryAccess) {
  testutil::TempDir dir;
  const std::string real = dir.Join("real");
  const std::string elsewhere = dir.Join("elsewhere");
  ASSERT_TRUE(MakeDirAll(real).has_value());
  ASSERT_TRUE(MakeDirAll(elsewhere).has_value());
  ASSERT_TRUE(ReplaceFileAtomic(real + "\\client.json", "{}").has_value());

  // The state folder itself is a link to a folder of ours.
  const std::string linked = dir.Join("linked");
  // The links are declared after dir, so they are destroyed first and are gone before the
  // TempDir's own destructor runs.
  FolderLink folder_link(linked, real);
  ASSERT_TRUE(GetFileAttributesW(Wide(linked).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT)
      << "the check would prove nothing";
  // Each name in the folder of ours is a link to another folder.
  FolderLink client_link(real + "\\linked.json", elsewhere);
  // This is the name ReplaceFileAtomic uses for its temporary when asked to write state.json,
  // which itself does not exist.
  FolderLink tmp_link(real + "\\state.json.tmp", elsewhere);

  const std::string folder_refused = ": the folder is a reparse point (a link or junction)";
  const std::string file_refused = ": the file is a reparse point (a link)";
  struct Case {
    std::string name;
    // Held as a function so that each access runs inside the loop, under its own trace, and not
    // while the table is built.
    std::function<Result<void>()> access;
    std::string want;
  };
  // Turns a read, which yields content, into the Result<void> the table needs. The inner lambda
  // copies path, because it runs after this call has returned and a reference could dangle.
  auto read = [](const std::string& path) {
    return [path]() -> Result<void> {
      auto r = ReadOwnerOnlyFile(path);
      if (!r) return Fail(r.error());
      return Ok();
    };
  };
  // Each message names the link that was refused, not always the path asked for: reading
  // linked\client.json blames linked, and replacing state.json blames state.json.tmp.
  const Case cases[] = {
      {"make the folder", [&] { return MakeDirAll(linked); }, "mkdir " + linked + folder_refused},
      {"read through the folder", read(linked + "\\client.json"),
       "open " + linked + folder_refused},
      {"replace through the folder",
       [&] { return ReplaceFileAtomic(linked + "\\client.json", "x"); },
       "open " + linked + folder_refused},
      {"write through the folder",
       [&] { return WriteFileOwnerOnly(linked + "\\control.json", "x"); },
       "open " + linked + folder_refused},
      {"read the file", read(real + "\\linked.json"),
       "open " + real + "\\linked.json" + file_refused},
      {"replace the file", [&] { return ReplaceFileAtomic(real + "\\linked.json", "x"); },
       "replace " + real + "\\linked.json" + file_refused},
      {"write the file", [&] { return WriteFileOwnerOnly(real + "\\linked.json", "x"); },
       "open " + real + "\\linked.json" + file_refused},
      {"replace by way of the temporary file",
       [&] { return ReplaceFileAtomic(real + "\\state.json", "x"); },
       "open " + real + "\\state.json.tmp" + file_refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.access();
    if (r) {
      ADD_FAILURE() << "not refused";
      // A successful result has no error to inspect, so the checks below are skipped for it.
      continue;
    }
    EXPECT_TRUE(r.error().Is(ErrNotOwnerOnly()));
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Nothing went through the links.
  EXPECT_EQ(ReadOwnerOnlyFile(real + "\\client.json").value(), "{}");
  // linked leads to real, so a control file or temporary written through the folder link would
  // turn up here.
  EXPECT_FALSE(Exists(real + "\\control.json"));
  EXPECT_FALSE(Exists(real + "\\client.json.tmp"));
  EXPECT_FALSE(Exists(real + "\\state.json"));
  EXPECT_FALSE(Exists(elsewhere + "\\control.json"));
}

TEST(FilesWindowsTest, ErrorsUseTheSystemMessage) {
  testutil::TempDir dir;
  const std::string path = dir.Join("missing\\client.json");
  auto r = ReadWholeFile(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNotExist()));
  const std::string prefix = "open " + path + ": ";
  // Some system text must follow the prefix. Its wording varies with the system, so only its
  // presence is checked.
  ASSERT_GT(r.error().Text().size(), prefix.size());
  EXPECT_EQ(r.error().Text().substr(0, prefix.size()), prefix);

  // A refused access is recognisable whatever the wording: Windows refuses to open a folder as
  // a file with ERROR_ACCESS_DENIED.
  r = ReadWholeFile(dir.Path());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrAccessDenied())) << r.error().Text();
  // The expected wording comes from SystemMessage, so the comparison does not depend on the
  // display language.
  EXPECT_EQ(r.error().Text(), "open " + dir.Path() + ": " + SystemMessage(ERROR_ACCESS_DENIED));

  // A name that is not UTF-8 is refused rather than mangled into some other file's name.
  const std::string bad = dir.Path() + "\\bad\xff.json";
  // The byte 0xff cannot occur in valid UTF-8. The error still repeats the path byte for byte.
  r = ReadWholeFile(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "open " + bad + ": path is not valid UTF-8");
}

}  // namespace
}  // namespace qv
