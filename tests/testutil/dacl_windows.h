// Windows only: access lists set the way someone might set them by hand, for tests of code
// that must refuse or repair what it finds.
#pragma once

#include <string>

namespace qv::testutil {

// Gives the file or folder the DACL of an SDDL text ("D:(A;;FA;;;WD)"), in place of its own;
// fails the test if the system refuses. Wine, which maps a DACL to Unix mode bits, applies
// the umask to a DACL given at creation but not to this one.
void SetDacl(const std::string& path, const wchar_t* sddl);

}  // namespace qv::testutil
