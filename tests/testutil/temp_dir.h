// A fresh, uniquely named folder under the system's temporary folder, removed with everything in it
// when the object goes away.
#pragma once

#include <string>
#include <string_view>

namespace qv::testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder as UTF-8 text, in the platform's own form.
  const std::string& Path() const { return path_; }
  // path() joined with a relative name ("a/b" uses the platform's separator).
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace qv::testutil
