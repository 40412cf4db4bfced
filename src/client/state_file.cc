#include "client/state_file.h"

#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "base/json.h"

namespace qv::client {

void BindJson(JsonFields& f, fileConfig& c) {
  f.String("server", &c.ServerURL)
      .String("authKey", &c.AuthKey)
      .String("hostname", &c.Hostname)
      .String("privateKey", &c.PrivateKey)
      .String("nodeId", &c.NodeID)
      .String("token", &c.Token)
      .String("address", &c.Address)
      .String("cidr", &c.CIDR);
}

std::string DefaultConfigPath() {
  const char* pd = std::getenv("ProgramData");
  if (pd == nullptr || *pd == '\0') return "client.json";
  std::filesystem::path p = std::filesystem::path(pd) / "QuorVane" / "client.json";
  std::string out = p.lexically_normal().string();
  return out;
}

Result<fileConfig> loadConfig(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) {
    if (text.error().Is(ErrNotExist())) return fileConfig{};
    return Fail(text.error());
  }
  fileConfig c;
  if (auto r = DecodeJson(*text, c); !r) return Fail(r.error());
  return c;
}

std::string encodeConfig(const fileConfig& c) {
  JsonWriter w(JsonWriter::Style::kIndented);
  w.BeginObject();
  w.Key("server").String(c.ServerURL);
  w.Key("authKey").String(c.AuthKey);
  w.Key("hostname").String(c.Hostname);
  w.Key("privateKey").String(c.PrivateKey);
  if (!c.NodeID.empty()) w.Key("nodeId").String(c.NodeID);
  if (!c.Token.empty()) w.Key("token").String(c.Token);
  if (!c.Address.empty()) w.Key("address").String(c.Address);
  if (!c.CIDR.empty()) w.Key("cidr").String(c.CIDR);
  w.End();
  std::string out = std::move(w).Take();
  out.push_back('\n');
  return out;
}

Result<void> saveConfig(const std::string& path, const fileConfig& c) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    if (auto r = MakeDirAll(dir.string()); !r) return r;
  }
  return ReplaceFileAtomic(path, encodeConfig(c));
}

}  // namespace qv::client
