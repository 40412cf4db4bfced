#include "client/control_file.h"

#include <filesystem>
#include <utility>

#include "base/files.h"
#include "base/process.h"

namespace qv::client {

void BindJson(JsonFields& f, ControlFile& c) {
  f.Int("pid", &c.pid).String("url", &c.url).String("secret", &c.secret);
}

std::string ControlPath(const std::string& config_path) {
  // Paths are UTF-8 on every platform; u8 forms keep them so on Windows too.
  std::filesystem::path p(std::u8string(config_path.begin(), config_path.end()));
  std::u8string out = (p.parent_path() / u8"control.json").u8string();
  return std::string(out.begin(), out.end());
}

Result<void> WriteControl(const std::string& config_path, const std::string& url,
                          const std::string& secret) {
  JsonWriter w;
  w.BeginObject()
      .Key("pid")
      .Int(CurrentProcessId())
      .Key("url")
      .String(url)
      .Key("secret")
      .String(secret)
      .End();
  std::string text = std::move(w).Take();
  text.push_back('\n');
  return WriteFileOwnerOnly(ControlPath(config_path), text);
}

Result<ControlFile> ReadControl(const std::string& config_path) {
  // A URL and secret that someone else could have written would send status and down to them.
  auto text = ReadOwnerOnlyFile(ControlPath(config_path));
  if (!text) return Fail(text.error());
  ControlFile c;
  if (auto r = DecodeJson(*text, c); !r) return Fail(r.error());
  return c;
}

void RemoveControl(const std::string& config_path) { RemoveFileQuietly(ControlPath(config_path)); }

Result<ControlUrl> ReadControlUrl(const std::string& config_path) {
  auto c = ReadControl(config_path);
  if (!c) return Fail(c.error());
  if (c->url.empty()) return Fail("empty control url");
  return ControlUrl{c->url, c->secret, c->pid};
}

void ForgetControl(const std::string& config_path) { RemoveControl(config_path); }

}  // namespace qv::client
