/*
 * Runs a table of sample command outputs through AlreadyExists to pin down which wordings count as
 * a match.
 */
#include "client/tunnel.h"

#include <gtest/gtest.h>

namespace qv::client {
namespace {

TEST(TunnelTest, AlreadyExistsIgnoresLetterCase) {
  struct Case {
    const char* output;
    bool want;
  };
  // The cases fit two phrases, "object already" and "already exists": the cut-off fourth text
  // holds the first, "already exist" holds neither.
  const Case cases[] = {
      {"The object already exists.", true},
      {"ERROR: OBJECT ALREADY EXISTS", true},
      {"Element Already Exists", true},
      {"The object already", true},
      {"", false},
      {"The filename, directory name, or volume label syntax is incorrect.", false},
      {"already exist", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(AlreadyExists(c.output), c.want);
  }
}

}  // namespace
}  // namespace qv::client
