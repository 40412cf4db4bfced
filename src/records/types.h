// The JSON records exchanged with the coordinator.
//
// Every field is text unless stated. Written compactly with the keys in the order declared here;
// only Peer's public and local keys are left out when empty. Read with the usual rules: keys in
// any letter case, unknown keys ignored, absent keys and nulls leaving fields empty, a wrong JSON
// type an error.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace qv::records {

// The body of POST /v1/register.
struct RegisterRequest {
  std::string auth_key;    // "authKey"
  std::string public_key;  // "publicKey": standard Base64 of the 32-byte key
  std::string hostname;    // "hostname"
};

// The answer to a registration.
struct RegisterResponse {
  std::string node_id;  // "nodeId": 32 hexadecimal digits
  std::string token;    // "token": bearer token for the later requests and the relay
  std::string address;  // "address": this node's mesh address
  std::string cidr;     // "cidr": the mesh range as a prefix
  std::string relay;    // "relay": host or address, a colon and the port
};

// One member of the mesh, inside the network map.
struct Peer {
  std::string node_id;             // "nodeId"
  std::string hostname;            // "hostname"
  std::string public_key;          // "publicKey"
  std::string address;             // "address"
  std::string public_endpoint;     // "public", omitted when empty: endpoint seen by the relay
  std::vector<std::string> local;  // "local", omitted when empty: local endpoints
};

// The answer to GET /v1/netmap. Only Peers is acted on; an absent or null list means no peers.
struct NetmapResponse {
  std::string cidr;         // "cidr"
  std::string relay;        // "relay"
  Peer self;                // "self"
  std::vector<Peer> peers;  // "peers", written as [] when empty
};

// The body of POST /v1/endpoints. Both keys are always written; Local as an array, even empty.
struct EndpointsRequest {
  std::string public_endpoint;     // "public": "" while unknown
  std::vector<std::string> local;  // "local"
};

// The body of an answer with status 300 or more, when the server gives a reason.
struct ErrorResponse {
  std::string error;  // "error"
};

// Compact JSON, no trailing line feed.
std::string EncodeJson(const RegisterRequest& r);
std::string EncodeJson(const RegisterResponse& r);
std::string EncodeJson(const Peer& r);
std::string EncodeJson(const NetmapResponse& r);
std::string EncodeJson(const EndpointsRequest& r);
std::string EncodeJson(const ErrorResponse& r);

// Writes r as one value at the writer's current position.
void WriteJson(JsonWriter& w, const Peer& r);

// Field declarations for DecodeJson (base/json.h).
void BindJson(JsonFields& f, RegisterRequest& r);
void BindJson(JsonFields& f, RegisterResponse& r);
void BindJson(JsonFields& f, Peer& r);
void BindJson(JsonFields& f, NetmapResponse& r);
void BindJson(JsonFields& f, EndpointsRequest& r);
void BindJson(JsonFields& f, ErrorResponse& r);

}  // namespace qv::records
