// Windows only: the security descriptors behind the owner-only folders and files of
// files.h, exposed so tests can inspect exactly what the system is given.
#pragma once

#include <windows.h>

#include <memory>

#include "base/error.h"

namespace qv {

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
// A self-relative security descriptor the system allocated.
using SecurityDescriptorPtr = std::unique_ptr<void, LocalFreeDeleter>;

enum class OwnerOnlyKind {
  kFolder,  // inherited by everything created inside
  kFile,
};

// A protected DACL (no entries flow in from the parent) granting full control to SYSTEM and
// Administrators and nothing to anyone else.
Result<SecurityDescriptorPtr> OwnerOnlySecurity(OwnerOnlyKind kind);

}  // namespace qv
