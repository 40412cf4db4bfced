// Whole-file reads and owner-only writes for the client's state and control files.
//
// Paths are UTF-8 text on every platform. Errors are converted once, here, to
// "<op> <path>: <system message>"; callers add their own step in front if they need one.
//
// Owner-only means mode 0700 for folders and 0600 for files on POSIX. On Windows a folder
// this code creates gets an explicit, protected DACL granting full control to SYSTEM and
// Administrators and nothing to anyone else, marked for inheritance, so the files written
// into it inherit the same access; the default under %ProgramData% would let every user
// read them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv {

// The path, or a folder on it, does not exist. Errors that mean this wrap it, so callers
// recognise it with Is() whatever the system's wording.
const Error& ErrNotExist();

// The whole content of a file.
Result<std::string> ReadWholeFile(const std::string& path);

// Creates the folder and every missing parent, owner-only. An existing folder is fine and is
// left as it is. On Windows a folder that is a reparse point (a link or junction to
// somewhere else) is refused, since the files written into it would land elsewhere.
Result<void> MakeDirAll(const std::string& path);

// Writes data into the file in place (not through a temporary file), owner-only; on Windows
// an existing file of that name is replaced by a new one so that it gets the owner-only
// access. A reader may see a partly written file; use ReplaceFileAtomic where that matters.
Result<void> WriteFileOwnerOnly(const std::string& path, std::string_view data);

// Replaces the file's content in one step: writes "<path>.tmp" owner-only, flushes it to
// disk and renames it over the file. A crash at any point leaves either the old or the new
// file, never neither; on failure the temporary file is removed.
Result<void> ReplaceFileAtomic(const std::string& path, std::string_view data);

// Removes the file if it can; a missing file or any other failure is ignored.
void RemoveFileQuietly(const std::string& path);

}  // namespace qv
