/*
 * Answers path questions from maps a test fills, and records the calls that matter to call order.
 * Both maps are keyed by the text FormatId gives for a node id, so a test must use that form. The
 * trace shortens it to one character, so test ids should differ in their first.
 */
#include "client/testing/fake_path_bind.h"

namespace qv::client {

void FakePathBind::SetCandidates(const frame::NodeId& node_id,
                                 const std::vector<Ipv4AddrPort>& candidates) {
  std::string e = "candidates " + frame::FormatId(node_id).substr(0, 1);
  for (const auto& a : candidates) e += " " + a.ToString();
  Record(std::move(e));
}

PeerRoute FakePathBind::Path(const frame::NodeId& node_id) {
  const std::string id = frame::FormatId(node_id);
  Record("path " + id.substr(0, 1));
  if (auto it = direct.find(id); it != direct.end()) {
    return {PathKind::kDirect, Ipv4AddrPort::Parse(it->second)};
  }
  // A peer missing from direct gets the default route, which stands for a relayed one.
  return {};
}

std::optional<Clock::Duration> FakePathBind::DirectAge(const frame::NodeId& node_id) {
  if (auto it = direct_age.find(frame::FormatId(node_id)); it != direct_age.end()) {
    return it->second;
  }
  return std::nullopt;
}

void FakePathBind::Forget(const frame::NodeId& node_id) {
  Record("forget " + frame::FormatId(node_id).substr(0, 1));
}

}  // namespace qv::client
