#include "wg/allowed_ips.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace qv::wg {
namespace {

IpPrefix P(const char* s) {
  auto p = IpPrefix::Parse(s);
  EXPECT_TRUE(p) << s;
  return p.value_or(IpPrefix{});
}

IpAddr A(const char* s) {
  auto a = ParseIpAddr(s);
  EXPECT_TRUE(a) << s;
  return a.value_or(IpAddr{});
}

std::vector<std::string> Texts(const std::vector<IpPrefix>& ps) {
  std::vector<std::string> out;
  out.reserve(ps.size());
  for (const auto& p : ps) out.push_back(p.ToString());
  return out;
}

TEST(AllowedIpsTest, LongestPrefixWins) {
  AllowedIps<int> t;
  t.Insert(P("10.0.0.0/8"), 1);
  t.Insert(P("10.1.0.0/16"), 2);
  t.Insert(P("10.1.1.0/24"), 3);
  t.Insert(P("10.1.1.7/32"), 4);
  t.Insert(P("0.0.0.0/0"), 5);
  t.Insert(P("192.168.0.0/16"), 6);
  t.Insert(P("fd00::/8"), 7);
  t.Insert(P("fd00:1::/32"), 8);
  t.Insert(P("::/0"), 9);
  t.Insert(P("fd00:1::1/128"), 10);
  struct Case {
    const char* ip;
    int want;
  };
  const Case cases[] = {
      {"10.2.3.4", 1},        {"10.1.2.3", 2},    {"10.1.1.8", 3},    {"10.1.1.7", 4},
      {"11.0.0.1", 5},        {"192.168.9.9", 6}, {"192.169.0.1", 5}, {"fd12::1", 7},
      {"fd00:1::2", 8},       {"fd00:1::1", 10},  {"2001:db8::1", 9}, {"0.0.0.0", 5},
      {"255.255.255.255", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(t.Lookup(A(c.ip)), c.want);
  }
  // IPv4 and IPv6 are separate tables: ::/0 says nothing about 10.x.
  AllowedIps<int> v6only;
  v6only.Insert(P("::/0"), 1);
  EXPECT_EQ(v6only.Lookup(A("10.0.0.1")), 0);
  EXPECT_EQ(v6only.Lookup(A("::ffff:10.0.0.1")), 1);
}

TEST(AllowedIpsTest, ReinsertMovesAndRemoveValueKeepsOthers) {
  AllowedIps<int> t;
  t.Insert(P("10.0.0.0/24"), 1);
  t.Insert(P("10.0.0.0/25"), 1);
  t.Insert(P("10.0.0.128/25"), 2);
  t.Insert(P("fd00::/64"), 1);
  EXPECT_EQ(Texts(t.EntriesFor(1)),
            (std::vector<std::string>{"10.0.0.0/24", "10.0.0.0/25", "fd00::/64"}));
  t.Insert(P("10.0.0.0/24"), 2);  // the same prefix changes hands
  EXPECT_EQ(Texts(t.EntriesFor(2)), (std::vector<std::string>{"10.0.0.0/24", "10.0.0.128/25"}));
  EXPECT_EQ(t.Lookup(A("10.0.0.5")), 1);
  t.RemoveValue(1);
  EXPECT_TRUE(t.EntriesFor(1).empty());
  EXPECT_EQ(t.Lookup(A("10.0.0.5")), 2);  // falls back to the /24
  EXPECT_EQ(t.Lookup(A("fd00::1")), 0);
  t.RemoveValue(2);
  EXPECT_TRUE(t.empty());
}

// Compares the trie with a linear scan over random prefixes, with inserts and removals mixed.
TEST(AllowedIpsTest, AgreesWithLinearScan) {
  std::mt19937 rng(7);
  struct Entry {
    IpPrefix p;
    int v;
  };
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "v6" : "v4");
    AllowedIps<int> t;
    std::vector<Entry> ref;
    auto random_addr = [&] {
      IpAddr a;
      a.is_v6 = v6;
      // A narrow alphabet so prefixes overlap often.
      for (int i = 0; i < (v6 ? 16 : 4); ++i) a.bytes[i] = static_cast<uint8_t>(rng() % 4 * 64);
      a.bytes[v6 ? 15 : 3] ^= static_cast<uint8_t>(rng() % 8);
      return a;
    };
    for (int step = 0; step < 3000; ++step) {
      if (rng() % 10 == 0) {
        int v = static_cast<int>(rng() % 20) + 1;
        t.RemoveValue(v);
        std::erase_if(ref, [v](const Entry& e) { return e.v == v; });
        continue;
      }
      IpAddr a = random_addr();
      int bits = static_cast<int>(rng() % ((v6 ? 128 : 32) + 1));
      auto p = IpPrefix::Parse(FormatIpAddr(a) + "/" + std::to_string(bits));
      ASSERT_TRUE(p);
      int v = static_cast<int>(rng() % 20) + 1;
      t.Insert(*p, v);
      std::erase_if(ref, [&](const Entry& e) { return e.p == *p; });
      ref.push_back({*p, v});

      IpAddr q = random_addr();
      int want = 0, want_bits = -1;
      for (const auto& e : ref) {
        auto m = IpPrefix::Parse(FormatIpAddr(q) + "/" + std::to_string(e.p.bits));
        if (m && *m == e.p && e.p.bits > want_bits) {
          want = e.v;
          want_bits = e.p.bits;
        }
      }
      ASSERT_EQ(t.Lookup(q), want) << "step " << step << " addr " << FormatIpAddr(q);
    }
    AllowedIps<int> copy = t;  // a copy answers the same and owns its own nodes
    t.RemoveValue(3);
    size_t held = 0;
    for (int v = 1; v <= 20; ++v) held += copy.EntriesFor(v).size();
    EXPECT_EQ(held, ref.size());
  }
}

}  // namespace
}  // namespace qv::wg
