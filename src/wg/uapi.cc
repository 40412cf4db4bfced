// The configuration text: the set and get operations of the cross-platform userspace interface. Set
// takes key=value lines, device keys first and then one block per peer opened by public_key; every
// line applies before the next is read. Get writes the same keys back.
//
// A peer block that creates a peer builds it aside and adds it when the block ends, so
// update_only can still cancel it and an error inside the block leaves no half-made peer
// behind. Blocks for existing peers change them line by line.
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/encoding.h"
#include "base/strings.h"
#include "wg/device.h"
#include "wg/peer.h"

namespace qv::wg {

namespace {

// A number in the configuration text: decimal digits without leading zeros.
template <typename T>
bool ParseUint(std::string_view s, T& out) {
  if (s.size() > 1 && s[0] == '0') return false;
  auto v = ParseDecimal<T>(s);
  if (!v) return false;
  out = *v;
  return true;
}

// A key of 64 hexadecimal digits. The error never repeats the text: it may be a secret.
Result<void> ParseKey(std::string_view text, std::span<uint8_t, kKeyLen> out) {
  if (text.size() != 2 * kKeyLen) return Fail("not 64 hexadecimal digits");
  auto r = HexDecodeInto(text, out);
  if (!r) return Fail("not 64 hexadecimal digits");
  return Ok();
}

}  // namespace

Result<void> Device::IpcSet(std::string_view text) {
  MutexLock lock(config_mu_);
  if (closed_) return Fail("device closed");
  auto r = IpcSetLocked(text);
  PublishRoutingLocked();
  SendPendingKeepalivesLocked();
  return r;
}

Result<void> Device::IpcSetLocked(std::string_view text) {
  // The peer block being read.
  struct Block {
    std::shared_ptr<Peer> peer;  // null: the block is ignored (own key, or update_only miss)
    bool created = false;        // peer is new and not yet added
    bool update_only = false;
    bool remove = false;
  };
  Block block;
  bool in_peers = false;

  // Forgets a peer the block was creating, with the prefixes it was given.
  auto discard_block = [&]() REQUIRES(config_mu_) {
    if (block.peer && block.created) allowed_ips_.RemoveValue(block.peer.get());
    block = Block{};
  };
  auto end_block = [&]() REQUIRES(config_mu_) {
    if (block.peer && block.remove) {
      if (!block.created) RemovePeerLocked(block.peer);
      discard_block();
      return;
    }
    if (block.peer && block.created) AddPeerLocked(block.peer);
    block = Block{};
  };
  auto fail = [&](size_t line_no, std::string_view key,
                  const std::string& what) REQUIRES(config_mu_) {
    discard_block();
    return Fail("line " + std::to_string(line_no) + ": " + std::string(key) + ": " + what);
  };
  // The cause stays recognisable (a Bind's endpoint error, say).
  auto fail_with = [&](size_t line_no, std::string_view key,
                       const Error& cause) REQUIRES(config_mu_) {
    discard_block();
    return Wrap("line " + std::to_string(line_no) + ": " + std::string(key), cause);
  };
  auto bad_value = [&](size_t line_no, std::string_view key, std::string_view value) REQUIRES(
                       config_mu_) { return fail(line_no, key, "invalid value " + Quote(value)); };

  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    ++line_no;
    if (line.empty()) break;  // a blank line ends the operation
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      // The line may hold a key; it is not repeated.
      discard_block();
      return Fail("line " + std::to_string(line_no) + ": not of the form key=value");
    }
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);

    if (key == "public_key") {
      end_block();
      in_peers = true;
      PublicKey pk;
      if (!ParseKey(value, pk)) return bad_value(line_no, key, value);
      auto id = GetIdentity();
      if (id->set && ConstantTimeEqual(pk, id->id.public_key)) {
        Debugf("Ignoring peer with the device's own public key");
        continue;  // block.peer stays null: the rest of the block is read and ignored
      }
      block.peer = LookupPeerLocked(pk);
      if (!block.peer) {
        block.peer = std::make_shared<Peer>(static_cast<PeerHost&>(*this), pk, next_peer_seq_++);
        block.created = true;
      }
      continue;
    }

    if (!in_peers) {
      if (key == "private_key") {
        Key32 k;
        if (auto r = ParseKey(value, k.Span()); !r) return fail(line_no, key, r.error().Text());
        if (auto r = SetPrivateKeyLocked(k); !r) return fail(line_no, key, r.error().Text());
      } else if (key == "listen_port") {
        uint16_t port = 0;
        if (!ParseUint(value, port)) return bad_value(line_no, key, value);
        if (auto r = SetListenPortLocked(port); !r) {
          return fail_with(line_no, key, r.error());
        }
      } else if (key == "fwmark") {
        uint32_t mark = 0;
        if (!ParseUint(value, mark)) return bad_value(line_no, key, value);
        fwmark_ = mark;
        if (IsUp() && mark != 0) {
          if (auto r = bind_->SetMark(mark); !r) {
            return fail_with(line_no, key, r.error());
          }
        }
      } else if (key == "replace_peers") {
        if (value != "true") return bad_value(line_no, key, value);
        RemoveAllPeersLocked();
      } else {
        return fail(line_no, key, "unknown device key");
      }
      continue;
    }

    // Peer keys.
    Peer* p = block.peer.get();
    if (key == "update_only") {
      if (value != "true") return bad_value(line_no, key, value);
      if (block.created) discard_block();  // only existing peers are touched
      block.update_only = true;
    } else if (key == "remove") {
      if (value != "true") return bad_value(line_no, key, value);
      block.remove = true;
    } else if (key == "preshared_key") {
      Key32 k;
      if (auto r = ParseKey(value, k.Span()); !r) return fail(line_no, key, r.error().Text());
      if (p) p->SetPresharedKey(k);
    } else if (key == "endpoint") {
      auto ep = bind_->ParseEndpoint(value);
      if (!ep) return fail_with(line_no, key, ep.error());
      if (p) p->SetEndpoint(*ep);
    } else if (key == "persistent_keepalive_interval") {
      uint16_t secs = 0;
      if (!ParseUint(value, secs)) return bad_value(line_no, key, value);
      if (p) {
        uint16_t old = p->SetPersistentKeepalive(secs);
        // Turning it on for a running peer sends one at once, so the path opens now.
        if (old == 0 && secs != 0 && !block.created && IsUp() && p->Running()) {
          p->SendKeepalive();
        }
      }
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return bad_value(line_no, key, value);
      if (p && !block.created) allowed_ips_.RemoveValue(p);
    } else if (key == "allowed_ip") {
      auto prefix = IpPrefix::Parse(value);
      if (!prefix) return bad_value(line_no, key, value);
      // A new peer's prefixes go in now as well: it owns them once the block ends, and an
      // error before then removes them again.
      if (p) allowed_ips_.Insert(*prefix, p);
    } else if (key == "protocol_version") {
      if (value != "1") return bad_value(line_no, key, value);
    } else {
      return fail(line_no, key, "unknown peer key");
    }
  }
  end_block();
  return Ok();
}

}  // namespace qv::wg
