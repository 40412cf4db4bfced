// The client executable starts without libcurl and the TLS and authentication libraries it
// brings: mapped and initialised, they were most of an idle client's memory, though the client
// talks plain HTTP. libcurl is loaded only when an exchange needs it (https, a proxy); the data
// path's cipher is linked in from libcrypto's static archive, so libcrypto.so is never mapped.
#include <stdio.h>

#include <gtest/gtest.h>

#include <string>

namespace qv::cmd {
namespace {

// The shared libraries the dynamic loader maps when the program starts, one per line.
std::string LoadedAtStart(const std::string& exe) {
  // The loader lists them and exits instead of running the program.
  FILE* p = ::popen(("LD_TRACE_LOADED_OBJECTS=1 '" + exe + "'").c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  while (size_t n = ::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0);
  return out;
}

TEST(ClientLinkageTest, StartsWithoutLibcurlOrTls) {
  const std::string libs = LoadedAtStart(QV_CLIENT_EXE);
  ASSERT_NE(libs.find("libc.so"), std::string::npos) << libs;
  for (const char* lib : {"libcurl", "libssl", "libcrypto", "libgnutls", "libkrb5", "libldap",
                          "libssh", "libnghttp", "libp11-kit"}) {
    EXPECT_EQ(libs.find(lib), std::string::npos) << lib << " in\n" << libs;
  }
}

}  // namespace
}  // namespace qv::cmd
