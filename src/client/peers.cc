#include "client/peers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "base/encoding.h"
#include "frame/frame.h"

namespace qv::client {

namespace {

// Standard padded Base64 of exactly 32 bytes -> 64 lower-case hex digits.
bool KeyHex(std::string_view b64, std::string& hex) {
  std::array<uint8_t, 32> raw{};
  if (!Base64DecodeInto(b64, raw)) return false;
  hex = HexEncode(raw);
  return true;
}

}  // namespace

Result<std::string> IpcPeer(std::string_view key_hex, const records::Peer& p) {
  if (auto id = frame::ParseId(p.node_id); !id) return Fail(id.error());
  // The address goes into a line-based text unchecked, so that the engine judges it; a line
  // break in it would let the coordinator's text add lines of its own (a wider allowed_ip).
  if (std::any_of(p.address.begin(), p.address.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Fail("invalid address " + Quote(p.address));
  }
  std::string out;
  out.reserve(200);
  out.append("public_key=").append(key_hex).append("\n");
  out.append("endpoint=peer:").append(p.node_id).append("\n");
  out.append("replace_allowed_ips=true\n");
  out.append("allowed_ip=").append(p.address).append("/32\n");
  out.append("persistent_keepalive_interval=25\n");
  return out;
}

Result<void> ApplyPeers(PeerConfigurer& engine, AppliedSet& known,
                        const std::vector<records::Peer>& peers) {
  // The wanted peers by key; a later record with the same key replaces an earlier one.
  std::unordered_map<std::string, const records::Peer*> wanted;
  wanted.reserve(peers.size());
  std::string hex;
  for (const auto& p : peers) {
    if (!KeyHex(p.public_key, hex)) return Fail("peer " + p.hostname + " has a bad public key");
    wanted.insert_or_assign(hex, &p);
  }

  // The new applied set is known with these differences; they are applied only once the engine
  // has accepted the text, and an unchanged map costs no copy of the set.
  std::string text;
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, AppliedPeer>> set;

  for (const auto& [key, old] : known) {
    auto it = wanted.find(key);
    if (it == wanted.end()) {
      removed.push_back(key);
      text.append("public_key=").append(key).append("\nremove=true\n");
      continue;
    }
    const records::Peer& p = *it->second;
    if (old.id == p.node_id && old.addr == p.address) continue;
    auto block = IpcPeer(key, p);
    if (!block) return Fail(block.error());
    text += *block;
    set.emplace_back(key, AppliedPeer{p.node_id, p.address});
  }
  for (const auto& [key, p] : wanted) {
    if (known.contains(key)) continue;
    auto block = IpcPeer(key, *p);
    if (!block) return Fail(block.error());
    text += *block;
    set.emplace_back(key, AppliedPeer{p->node_id, p->address});
  }

  if (text.empty()) return Ok();
  if (auto r = engine.IpcSet(text); !r) return Wrap("update peers", r.error());
  for (const auto& key : removed) known.erase(key);
  for (auto& [key, ap] : set) known.insert_or_assign(std::move(key), std::move(ap));
  return Ok();
}

}  // namespace qv::client
