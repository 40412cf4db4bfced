#include "client/testing/fake_path_bind.h"

namespace qv::client {

void FakePathBind::SetCandidates(const std::string& node_id,
                                 const std::vector<Ipv4AddrPort>& candidates) {
  std::string e = "candidates " + node_id.substr(0, 1);
  for (const auto& a : candidates) e += " " + a.ToString();
  Record(std::move(e));
}

std::pair<std::string, std::string> FakePathBind::Path(const std::string& node_id) {
  Record("path " + node_id.substr(0, 1));
  if (auto it = direct.find(node_id); it != direct.end()) return {"direct", it->second};
  return {"relay", ""};
}

}  // namespace qv::client
