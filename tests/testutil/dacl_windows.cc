#include "testutil/dacl_windows.h"

#include <windows.h>
// After windows.h, which defines their types.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "base/text_windows.h"

namespace qv::testutil {

void SetDacl(const std::string& path, const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(
      ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL acl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted);
  std::wstring wide = WideFromUtf8(path).value_or(L"");
  DWORD err = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, acl, nullptr);
  LocalFree(sd);
  ASSERT_EQ(err, static_cast<DWORD>(ERROR_SUCCESS)) << path;
}

}  // namespace qv::testutil
