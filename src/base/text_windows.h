// Windows only: text conversions between UTF-8 (what the rest of the code holds) and the UTF-16
// the system calls take, and the system's own words for an error code.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// UTF-8 to UTF-16. Invalid UTF-8 gives nothing rather than replacement characters, so a
// mangled name never opens or runs something else.
std::optional<std::wstring> WideFromUtf8(std::string_view s);

// UTF-16 to UTF-8, up to the terminating NUL (a null pointer gives an empty text).
std::string Utf8FromWide(const wchar_t* s);

// The system's message for an error code without its line break, or "Windows error N" when
// the system has none.
std::string SystemMessage(DWORD code);

}  // namespace qv
