#include "wg/noise.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace qv::wg {
namespace {

using std::chrono::seconds;

StaticIdentity NewIdentity() { return *StaticIdentity::FromPrivateKey(GeneratePrivateKey()); }

// One side of a pair of peers: its identity, and its handshake with the other side.
struct Side {
  StaticIdentity id = NewIdentity();
  std::unique_ptr<Handshake> hs;
  std::map<PublicKey, Handshake*> peers;  // what the device's peer table would answer

  HandshakeLookup Lookup() {
    return [this](const PublicKey& k) -> Handshake* {
      auto it = peers.find(k);
      return it == peers.end() ? nullptr : it->second;
    };
  }
};

class NoiseTest : public ::testing::Test {
 protected:
  NoiseTest() {
    a_.hs = std::make_unique<Handshake>(b_.id.public_key);
    b_.hs = std::make_unique<Handshake>(a_.id.public_key);
    a_.peers[b_.id.public_key] = a_.hs.get();
    b_.peers[a_.id.public_key] = b_.hs.get();
  }

  Tai64n Time(int s) {
    return Tai64n::FromTime(std::chrono::system_clock::time_point(seconds(1700000000 + s)));
  }

  // Every message crosses the "wire": its bytes are parsed as a receiver would.
  static MessageInitiation Wire(const MessageInitiation& m) { return *ParseInitiation(AsBytes(m)); }
  static MessageResponse Wire(const MessageResponse& m) { return *ParseResponse(AsBytes(m)); }

  // a initiates, b responds; returns both sides' keypairs (nullptr where a step failed).
  std::pair<std::unique_ptr<Keypair>, std::unique_ptr<Keypair>> Complete(int ts = 1) {
    auto init = a_.hs->CreateInitiation(a_.id, 11, Time(ts));
    if (!init) return {};
    if (ConsumeInitiation(Wire(*init), b_.id, b_.Lookup()) != b_.hs.get()) return {};
    auto resp = b_.hs->CreateResponse(22);
    if (!resp || !a_.hs->ConsumeResponse(Wire(*resp), a_.id)) return {};
    return {a_.hs->BeginSession(now_), b_.hs->BeginSession(now_)};
  }

  // True when what `from` seals, `to` opens (and only with the right counter).
  static bool Talks(Keypair& from, Keypair& to) {
    std::vector<uint8_t> msg(100, 0xab), sealed(msg.size() + kTagLen), back(msg.size());
    return from.Sending().Seal(5, msg, sealed) && to.Receiving().Open(5, sealed, back) &&
           back == msg && !to.Receiving().Open(6, sealed, back);
  }

  Side a_, b_;
  Clock::TimePoint now_ = FakeClock().Now();
};

TEST_F(NoiseTest, HandshakeWithAndWithoutPresharedKey) {
  for (bool with_psk : {false, true}) {
    SCOPED_TRACE(with_psk ? "psk" : "no psk");
    if (with_psk) {
      Key32 psk = GeneratePrivateKey();
      a_.hs->SetPresharedKey(psk);
      b_.hs->SetPresharedKey(psk);
    }
    auto init = a_.hs->CreateInitiation(a_.id, 11, Time(with_psk ? 2 : 1));
    ASSERT_TRUE(init);
    EXPECT_EQ(init->type, 1u);
    EXPECT_EQ(init->sender, 11u);
    EXPECT_EQ(a_.hs->State(), HandshakeState::kCreatedInitiation);
    EXPECT_EQ(a_.hs->LocalIndex(), 11u);

    ASSERT_EQ(ConsumeInitiation(Wire(*init), b_.id, b_.Lookup()), b_.hs.get());
    EXPECT_EQ(b_.hs->State(), HandshakeState::kConsumedInitiation);

    auto resp = b_.hs->CreateResponse(22);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->type, 2u);
    EXPECT_EQ(resp->sender, 22u);
    EXPECT_EQ(resp->receiver, 11u);
    EXPECT_EQ(b_.hs->State(), HandshakeState::kCreatedResponse);

    ASSERT_TRUE(a_.hs->ConsumeResponse(Wire(*resp), a_.id));
    EXPECT_EQ(a_.hs->State(), HandshakeState::kConsumedResponse);

    auto ka = a_.hs->BeginSession(now_);
    auto kb = b_.hs->BeginSession(now_);
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(a_.hs->State(), HandshakeState::kZeroed);
    EXPECT_EQ(b_.hs->State(), HandshakeState::kZeroed);
    EXPECT_TRUE(ka->is_initiator);
    EXPECT_FALSE(kb->is_initiator);
    EXPECT_EQ(ka->local_index, 11u);
    EXPECT_EQ(ka->remote_index, 22u);
    EXPECT_EQ(kb->local_index, 22u);
    EXPECT_EQ(kb->remote_index, 11u);
    EXPECT_EQ(ka->created, now_);

    // Each side's sending key is the other's receiving key, and the two directions differ.
    EXPECT_TRUE(Talks(*ka, *kb));
    EXPECT_TRUE(Talks(*kb, *ka));
    EXPECT_FALSE(Talks(*ka, *ka));
    EXPECT_FALSE(Talks(*kb, *kb));
    // A session is begun once.
    EXPECT_EQ(a_.hs->BeginSession(now_), nullptr);
  }
}

TEST_F(NoiseTest, EachHandshakeGivesNewKeys) {
  auto [a1, b1] = Complete(1);
  auto [a2, b2] = Complete(2);
  ASSERT_TRUE(a1 && b1 && a2 && b2);
  EXPECT_TRUE(Talks(*a2, *b2));
  EXPECT_FALSE(Talks(*a1, *b2));
  EXPECT_FALSE(Talks(*a2, *b1));
}

TEST_F(NoiseTest, MismatchedPresharedKeysFailAtTheResponse) {
  a_.hs->SetPresharedKey(GeneratePrivateKey());
  auto init = a_.hs->CreateInitiation(a_.id, 11, Time(1));
  // The psk is mixed in only after the initiation, so the responder cannot tell yet.
  ASSERT_EQ(ConsumeInitiation(Wire(*init), b_.id, b_.Lookup()), b_.hs.get());
  auto resp = b_.hs->CreateResponse(22);
  ASSERT_TRUE(resp);
  EXPECT_FALSE(a_.hs->ConsumeResponse(Wire(*resp), a_.id));
  EXPECT_EQ(a_.hs->State(), HandshakeState::kCreatedInitiation);
}

TEST_F(NoiseTest, InitiationFromAnUnknownOrWrongPeerIsRefused) {
  // The responder does not know the initiator.
  Side stranger;
  Handshake to_b(b_.id.public_key);
  auto init = to_b.CreateInitiation(stranger.id, 5, Time(1));
  ASSERT_TRUE(init);
  EXPECT_EQ(ConsumeInitiation(*init, b_.id, b_.Lookup()), nullptr);

  // The initiation was made for another responder's key.
  Handshake to_stranger(stranger.id.public_key);
  init = to_stranger.CreateInitiation(a_.id, 5, Time(1));
  EXPECT_EQ(ConsumeInitiation(*init, b_.id, b_.Lookup()), nullptr);
  EXPECT_EQ(b_.hs->State(), HandshakeState::kZeroed);

  // A device without a private key answers nothing.
  init = a_.hs->CreateInitiation(a_.id, 5, Time(1));
  StaticIdentity keyless;
  EXPECT_EQ(ConsumeInitiation(*init, keyless, b_.Lookup()), nullptr);
  EXPECT_FALSE(a_.hs->CreateInitiation(keyless, 5, Time(2)));
}

TEST_F(NoiseTest, ReplayedOrOlderInitiationIsRefused) {
  auto first = a_.hs->CreateInitiation(a_.id, 1, Time(10));
  ASSERT_EQ(ConsumeInitiation(*first, b_.id, b_.Lookup()), b_.hs.get());
  EXPECT_EQ(b_.hs->LatestTimestamp(), Time(10));
  b_.hs->Clear();  // clearing the handshake keeps the timestamp

  struct Case {
    int ts;
    bool accepted;
  } cases[] = {{10, false}, {9, false}, {11, true}, {11, false}, {10, false}, {12, true}};
  EXPECT_EQ(ConsumeInitiation(*first, b_.id, b_.Lookup()), nullptr) << "the same message";
  for (const auto& c : cases) {
    auto init = a_.hs->CreateInitiation(a_.id, 1, Time(c.ts));
    Handshake* got = ConsumeInitiation(*init, b_.id, b_.Lookup());
    EXPECT_EQ(got != nullptr, c.accepted) << "timestamp " << c.ts;
  }
  EXPECT_EQ(b_.hs->LatestTimestamp(), Time(12));
}

TEST_F(NoiseTest, TamperedInitiationIsRefused) {
  auto init = a_.hs->CreateInitiation(a_.id, 11, Time(1));
  ASSERT_TRUE(init);
  // One byte in each authenticated part: the ephemeral key, the encrypted static key and
  // timestamp with their tags.
  for (size_t off : {size_t{8}, size_t{39}, size_t{40}, size_t{87}, size_t{88}, size_t{115}}) {
    MessageInitiation bad = *init;
    AsWritableBytes(bad)[off] ^= 0x20;
    EXPECT_EQ(ConsumeInitiation(bad, b_.id, b_.Lookup()), nullptr) << "offset " << off;
  }
  MessageInitiation wrong_type = *init;
  wrong_type.type = 2;
  EXPECT_EQ(ConsumeInitiation(wrong_type, b_.id, b_.Lookup()), nullptr);
  EXPECT_EQ(b_.hs->State(), HandshakeState::kZeroed);
  EXPECT_EQ(b_.hs->LatestTimestamp(), Tai64n());
  // The untouched one still works.
  EXPECT_EQ(ConsumeInitiation(*init, b_.id, b_.Lookup()), b_.hs.get());
}

TEST_F(NoiseTest, LowOrderKeysAreRefused) {
  PublicKey zero{};
  auto init = a_.hs->CreateInitiation(a_.id, 11, Time(1));
  MessageInitiation bad = *init;
  bad.ephemeral = zero;
  EXPECT_EQ(ConsumeInitiation(bad, b_.id, b_.Lookup()), nullptr);
  Handshake to_zero(zero);
  EXPECT_FALSE(to_zero.CreateInitiation(a_.id, 1, Time(1)));

  ASSERT_EQ(ConsumeInitiation(*init, b_.id, b_.Lookup()), b_.hs.get());
  auto resp = b_.hs->CreateResponse(22);
  MessageResponse bad_resp = *resp;
  bad_resp.ephemeral = zero;
  EXPECT_FALSE(a_.hs->ConsumeResponse(bad_resp, a_.id));
}

TEST_F(NoiseTest, ResponseIsTakenOnlyForTheCurrentInitiation) {
  auto init = a_.hs->CreateInitiation(a_.id, 11, Time(1));
  ASSERT_EQ(ConsumeInitiation(*init, b_.id, b_.Lookup()), b_.hs.get());
  auto resp = b_.hs->CreateResponse(22);
  ASSERT_TRUE(resp);

  // Tampered parts (the index it is addressed to, the ephemeral key, the empty payload's tag).
  for (size_t off : {size_t{8}, size_t{12}, size_t{43}, size_t{44}, size_t{59}}) {
    MessageResponse bad = *resp;
    AsWritableBytes(bad)[off] ^= 0x01;
    EXPECT_FALSE(a_.hs->ConsumeResponse(bad, a_.id)) << "offset " << off;
  }
  MessageResponse misaddressed = *resp;
  misaddressed.receiver = 12;
  EXPECT_FALSE(a_.hs->ConsumeResponse(misaddressed, a_.id));
  EXPECT_EQ(a_.hs->State(), HandshakeState::kCreatedInitiation);

  // A newer initiation replaces the one the response answers.
  ASSERT_TRUE(a_.hs->CreateInitiation(a_.id, 11, Time(2)));
  EXPECT_FALSE(a_.hs->ConsumeResponse(*resp, a_.id));
}

TEST_F(NoiseTest, StepsOutOfOrderDoNothing) {
  EXPECT_FALSE(b_.hs->CreateResponse(1));
  EXPECT_EQ(b_.hs->BeginSession(now_), nullptr);

  auto init = a_.hs->CreateInitiation(a_.id, 11, Time(1));
  EXPECT_EQ(a_.hs->BeginSession(now_), nullptr) << "initiation without a response";
  EXPECT_FALSE(a_.hs->CreateResponse(1)) << "the initiator does not respond to itself";
  ASSERT_EQ(ConsumeInitiation(*init, b_.id, b_.Lookup()), b_.hs.get());
  EXPECT_EQ(b_.hs->BeginSession(now_), nullptr) << "consumed but not answered";
  auto resp = b_.hs->CreateResponse(22);
  ASSERT_TRUE(a_.hs->ConsumeResponse(*resp, a_.id));
  EXPECT_FALSE(a_.hs->ConsumeResponse(*resp, a_.id)) << "a response is taken once";

  a_.hs->Clear();
  EXPECT_EQ(a_.hs->State(), HandshakeState::kZeroed);
  EXPECT_EQ(a_.hs->BeginSession(now_), nullptr);
}

TEST(HandshakeState, Names) {
  EXPECT_EQ(ToString(HandshakeState::kZeroed), "zeroed");
  EXPECT_EQ(ToString(HandshakeState::kCreatedInitiation), "created initiation");
  EXPECT_EQ(ToString(HandshakeState::kConsumedInitiation), "consumed initiation");
  EXPECT_EQ(ToString(HandshakeState::kCreatedResponse), "created response");
  EXPECT_EQ(ToString(HandshakeState::kConsumedResponse), "consumed response");
}

TEST(Keypair, CountersAndReplayWindow) {
  Key32 k1 = GeneratePrivateKey(), k2 = GeneratePrivateKey();
  Keypair kp(k1, k2, 1, 2, true, FakeClock().Now());
  EXPECT_EQ(kp.NextSendCounter(), 0u);
  EXPECT_EQ(kp.NextSendCounter(), 1u);
  EXPECT_EQ(kp.SendCount(), 2u);
  EXPECT_TRUE(kp.ValidateCounter(7));
  EXPECT_FALSE(kp.ValidateCounter(7));
  EXPECT_TRUE(kp.ValidateCounter(3));
  EXPECT_FALSE(kp.ValidateCounter(kRejectAfterMessages));
}

// Several peers' handshakes run on several threads at once against one responder identity.
TEST(Noise, ConcurrentHandshakes) {
  StaticIdentity responder = NewIdentity();
  constexpr int kPeers = 4;
  std::vector<StaticIdentity> ids;
  std::vector<std::unique_ptr<Handshake>> at_responder, at_initiator;
  std::map<PublicKey, Handshake*> table;
  for (int i = 0; i < kPeers; ++i) {
    ids.push_back(NewIdentity());
    at_responder.push_back(std::make_unique<Handshake>(ids.back().public_key));
    at_initiator.push_back(std::make_unique<Handshake>(responder.public_key));
    table[ids.back().public_key] = at_responder.back().get();
  }
  HandshakeLookup lookup = [&](const PublicKey& k) -> Handshake* {
    auto it = table.find(k);
    return it == table.end() ? nullptr : it->second;
  };
  std::atomic<int> completed{0};
  std::vector<std::thread> threads;
  threads.reserve(kPeers);
  for (int i = 0; i < kPeers; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 1; round <= 5; ++round) {
        auto ts = Tai64n::FromTime(std::chrono::system_clock::time_point(seconds(round)));
        auto init = at_initiator[i]->CreateInitiation(ids[i], i, ts);
        Handshake* hs = init ? ConsumeInitiation(*init, responder, lookup) : nullptr;
        auto resp = hs ? hs->CreateResponse(100 + i) : std::nullopt;
        if (resp && at_initiator[i]->ConsumeResponse(*resp, ids[i]) &&
            at_initiator[i]->BeginSession({}) && hs->BeginSession({})) {
          ++completed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(completed.load(), kPeers * 5);
}

}  // namespace
}  // namespace qv::wg
