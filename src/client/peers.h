// The engine's peer list kept in line with the network map. Each synchronisation compares the
// map with what the engine was last told and sends one configuration text that covers every
// difference: removals first, then changed and new peers, each as a whole block. The engine only
// ever learns a peer's relay name ("peer:" and its node id); the bind picks the path per packet.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "records/types.h"

namespace qv::client {

// The engine as peer configuration sees it: its configuration-set operation, which applies a
// text of key=value lines in one call or refuses it.
class PeerConfigurer {
 public:
  virtual ~PeerConfigurer() = default;
  virtual Result<void> IpcSet(std::string_view text) = 0;
};

// What the engine was last told about one peer, exactly as the coordinator sent it.
struct AppliedPeer {
  std::string id;    // node_id
  std::string addr;  // address

  friend bool operator==(const AppliedPeer&, const AppliedPeer&) = default;
};

// The applied set: peer public key as 64 lower-case hexadecimal digits -> AppliedPeer.
using AppliedSet = std::unordered_map<std::string, AppliedPeer>;

// The configuration block of one peer: public key, relay endpoint, its one /32 allowed address
// and a 25-second keepalive. "invalid node id" when node_id is not 32 hexadecimal digits;
// "invalid address <quoted address>" when address holds a control character (it would break the
// text's lines). Otherwise address goes out as received, for the engine to judge.
Result<std::string> IpcPeer(std::string_view key_hex, const records::Peer& p);

// Brings the engine's peers in line with peers (the map's list, later duplicates winning).
// Nothing is sent when nothing changed. known changes only after the engine accepted the text.
// Errors: "peer <hostname> has a bad public key", "invalid node id", "invalid address <quoted
// address>", "update peers: <cause>".
Result<void> ApplyPeers(PeerConfigurer& engine, AppliedSet& known,
                        const std::vector<records::Peer>& peers);

}  // namespace qv::client
