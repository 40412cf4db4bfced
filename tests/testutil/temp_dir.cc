#include "testutil/temp_dir.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/encoding.h"
#include "base/rand.h"

namespace qv::testutil {

namespace {

std::string ToUtf8(const std::filesystem::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

std::filesystem::path FromUtf8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

}  // namespace

TempDir::TempDir() {
  std::array<uint8_t, 8> id{};
  if (!RandomFill(id)) std::abort();
  auto dir = std::filesystem::temp_directory_path() / ("qv-test-" + HexEncode(id));
  std::filesystem::create_directory(dir);
  path_ = ToUtf8(dir.make_preferred());
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(FromUtf8(path_), ec);
}

std::string TempDir::Join(std::string_view name) const {
  return ToUtf8((FromUtf8(path_) / FromUtf8(name)).make_preferred());
}

}  // namespace qv::testutil
