// Text that came from outside this computer (a peer's host name, the coordinator's error text,
// the relay's address reply) on its way to a terminal or a log line. A coordinator or another
// member of the mesh chooses these bytes; printed raw, an escape sequence among them could
// rewrite the user's terminal or forge log lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv::client {

// text with every control character escaped, so that it prints as one inert line: \n, \r and
// \t by name, other C0 controls, DEL and bytes that are not UTF-8 as \xNN, C1 controls and the
// characters that reorder or break lines (bidirectional overrides and isolates, line and
// paragraph separators) as \uNNNN. Printable UTF-8, other languages' letters included, and the
// backslash itself pass unchanged.
std::string Printable(std::string_view text);

// A short, single-line excerpt of a body that is to appear in an error or a log line: white
// space runs collapsed to one space and trimmed, then Printable, then cut to at most max_bytes
// (never inside an escape or a character), with "..." appended when something was cut.
std::string Excerpt(std::string_view text, size_t max_bytes);

}  // namespace qv::client
