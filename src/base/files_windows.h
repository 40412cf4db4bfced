// Windows only: the security descriptors behind the owner-only folders and files of files.h,
// and the judgement of whether an existing file or folder is still ours, exposed so tests can
// inspect exactly what the system is given and can put to the judgement the facts that Wine
// cannot produce (Wine makes descriptors up from Unix modes and owners).
#pragma once

#include <windows.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace qv {

struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
// A self-relative security descriptor the system allocated.
using SecurityDescriptorPtr = std::unique_ptr<void, LocalFreeDeleter>;

enum class OwnerOnlyKind {
  kFolder,  // owned by Administrators, inherited by everything created inside
  kFile,
};

// A protected DACL (no entries flow in from the parent) granting full control to SYSTEM and
// Administrators and nothing to anyone else.
Result<SecurityDescriptorPtr> OwnerOnlySecurity(OwnerOnlyKind kind);

// Who owns a file or folder and whom its DACL lets in, each SID in its string form
// ("S-1-5-32-544").
struct AccessEntry {
  bool allows = false;  // deny, audit and label entries give no one any right
  std::string sid;      // empty for an allow entry of a form whose SID is not read here
  ACCESS_MASK mask = 0;
};
struct OwnershipFacts {
  std::string owner;
  bool has_dacl = true;  // false: no DACL at all, which lets everyone do everything
  std::vector<AccessEntry> entries;
};

// The rights that let an account change a file, or what a folder holds, or either one's security:
// writing or appending (adding files and subfolders to a folder), extended attributes and
// attributes, deleting it or its children, rewriting its DACL, taking ownership, and the generic
// rights that include these.
inline constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                             FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD | DELETE |
                                             WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The rights that let an account read a file's content (or list a folder).
inline constexpr ACCESS_MASK kReadRights = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL;

enum class Ownership {
  kOurs,            // owned by a trusted account, and no one else may change or read it
  kOthersMayRead,   // owned by a trusted account, no one else may change it, but someone may read
  kOthersMayWrite,  // owned by a trusted account, but its DACL lets someone else change it
  kForeignOwner,    // owned by someone else, who can rewrite its DACL at will
};
struct OwnershipVerdict {
  Ownership kind = Ownership::kOurs;
  std::string who;  // the foreign owner, or the first other SID the DACL lets change (or read) it
};

// The verdict on a file or folder from its facts, given the SIDs that count as ours.
OwnershipVerdict JudgeOwnership(const OwnershipFacts& facts, std::span<const std::string> trusted);

}  // namespace qv
