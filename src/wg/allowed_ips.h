// Cryptokey routing: which peer owns a destination address (longest prefix wins), and whether
// a decrypted packet's source belongs to the peer that sent it. One path-compressed binary trie
// per address family; every node holds a prefix with its host bits cleared, its children extend
// it by at least one bit, and only nodes that carry a value or have two children survive.
//
// Not thread-safe: the device builds a table under its configuration lock and publishes
// immutable copies to the packet paths.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "wg/ip.h"

namespace qv::wg {

// An address as two big-endian 64-bit halves, so prefix comparisons are a few word operations.
// IPv4 addresses sit in the top 32 bits.
struct TrieKey {
  uint64_t hi = 0;
  uint64_t lo = 0;

  static TrieKey From(const IpAddr& ip) {
    TrieKey k;
    if (!ip.is_v6) {
      k.hi = uint64_t{ip.bytes[0]} << 56 | uint64_t{ip.bytes[1]} << 48 |
             uint64_t{ip.bytes[2]} << 40 | uint64_t{ip.bytes[3]} << 32;
      return k;
    }
    for (int i = 0; i < 8; ++i) k.hi = k.hi << 8 | ip.bytes[i];
    for (int i = 8; i < 16; ++i) k.lo = k.lo << 8 | ip.bytes[i];
    return k;
  }
  IpAddr ToIp(bool v6) const {
    IpAddr ip;
    ip.is_v6 = v6;
    for (int i = 0; i < 8; ++i) ip.bytes[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    for (int i = 0; i < 8; ++i) ip.bytes[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
    if (!v6) std::fill(ip.bytes + 4, ip.bytes + 16, 0);
    return ip;
  }
  // Bit i, counted from the most significant.
  int Bit(int i) const {
    return static_cast<int>(i < 64 ? (hi >> (63 - i)) & 1 : (lo >> (127 - i)) & 1);
  }
  // Length of the common prefix of a and b (at most 128).
  static int Common(const TrieKey& a, const TrieKey& b) {
    uint64_t x = a.hi ^ b.hi;
    if (x != 0) return std::countl_zero(x);
    return 64 + std::countl_zero(a.lo ^ b.lo);
  }
  TrieKey Masked(int bits) const {
    TrieKey k;
    if (bits >= 64) {
      k.hi = hi;
      k.lo = bits >= 128 ? lo : lo & ~(~uint64_t{0} >> (bits - 64));
    } else {
      k.hi = bits == 0 ? 0 : hi & ~(~uint64_t{0} >> bits);
    }
    return k;
  }
};

// V is a pointer-like value compared with ==; a default-constructed V means "none".
template <typename V>
class AllowedIps {
 public:
  AllowedIps() = default;
  AllowedIps(AllowedIps&&) noexcept = default;
  AllowedIps& operator=(AllowedIps&&) noexcept = default;
  AllowedIps(const AllowedIps& o) : v4_(Clone(o.v4_)), v6_(Clone(o.v6_)) {}
  AllowedIps& operator=(const AllowedIps& o) {
    if (this != &o) {
      v4_ = Clone(o.v4_);
      v6_ = Clone(o.v6_);
    }
    return *this;
  }

  // Gives the prefix to value; a prefix another value held moves to this one.
  void Insert(const IpPrefix& p, V value) {
    Root(p.addr.is_v6) =
        InsertAt(std::move(Root(p.addr.is_v6)), TrieKey::From(p.addr), p.bits, std::move(value));
  }

  // Removes every prefix that value holds.
  void RemoveValue(const V& value) {
    v4_ = RemoveAt(std::move(v4_), value);
    v6_ = RemoveAt(std::move(v6_), value);
  }

  // The value of the longest prefix that contains ip, or V{}.
  const V& Lookup(const IpAddr& ip) const {
    static const V kNone{};
    const V* best = &kNone;
    TrieKey key = TrieKey::From(ip);
    int max_bits = ip.is_v6 ? 128 : 32;
    for (const Node* n = (ip.is_v6 ? v6_ : v4_).get(); n != nullptr;) {
      if (n->bits > 0 && TrieKey::Common(n->key, key) < n->bits) break;
      if (n->has_value) best = &n->value;
      if (n->bits >= max_bits) break;
      n = n->child[key.Bit(n->bits)].get();
    }
    return *best;
  }

  // The prefixes value holds, IPv4 first, each family in address order.
  std::vector<IpPrefix> EntriesFor(const V& value) const {
    std::vector<IpPrefix> out;
    Walk(v4_.get(), false, value, out);
    Walk(v6_.get(), true, value, out);
    return out;
  }

  bool empty() const { return !v4_ && !v6_; }

 private:
  struct Node {
    TrieKey key;
    int bits = 0;
    bool has_value = false;
    V value{};
    std::unique_ptr<Node> child[2];
  };
  using NodePtr = std::unique_ptr<Node>;

  NodePtr& Root(bool v6) { return v6 ? v6_ : v4_; }

  static NodePtr Leaf(const TrieKey& key, int bits, V value) {
    auto n = std::make_unique<Node>();
    n->key = key.Masked(bits);
    n->bits = bits;
    n->has_value = true;
    n->value = std::move(value);
    return n;
  }

  // Iterative descent would need a pointer to the slot being replaced; recursion is bounded by
  // the address width and reads more plainly.
  static NodePtr InsertAt(NodePtr n, const TrieKey& key, int bits, V value) {
    if (!n) return Leaf(key, bits, std::move(value));
    int common = std::min({TrieKey::Common(n->key, key), n->bits, bits});
    if (common == n->bits && n->bits == bits) {
      n->has_value = true;
      n->value = std::move(value);
      return n;
    }
    if (common == n->bits) {  // n is a strict prefix of the new one: descend
      int b = key.Bit(n->bits);
      n->child[b] = InsertAt(std::move(n->child[b]), key, bits, std::move(value));
      return n;
    }
    if (common == bits) {  // the new prefix contains n
      NodePtr leaf = Leaf(key, bits, std::move(value));
      int b = n->key.Bit(bits);
      leaf->child[b] = std::move(n);
      return leaf;
    }
    auto fork = std::make_unique<Node>();
    fork->key = key.Masked(common);
    fork->bits = common;
    int b = n->key.Bit(common);
    fork->child[b] = std::move(n);
    fork->child[1 - b] = Leaf(key, bits, std::move(value));
    return fork;
  }

  static NodePtr RemoveAt(NodePtr n, const V& value) {
    if (!n) return n;
    n->child[0] = RemoveAt(std::move(n->child[0]), value);
    n->child[1] = RemoveAt(std::move(n->child[1]), value);
    if (n->has_value && n->value == value) {
      n->has_value = false;
      n->value = V{};
    }
    if (n->has_value || (n->child[0] && n->child[1])) return n;
    // A valueless node with one child or none adds nothing: splice it out.
    return std::move(n->child[0] ? n->child[0] : n->child[1]);
  }

  static NodePtr Clone(const NodePtr& n) {
    if (!n) return nullptr;
    auto c = std::make_unique<Node>();
    c->key = n->key;
    c->bits = n->bits;
    c->has_value = n->has_value;
    c->value = n->value;
    c->child[0] = Clone(n->child[0]);
    c->child[1] = Clone(n->child[1]);
    return c;
  }

  static void Walk(const Node* n, bool v6, const V& value, std::vector<IpPrefix>& out) {
    if (n == nullptr) return;
    if (n->has_value && n->value == value) out.push_back(IpPrefix{n->key.ToIp(v6), n->bits});
    Walk(n->child[0].get(), v6, value, out);
    Walk(n->child[1].get(), v6, value, out);
  }

  NodePtr v4_;
  NodePtr v6_;
};

}  // namespace qv::wg
