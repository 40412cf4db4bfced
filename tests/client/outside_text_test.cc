/*
 * Checks the two functions that make text from outside fit to show. Printable turns control
 * characters, direction overrides and broken UTF-8 into visible escapes and leaves other text
 * alone; Excerpt also squeezes the text into one line of limited length.
 */
#include "client/outside_text.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::client {
namespace {

TEST(OutsideTextTest, PrintableEscapesWhatATerminalWouldObey) {
  struct Case {
    // A std::string rather than a char pointer, because one input holds a NUL in the middle.
    std::string in, want;
  };
  const Case cases[] = {
      {"laptop", "laptop"},
      {"", ""},
      {"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80"},
      {"C:\\ProgramData\\QuorVane", "C:\\ProgramData\\QuorVane"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"\x1b[2J\x07", "\\x1b[2J\\x07"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 \\u009b31m"},  // CSI as a C1 character
      {"raw \x9b"
       "31m",
       "raw \\x9b31m"},  // the same byte, not UTF-8
      {"\xe2\x80\xae"
       "txt.exe",
       "\\u202etxt.exe"},                                // right-to-left override
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},  // isolates
      {"line\xe2\x80\xa8"
       "sep",
       "line\\u2028sep"},
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"cut \xe2\x82", "cut \\xe2\\x82"},            // truncated sequence
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Printable(c.in), c.want);
    // Nothing below 0x20 survives, whatever came in.
    for (char ch : Printable(c.in)) EXPECT_GE(static_cast<unsigned char>(ch), 0x20u);
  }
}

TEST(OutsideTextTest, ExcerptIsOneShortLine) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  // The dots are not counted in max. With max 5, "ab" plus the four-character \x1b would make 6,
  // so the cut falls after "ab"; two bytes plus one two-byte letter make 4, and the second letter
  // would not fit.
  const Case cases[] = {
      {"auth key not valid", 200, "auth key not valid"},
      {"  \r\n<html>\n  <body>\tBad\r\n gateway</body>\n</html>\n", 200,
       "<html> <body> Bad gateway</body> </html>"},
      {"0123456789", 10, "0123456789"},
      {"0123456789a", 10, "0123456789..."},
      {"ab\x1b[31m", 5, "ab..."},                  // never half an escape
      {"ab\xc3\xa9\xc3\xa9", 5, "ab\xc3\xa9..."},  // never half a character
      {std::string(100000, 'x'), 200, std::string(200, 'x') + "..."},
      {"\n\n", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Excerpt(c.in, c.max), c.want);
  }
}

}  // namespace
}  // namespace qv::client
