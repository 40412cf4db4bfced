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

Result<FileConfig> LoadConfig(const std::string& path) {
  // The file holds the private key: one that someone else could have written is not used.
  auto text = ReadOwnerOnlyFile(path);
  if (!text) {
    if (text.error().Is(ErrNotExist())) return FileConfig{};
    return Fail(text.error());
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
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    if (auto r = MakeDirAll(dir.string()); !r) return r;
  }
  return ReplaceFileAtomic(path, EncodeConfig(c));
}

}  // namespace qv::client
