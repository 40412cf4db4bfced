// The engine's network seam. The engine does no networking of its own: it sends every
// WireGuard message through a Bind and takes every received one from the Bind's receive
// functions. Endpoints are the Bind's names for peers; the engine only stores and compares
// them and reads their text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qv::wg {

// "bind is already open": Open on an open bind.
const Error& ErrBindAlreadyOpen();
// "endpoint type does not correspond with bind type": Send with an endpoint another bind made.
const Error& ErrWrongEndpointType();

// An IP address of either family, as an endpoint reports it. For IPv4, bytes 0..3 hold the
// address and is_v6 is false.
struct IpAddr {
  bool is_v6 = false;
  uint8_t bytes[16] = {};
};

// Where a peer's packets go. Made by a Bind; the engine holds shared references and compares
// them by identity. Thread-safe for concurrent const calls.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual void ClearSrc() = 0;
  virtual std::string SrcToString() const = 0;
  virtual std::string DstToString() const = 0;
  // Bytes that stand for the destination address in the cookie (MAC2) computation.
  virtual std::vector<uint8_t> DstToBytes() const = 0;
  virtual IpAddr DstIp() const = 0;
  virtual IpAddr SrcIp() const = 0;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// One receive function of an open Bind. Blocks until at least one datagram arrives, then fills up
// to min(packets.size(), BatchSize()) entries: packets[i] receives the payload, sizes[i] its
// length, eps[i] its sender; returns how many were filled. It may instead return 0 once its path
// has been quiet for a while, so that the engine gives its buffers' pages back. Every entry of
// packets has room for a whole message (the engine passes buffers of at least kMaxMessageSize
// bytes); all three spans have the same, non-zero length. After Close it returns an error for which
// Is(err, ErrClosed()) holds, which ends the engine's receive task quietly.
using ReceiveFunc =
    std::function<Result<size_t>(std::span<const std::span<uint8_t>> packets,
                                 std::span<size_t> sizes, std::span<EndpointPtr> eps)>;

struct OpenResult {
  std::vector<ReceiveFunc> fns;
  uint16_t port = 0;  // the port actually bound
};

// Thread-safety: Send may be called from several threads at once, and concurrently with the
// receive functions; Open, Close, SetMark and ParseEndpoint are called from the engine's
// configuration paths. Close wakes every blocked receive function.
class Bind {
 public:
  virtual ~Bind() = default;
  // Opens on port (0: the system chooses). ErrBindAlreadyOpen when open.
  virtual Result<OpenResult> Open(uint16_t port) = 0;
  virtual Result<void> Close() = 0;
  virtual Result<void> SetMark(uint32_t mark) = 0;
  // Sends each buffer as one message to ep; at most BatchSize() buffers. Stops at the first
  // failed write and returns its error. ErrClosed when closed.
  virtual Result<void> Send(std::span<const std::span<const uint8_t>> bufs,
                            const EndpointPtr& ep) = 0;
  virtual Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  // Fixed for the life of the Bind.
  virtual size_t BatchSize() const = 0;
};

}  // namespace qv::wg
