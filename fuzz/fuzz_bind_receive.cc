// The client bind's handling of one received datagram, through its real socket on loopback.
// Each input is a sender byte and a datagram: the datagram comes from the relay's address, from
// a candidate address of a known peer, or from an address nobody named (sender byte mod 3).
// A marker data frame from a third member follows it, so every input ends in a receive call
// that returns; the datagram must come out as the frame parser reads it, or not at all.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/udp.h"
#include "client/bind.h"
#include "frame/frame.h"
#include "json_record.h"

namespace {

using qv::fuzz::Fault;
namespace frame = qv::frame;

constexpr frame::NodeId kSelf = {0x51, 0x51, 1};
constexpr frame::NodeId kPeer = {0x9e, 0xe7, 2};
constexpr frame::NodeId kMarkerSender = {0x3a, 0x7c, 3};
constexpr uint8_t kMarkerPayload = 0xa5;

qv::Ipv4AddrPort Loopback(uint16_t port) { return {qv::Ipv4::FromU32(0x7f000001), port}; }

std::shared_ptr<qv::UdpSocket> OpenLoopback() {
  auto s = qv::UdpSocket::Open(Loopback(0));
  if (!s) Fault("socket", s.error().Text());
  return *s;
}

qv::Ipv4AddrPort Addr(const qv::UdpSocket& s) {
  auto a = s.LocalAddr();
  if (!a) Fault("socket address", a.error().Text());
  return *a;
}

class Rig {
 public:
  Rig()
      : relay_(OpenLoopback()),
        peer_(OpenLoopback()),
        stranger_(OpenLoopback()),
        marker_(OpenLoopback()),
        bind_(std::make_unique<qv::client::Bind>(kSelf, "token", Addr(*relay_))),
        buffer_(frame::kHeaderLen + 65535) {
    auto opened = bind_->Open(0);
    if (!opened) Fault("open", opened.error().Text());
    recv_ = opened->fns.at(0);
    to_ = Loopback(opened->port);
    bind_->SetCandidates(kPeer, {Addr(*peer_)});
    frame::Frame m{frame::kTypeData, kMarkerSender, kSelf, {kMarkerPayload}};
    marker_frame_ = frame::Encode(m);
  }

  void Deliver(uint8_t sender, std::span<const uint8_t> datagram) {
    qv::UdpSocket* from[] = {relay_.get(), peer_.get(), stranger_.get()};
    const bool sent = from[sender % 3]->SendTo(datagram, to_).has_value();
    if (auto r = marker_->SendTo(marker_frame_, to_); !r) Fault("send marker", r.error().Text());

    // What the bind must hand the engine for this datagram, if anything.
    frame::FrameView f;
    const bool data_for_us = sent && frame::ParseView(datagram, f) && f.type == frame::kTypeData &&
                             f.dst == kSelf && !f.payload.empty();
    for (int calls = 0;; ++calls) {
      std::span<uint8_t> packets[1] = {buffer_};
      size_t sizes[1] = {0};
      qv::wg::EndpointPtr eps[1];
      auto n = recv_(packets, sizes, eps);
      if (!n || *n != 1 || !eps[0]) Fault("receive", n ? "no endpoint" : n.error().Text());
      const std::string who = eps[0]->DstToString();
      const bool is_marker = who == "peer:" + frame::FormatId(kMarkerSender) && sizes[0] == 1 &&
                             buffer_[0] == kMarkerPayload;
      if (is_marker) {
        if (data_for_us && calls == 0) Fault("data frame for this node was lost", who);
        break;
      }
      if (!data_for_us || calls > 0) Fault("bind handed out what it should not have", who);
      if (who != "peer:" + frame::FormatId(f.src) || sizes[0] != f.payload.size() ||
          std::memcmp(buffer_.data(), f.payload.data(), sizes[0]) != 0) {
        Fault("data frame handed out changed", who);
      }
    }
    // The direct path and the relay's answer are whatever the datagram made them; reading them
    // must hold up.
    (void)bind_->Path(kPeer);
    (void)bind_->Observed();
  }

 private:
  std::shared_ptr<qv::UdpSocket> relay_, peer_, stranger_, marker_;
  std::unique_ptr<qv::client::Bind> bind_;
  qv::wg::ReceiveFunc recv_;
  qv::Ipv4AddrPort to_;
  std::vector<uint8_t> marker_frame_;
  std::vector<uint8_t> buffer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig& rig = *new Rig;  // one bind for the whole run; never destroyed
  if (size == 0) return 0;
  rig.Deliver(data[0], {data + 1, size - 1});
  return 0;
}
