// The status record: what the agent keeps, the control endpoint serves as JSON and `status`
// prints.
#pragma once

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

  friend bool operator==(const Status&, const Status&) = default;
};

void BindJson(JsonFields& f, PeerStatus& p);
void BindJson(JsonFields& f, Status& s);
// Compact JSON followed by one line feed; "public" and a peer's "endpoint" are left out when
// empty, and an empty peer list is null.
std::string EncodeStatus(const Status& s);

}  // namespace qv::client
