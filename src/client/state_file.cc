#include "client/state_file.h"

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"

namespace qv::client {

void BindJson(JsonFields& f, FileConfig& c) {
  f.String("server", &c.server_url)
      .String("authKey", &c.auth_key)
      .String("hostname", &c.hostname)
      .String("privateKey", &c.private_key)
      .String("nodeId", &c.node_id)
      .String("token", &c.token)
      .String("address", &c.address)
      .String("cidr", &c.cidr);
}

std::string DefaultConfigPath() {
  const char* pd = std::getenv("ProgramData");
  if (pd == nullptr || *pd == '\0') return "client.json";
  std::filesystem::path p = std::filesystem::path(pd) / "QuorVane" / "client.json";
  std::string out = p.lexically_normal().string();
  return out;
}

namespace {

// UTF-8 on every platform; the u8 forms keep it so on Windows too.
std::filesystem::path PathOf(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string TextOf(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The state file as it is used: a relative path (the default "client.json" above all) names a
// file in the working folder, which is wherever the client happened to be started. Made
// absolute, that folder is checked like any state folder instead of being taken on trust.
Result<std::string> UsedPath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(PathOf(path), ec);
  if (ec) return Fail("state file " + path + ": " + ec.message());
  return TextOf(abs.lexically_normal());
}

// A refused folder that the user never named: say what to do about it.
Error Refused(const std::string& path, const Error& e) {
  if (!PathOf(path).is_relative() || !e.Is(ErrNotOwnerOnly())) return e;
  return Error::Wrap("state file " + path +
                         " is in the working folder, which is not ours alone; give --config a "
                         "path in a folder of the user running the client",
                     e);
}

}  // namespace

Result<FileConfig> LoadConfig(const std::string& path, std::string* repaired) {
  auto used = UsedPath(path);
  if (!used) return Fail(used.error());
  // The file holds the private key: one that someone else could have written is not used.
  auto text = ReadOwnerOnlyFileWithRepairs(*used, repaired);
  if (!text) {
    if (text.error().Is(ErrNotExist())) return FileConfig{};
    return Fail(Refused(path, text.error()));
  }
  FileConfig c;
  if (auto r = DecodeJson(*text, c); !r) return Fail(r.error());
  return c;
}

std::string EncodeConfig(const FileConfig& c) {
  JsonWriter w(JsonWriter::Style::kIndented);
  w.BeginObject();
  w.Key("server").String(c.server_url);
  w.Key("authKey").String(c.auth_key);
  w.Key("hostname").String(c.hostname);
  w.Key("privateKey").String(c.private_key);
  if (!c.node_id.empty()) w.Key("nodeId").String(c.node_id);
  if (!c.token.empty()) w.Key("token").String(c.token);
  if (!c.address.empty()) w.Key("address").String(c.address);
  if (!c.cidr.empty()) w.Key("cidr").String(c.cidr);
  w.End();
  std::string out = std::move(w).Take();
  out.push_back('\n');
  return out;
}

Result<void> SaveConfig(const std::string& path, const FileConfig& c) {
  auto used = UsedPath(path);
  if (!used) return Fail(used.error());
  const std::string dir = TextOf(PathOf(*used).parent_path());
  if (auto r = MakeDirAll(dir); !r) return Fail(Refused(path, r.error()));
  return ReplaceFileAtomic(*used, EncodeConfig(c));
}

}  // namespace qv::client
