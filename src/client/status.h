// The status record: what the agent keeps, the control endpoint serves as JSON and `status`
// prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace qv::client {

// One peer in the status record.
struct PeerStatus {
  std::string hostname;
  std::string address;
  std::string path;      // "direct" or "relay"
  std::string endpoint;  // the direct address while Path is "direct"; empty otherwise
  // Health, read from the engine and the bind when the record is asked for. Ages are whole
  // seconds; none (the key left out) means never, or that neither the engine nor the bind knows
  // the peer.
  std::optional<int64_t> handshake_age{};  // since the last completed handshake
  std::optional<int64_t> rx_bytes{};       // of WireGuard messages received from the peer
  std::optional<int64_t> tx_bytes{};       // of WireGuard messages sent to the peer
  // Since the last probe or data frame that came over the peer's direct address: a direct path
  // is used while this is under 25. Left out while the peer has no direct address.
  std::optional<int64_t> direct_age{};

  friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};

// The record the agent keeps, the endpoint serves and `status` prints.
struct Status {
  bool running = false;
  std::string hostname;
  std::string address;
  std::string cidr;
  std::string relay;
  std::string public_endpoint;
  std::vector<PeerStatus> peers;  // empty is written as null
  // The last successful synchronisation (FormatStatusTime); empty before the first.
  std::string last_sync{};
  // Why the last synchronisation failed; empty when it succeeded. With last_sync it reads as
  // "failing since last_sync" (or since the start, when last_sync is empty).
  std::string sync_error{};

  friend bool operator==(const Status&, const Status&) = default;
};

// A time in the status record: RFC 3339 in UTC, whole seconds ("2026-12-18T02:38:05Z").
std::string FormatStatusTime(std::chrono::system_clock::time_point t);

void BindJson(JsonFields& f, PeerStatus& p);
void BindJson(JsonFields& f, Status& s);
// Compact JSON followed by one line feed; "public" and a peer's "endpoint" are left out when
// empty, and an empty peer list is null. The health keys follow the ones above, each left out
// when empty or none: "lastSync" and "syncError" after "peers"; a peer's "handshakeAge",
// "rxBytes", "txBytes" and "directAge" after its "endpoint".
std::string EncodeStatus(const Status& s);

}  // namespace qv::client
