// Whole-file reads and owner-only writes for the client's state and control files.
//
// Paths are UTF-8 text on every platform. Errors are converted once, here, to
// "<op> <path>: <system message>"; callers add their own step in front if they need one.
//
// Owner-only means mode 0700 for folders and 0600 for files on POSIX. On Windows a folder this code
// creates is owned by Administrators and gets an explicit, protected DACL granting full control to
// SYSTEM and Administrators and nothing to anyone else, marked for inheritance, so the files
// written into it inherit the same access; the default under %ProgramData% would let every user
// read them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// The path, or a folder on it, does not exist. Errors that mean this wrap it, so callers
// recognise it with Is() whatever the system's wording.
const Error& ErrNotExist();

// The system refused access for lack of rights (on Windows, typically a console that is not
// elevated meeting a folder for SYSTEM and Administrators only). Errors that mean this wrap it.
const Error& ErrAccessDenied();

// A file or folder that should be owner-only is not ours alone: it is a reparse point (a link
// or junction to somewhere else) or, on Windows, it is owned or may be changed by an account
// other than SYSTEM and Administrators. Refusals wrap it.
const Error& ErrNotOwnerOnly();

// The whole content of a file.
Result<std::string> ReadWholeFile(const std::string& path);

// The whole content of a file that WriteFileOwnerOnly or ReplaceFileAtomic wrote, read only
// if it is still ours, since the caller is about to trust what it says (a key, a secret). On
// Windows the file's folder, when the path names one, must pass the checks of MakeDirAll, and
// the file must be no reparse point, be owned by SYSTEM or Administrators and be changeable by
// no one else; anything else is refused with an error that Is() ErrNotOwnerOnly(). A file of
// ours that others may read, in a folder of ours, gets the owner-only access list back and is
// read; elsewhere it is refused. POSIX relies on the owner-only modes and reads as
// ReadWholeFile does.
Result<std::string> ReadOwnerOnlyFile(const std::string& path);
// The same, with a line for the log in *repaired when the file had to be shut first.
Result<std::string> ReadOwnerOnlyFileWithRepairs(const std::string& path, std::string* repaired);

// Creates the folder and every missing parent, owner-only. An existing folder is used only if
// it is ours. On Windows a folder that is a reparse point (a link or junction to somewhere
// else) is refused, since the files written into it would land elsewhere; so is one owned by
// an account other than SYSTEM or Administrators, since its owner can change its access list
// at will. One of ours whose access list also lets someone else change it gets the owner-only
// list back.
Result<void> MakeDirAll(const std::string& path);

// Writes data into the file in place (not through a temporary file), owner-only; on Windows
// an existing file of that name is replaced by a new one so that it gets the owner-only
// access, and neither the file nor its folder may be a reparse point. A reader may see a
// partly written file; use ReplaceFileAtomic where that matters.
Result<void> WriteFileOwnerOnly(const std::string& path, std::string_view data);

// Replaces the file's content in one step: writes "<path>.tmp" owner-only, flushes it to
// disk and renames it over the file. A crash at any point leaves either the old or the new
// file, never neither; on failure the temporary file is removed. On Windows neither the
// temporary file nor the folder may be a reparse point.
Result<void> ReplaceFileAtomic(const std::string& path, std::string_view data);

// Removes the file if it can; a missing file or any other failure is ignored.
void RemoveFileQuietly(const std::string& path);

}  // namespace qv
