#include "base/files_windows.h"

#include <windows.h>
// After windows.h, which defines their types.
#include <aclapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "testutil/temp_dir.h"

namespace qv {
namespace {

std::wstring Wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Wine keeps no security descriptors on files: it answers with one made up from the Unix
// mode bits, never protected and naming the Unix owner rather than Administrators.
bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

struct Ace {
  std::string who;  // "SY", "BA", "WD" (Everyone), "BU" (Users), "AU" (Authenticated Users)
                    // or "other"
  ACCESS_MASK mask;
  BYTE flags;
};

struct Dacl {
  bool is_protected = false;
  std::vector<Ace> aces;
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
    DWORD size = sizeof buf;
    if (CreateWellKnownSid(type, nullptr, buf, &size) && EqualSid(buf, sid)) return name;
  }
  return "other";
}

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
  for (DWORD i = 0; acl != nullptr && i < acl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(acl, i, &raw)) continue;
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
  if (err != ERROR_SUCCESS) return {};
  Dacl out = Describe(sd);
  LocalFree(sd);
  return out;
}

void ExpectSystemAndAdministratorsOnly(const Dacl& dacl, BYTE inherit) {
  EXPECT_TRUE(dacl.is_protected) << "the parent's entries would flow in";
  ASSERT_EQ(dacl.aces.size(), 2u);
  EXPECT_EQ(dacl.aces[0].who, "SY");
  EXPECT_EQ(dacl.aces[1].who, "BA");
  for (const Ace& ace : dacl.aces) {
    EXPECT_EQ(ace.mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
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
    ExpectSystemAndAdministratorsOnly(dacl, dacl.aces.empty() ? 0 : dacl.aces[0].flags);
  }
}

TEST(FilesWindowsTest, DescriptorsGrantSystemAndAdministratorsOnly) {
  auto folder = OwnerOnlySecurity(OwnerOnlyKind::kFolder);
  ASSERT_TRUE(folder.has_value()) << folder.error().Text();
  ExpectSystemAndAdministratorsOnly(Describe(folder->get()),
                                    OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
  auto file = OwnerOnlySecurity(OwnerOnlyKind::kFile);
  ASSERT_TRUE(file.has_value()) << file.error().Text();
  ExpectSystemAndAdministratorsOnly(Describe(file->get()), 0);
}

TEST(FilesWindowsTest, CreatedFoldersAndFilesShutOutEveryoneElse) {
  testutil::TempDir dir;
  const std::string parent = dir.Join("ProgramData-like");
  const std::string folder = dir.Join("ProgramData-like\\QuorVane");
  ASSERT_TRUE(MakeDirAll(folder).has_value());
  ExpectNoOneElse(parent);
  ExpectNoOneElse(folder);

  ASSERT_TRUE(ReplaceFileAtomic(folder + "\\client.json", "{}").has_value());
  ASSERT_TRUE(WriteFileOwnerOnly(folder + "\\control.json", "{}").has_value());
  ExpectNoOneElse(folder + "\\client.json");
  ExpectNoOneElse(folder + "\\control.json");

  // A file that already existed with the default, readable-by-all access is shut too.
  const std::string old = dir.Join("old.json");
  HANDLE h = CreateFileW(Wide(old).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  ASSERT_TRUE(ReadBack(old).Grants("WD") || !UnderWine()) << "the check would prove nothing";
  ASSERT_TRUE(WriteFileOwnerOnly(old, "{}").has_value());
  ExpectNoOneElse(old);

  EXPECT_TRUE(MakeDirAll(folder).has_value());
}

TEST(FilesWindowsTest, ErrorsUseTheSystemMessage) {
  testutil::TempDir dir;
  const std::string path = dir.Join("missing\\client.json");
  auto r = ReadWholeFile(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNotExist()));
  const std::string prefix = "open " + path + ": ";
  ASSERT_GT(r.error().Text().size(), prefix.size());
  EXPECT_EQ(r.error().Text().substr(0, prefix.size()), prefix);

  // A name that is not UTF-8 is refused rather than mangled into some other file's name.
  const std::string bad = dir.Path() + "\\bad\xff.json";
  r = ReadWholeFile(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "open " + bad + ": path is not valid UTF-8");
}

}  // namespace
}  // namespace qv
