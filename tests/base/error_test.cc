/*
 * Checks that wrapping an error puts context in front of its text yet keeps its identity, and that
 * Quote escapes special and invalid bytes.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(ErrorTest, WrapKeepsCauseRecognisable) {
  const Error& inner = ErrClosed();
  Error once = Error::Wrap("read", inner);
  Error twice = Error::Wrap("receive", once);
  // The wrap made last comes first in the text, so it reads from the outer call inwards.
  EXPECT_EQ(twice.Text(), "receive: read: use of closed network connection");
  EXPECT_TRUE(twice.Is(ErrClosed()));
  EXPECT_TRUE(Is(once, inner));
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(Error("use of closed network connection").Is(ErrClosed()));
  ASSERT_NE(twice.Cause(), nullptr);
  EXPECT_EQ(twice.Cause()->Text(), "read: use of closed network connection");
}

TEST(ErrorTest, QuoteEscapesLikePercentQ) {
  struct Case {
    std::string in, want;
  };
  // Valid UTF-8 passes through as it is, while a stray 0xff becomes four characters.
  const Case cases[] = {
      {"", R"("")"},
      {"peer", R"("peer")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace qv
