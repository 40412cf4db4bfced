// The configuration text: set in order, its errors, and get.
#include <gtest/gtest.h>

#include <string>

#include "engine_pair.h"
#include "wg/device.h"
#include "wg/testing/memory_bind.h"
#include "wg/testing/memory_tun.h"

namespace qv::wg {
namespace {

using testing::KeyPairHex;

// Each test gets a fresh device over an in-memory tun and one end of a bind pair, plus its own key
// pairs. The tests drive the device through IpcSet, read it back through IpcGet, and look at bind_
// directly to see what port and mark the device gave it. The device starts down; a test that needs
// it running calls Up itself.
class UapiTest : public ::testing::Test {
 protected:
  UapiTest() {
    auto [a, b] = MemoryBind::NewPair();
    bind_ = a;
    other_ = b;
    tun_ = std::make_shared<MemoryTun>();
    dev_ = Device::Create(tun_, bind_, DeviceLogger::Silent());
  }

  std::shared_ptr<MemoryTun> tun_;
  std::shared_ptr<MemoryBind> bind_, other_;
  // Declared after the tun and the binds, so it is destroyed before the fixture lets go of its own
  // references to them.
  std::unique_ptr<Device> dev_;
  KeyPairHex self_, p1_, p2_;
};

TEST_F(UapiTest, GetShowsWhatSetApplied) {
  const std::string psk(64, 'a');
  const std::string upper_psk(64, 'A');  // keys are read in either case, written in lower
  ASSERT_TRUE(dev_->IpcSet("private_key=" + self_.priv_hex + "\nlisten_port=51820\nfwmark=7\n" +
                           "public_key=" + p1_.pub_hex + "\npreshared_key=" + upper_psk +
                           "\nprotocol_version=1\nendpoint=10.0.0.9:51820\n" +
                           "persistent_keepalive_interval=25\nallowed_ip=10.1.0.0/16\n" +
                           "allowed_ip=fd00::/64\nallowed_ip=10.2.0.7/32\n" +
                           "public_key=" + p2_.pub_hex + "\nallowed_ip=0.0.0.0/0\n"));
  // The whole text is compared, so order counts as well as content. Both IPv4 prefixes come out
  // ahead of fd00::/64, although it was set between them. Values p2_ was never given still appear
  // as zeros, such as its preshared key and keepalive, but an endpoint that was never set has no
  // line at all.
  const std::string want = "private_key=" + self_.priv_hex +
                           "\nlisten_port=51820\nfwmark=7\n"
                           "public_key=" +
                           p1_.pub_hex + "\npreshared_key=" + psk +
                           "\nprotocol_version=1\nendpoint=10.0.0.9:51820\n"
                           "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                           "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\n"
                           "allowed_ip=10.1.0.0/16\nallowed_ip=10.2.0.7/32\nallowed_ip=fd00::/64\n"
                           "public_key=" +
                           p2_.pub_hex + "\npreshared_key=" + std::string(64, '0') +
                           "\nprotocol_version=1\n"
                           "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                           "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n"
                           "allowed_ip=0.0.0.0/0\n";
  EXPECT_EQ(dev_->IpcGet(), want);

  // Up reports the port actually bound; the mark reaches the bind.
  ASSERT_TRUE(dev_->Up());
  EXPECT_EQ(bind_->Port(), 51820);
  // The mark was set while the device was still down, so it has to be in the bind once Up has
  // returned.
  EXPECT_EQ(bind_->Mark(), 7u);
  EXPECT_NE(dev_->IpcGet().find("listen_port=51820\n"), std::string::npos);
}

TEST_F(UapiTest, LinesApplyInOrder) {
  const std::string p1 = "public_key=" + p1_.pub_hex + "\n";
  const std::string p2 = "public_key=" + p2_.pub_hex + "\n";
  // A prefix given twice belongs to the later peer; replace_allowed_ips clears what came
  // before it in the same block.
  ASSERT_TRUE(dev_->IpcSet(p1 + "allowed_ip=10.0.0.0/24\nallowed_ip=10.9.0.0/16\n" + p2 +
                           "allowed_ip=10.0.0.0/24\n" + p1 +
                           "replace_allowed_ips=true\nallowed_ip=10.8.0.0/16\n"));
  std::string get = dev_->IpcGet();
  size_t at2 = get.find("public_key=" + p2_.pub_hex);
  EXPECT_NE(get.find("allowed_ip=10.8.0.0/16\n"), std::string::npos);
  EXPECT_EQ(get.find("allowed_ip=10.9.0.0/16\n"), std::string::npos);
  // p1_'s block is printed ahead of p2_'s, so a first mention of the prefix past at2 means it
  // belongs to p2_.
  EXPECT_GT(get.find("allowed_ip=10.0.0.0/24\n"), at2);

  // update_only touches existing peers and creates none; remove takes one away, and of an
  // unknown peer leaves nothing behind, not even the prefixes its block named.
  KeyPairHex p3, p4;
  // Skipping an unknown peer is not an error: the call must succeed, and the lines after
  // update_only or remove in such a block are still accepted.
  ASSERT_TRUE(
      dev_->IpcSet("public_key=" + p3.pub_hex + "\nupdate_only=true\nallowed_ip=1.2.3.4/32\n" + p1 +
                   "update_only=true\npersistent_keepalive_interval=5\n" + p2 + "remove=true\n" +
                   "public_key=" + p4.pub_hex + "\nremove=true\nallowed_ip=5.6.7.8/32\n"));
  get = dev_->IpcGet();
  EXPECT_EQ(get.find(p3.pub_hex), std::string::npos);
  EXPECT_EQ(get.find(p4.pub_hex), std::string::npos);
  EXPECT_EQ(get.find("5.6.7.8"), std::string::npos);
  EXPECT_EQ(get.find(p2_.pub_hex), std::string::npos);
  EXPECT_EQ(get.find("1.2.3.4"), std::string::npos);
  EXPECT_NE(get.find("persistent_keepalive_interval=5\n"), std::string::npos);

  // The device's own key as a peer is ignored; a private key equal to a peer's removes it.
  ASSERT_TRUE(dev_->IpcSet("private_key=" + self_.priv_hex + "\npublic_key=" + self_.pub_hex +
                           "\nallowed_ip=10.7.0.0/16\n"));
  // For the device itself get prints the private key, so its public key could show up here only as
  // a peer.
  EXPECT_EQ(dev_->IpcGet().find(self_.pub_hex), std::string::npos);
  ASSERT_TRUE(dev_->IpcSet("private_key=" + p1_.priv_hex + "\n"));
  // p1_ was the last peer left: p2_ was removed above, and p3 and p4 were never created.
  EXPECT_EQ(dev_->IpcGet().find("public_key="), std::string::npos);

  // An all-zero private key clears it; a blank line ends the text.
  ASSERT_TRUE(dev_->IpcSet("private_key=" + std::string(64, '0') + "\n\nlisten_port=x\n"));
  // The text after the blank line holds a port that would be refused if it were read, so the
  // successful call shows that reading stopped there. With nothing left set, get prints no line,
  // not even a default.
  EXPECT_EQ(dev_->IpcGet(), "");
}

TEST_F(UapiTest, ErrorsNameTheLineAndKeyAndKeepEarlierLines) {
  const std::string pk = "public_key=" + p1_.pub_hex + "\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"listen_port=65536\n", "line 1: listen_port: invalid value \"65536\""},
      {"listen_port=-1\n", "line 1: listen_port: invalid value \"-1\""},
      {"listen_port=01\n", "line 1: listen_port: invalid value \"01\""},
      {"listen_port=+1\n", "line 1: listen_port: invalid value \"+1\""},
      {"fwmark=4294967296\n", "line 1: fwmark: invalid value \"4294967296\""},
      {"fwmark=x\n", "line 1: fwmark: invalid value \"x\""},
      {"private_key=abc\n", "line 1: private_key: not 64 hexadecimal digits"},
      {"private_key=" + std::string(63, 'a') + "g\n",
       "line 1: private_key: not 64 hexadecimal digits"},
      {"replace_peers=false\n", "line 1: replace_peers: invalid value \"false\""},
      {"bogus=1\n", "line 1: bogus: unknown device key"},
      {"no equals sign\n", "line 1: not of the form key=value"},
      {"public_key=zz\n", "line 1: public_key: invalid value \"zz\""},
      {pk + "listen_port=1\n", "line 2: listen_port: unknown peer key"},
      {pk + "endpoint=\n", "line 2: endpoint: bad endpoint \"\""},
      {pk + "allowed_ip=10.0.0.0/33\n", "line 2: allowed_ip: invalid value \"10.0.0.0/33\""},
      {pk + "allowed_ip=10.0.0.0\n", "line 2: allowed_ip: invalid value \"10.0.0.0\""},
      {pk + "persistent_keepalive_interval=70000\n",
       "line 2: persistent_keepalive_interval: invalid value \"70000\""},
      {pk + "protocol_version=2\n", "line 2: protocol_version: invalid value \"2\""},
      {pk + "preshared_key=12\n", "line 2: preshared_key: not 64 hexadecimal digits"},
      {pk + "remove=yes\n", "line 2: remove: invalid value \"yes\""},
      {pk + "update_only=1\n", "line 2: update_only: invalid value \"1\""},
      {pk + "replace_allowed_ips=0\n", "line 2: replace_allowed_ips: invalid value \"0\""},
  };
  // The cases share one device, so a peer left behind by one of them would also show up in those
  // that follow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = dev_->IpcSet(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    // A failed block leaves no half-made peer.
    EXPECT_EQ(dev_->IpcGet().find("public_key="), std::string::npos);
  }
  // A secret never appears in an error.
  const std::string secret = std::string(63, '1') + "x";
  auto r = dev_->IpcSet("private_key=" + secret + "\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find(secret), std::string::npos);

  // Lines before the error stay applied; the bad one and those after do not.
  r = dev_->IpcSet("listen_port=1234\n" + pk + "allowed_ip=10.0.0.0/8\n" +
                   "public_key=" + p2_.pub_hex + "\nallowed_ip=bad\nlisten_port=9\n");
  ASSERT_FALSE(r);
  std::string get = dev_->IpcGet();
  EXPECT_NE(get.find("listen_port=1234\n"), std::string::npos);
  EXPECT_NE(get.find(p1_.pub_hex), std::string::npos);
  EXPECT_EQ(get.find(p2_.pub_hex), std::string::npos);
}

// The bind's own endpoint error comes back wrapped, still recognisable.
TEST_F(UapiTest, EndpointErrorWrapsTheBindsError) {
  const Error refusal = Error::Sentinel("refused");
  // Only Open and ParseEndpoint fail; the other calls succeed, so a failure the device reports can
  // be traced to one of those two.
  class Refuser final : public Bind {
   public:
    explicit Refuser(Error e) : e_(std::move(e)) {}
    Result<OpenResult> Open(uint16_t) override { return Fail("no"); }
    Result<void> Close() override { return Ok(); }
    Result<void> SetMark(uint32_t) override { return Ok(); }
    Result<void> Send(std::span<const std::span<const uint8_t>>, const EndpointPtr&) override {
      return Ok();
    }
    Result<EndpointPtr> ParseEndpoint(std::string_view) override { return Fail(e_); }
    size_t BatchSize() const override { return 1; }

   private:
    Error e_;
  };
  auto dev = Device::Create(std::make_shared<MemoryTun>(), std::make_shared<Refuser>(refusal),
                            DeviceLogger::Silent());
  // The device leaves the endpoint's syntax to the bind: what this one refuses comes back as the
  // error of the line.
  auto r = dev->IpcSet("public_key=" + p1_.pub_hex + "\nendpoint=peer:00\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "line 2: endpoint: refused");
  // Refuser holds a copy of refusal, so Is has to recognise a copy, and through the line and key
  // that were put in front of it.
  EXPECT_TRUE(Is(r.error(), refusal));
  // A bind that cannot open makes Up fail with its error inside.
  auto up = dev->Up();
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().Text(), "open bind: no");
  // A failed Up must leave the device down, not half started.
  EXPECT_FALSE(dev->IsUp());
}

TEST_F(UapiTest, ListenPortChangeWhileUpRebinds) {
  ASSERT_TRUE(dev_->Up());
  uint16_t first = bind_->Port();
  // No listen_port was set, so the port is the bind's choice; it must be a real one, not 0.
  EXPECT_NE(first, 0);
  ASSERT_TRUE(dev_->IpcSet("listen_port=40000\n"));
  // There is no second Up: IpcSet itself has to move the running device to the new port and leave
  // the bind open before it returns.
  EXPECT_EQ(bind_->Port(), 40000);
  EXPECT_TRUE(bind_->IsOpen());
  EXPECT_NE(dev_->IpcGet().find("listen_port=40000\n"), std::string::npos);
}

}  // namespace
}  // namespace qv::wg
