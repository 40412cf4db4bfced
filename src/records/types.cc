/*
 * Maps the coordinator's records to and from JSON. Each EncodeJson overload fills a fresh
 * JsonWriter with one object and moves the text out, while each BindJson overload hands a
 * JsonFields the keys and the addresses of the fields they fill. The two directions share no key
 * table, so a key renamed in one must be renamed in the other. The bound record has to stay in
 * place while those addresses are in use.
 */
#include "records/types.h"

namespace qv::records {

std::string EncodeJson(const RegisterRequest& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("authKey").String(r.auth_key);
  w.Key("publicKey").String(r.public_key);
  w.Key("hostname").String(r.hostname);
  w.End();
  return std::move(w).Take();
}

std::string EncodeJson(const RegisterResponse& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("nodeId").String(r.node_id);
  w.Key("token").String(r.token);
  w.Key("address").String(r.address);
  w.Key("cidr").String(r.cidr);
  w.Key("relay").String(r.relay);
  w.End();
  return std::move(w).Take();
}

// Shared by a peer encoded alone, the map's self and each element of peers, so all three have the
// same shape. A peer with neither endpoint kind ends after its address key.
void WriteJson(JsonWriter& w, const Peer& r) {
  w.BeginObject();
  w.Key("nodeId").String(r.node_id);
  w.Key("hostname").String(r.hostname);
  w.Key("publicKey").String(r.public_key);
  w.Key("address").String(r.address);
  if (!r.public_endpoint.empty()) w.Key("public").String(r.public_endpoint);
  if (!r.local.empty()) w.Key("local").Strings(r.local);
  w.End();
}

std::string EncodeJson(const Peer& r) {
  JsonWriter w;
  WriteJson(w, r);
  return std::move(w).Take();
}

std::string EncodeJson(const NetmapResponse& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("cidr").String(r.cidr);
  w.Key("relay").String(r.relay);
  // The key is left waiting for its value, which the WriteJson call supplies; nothing may be
  // written between them.
  w.Key("self");
  WriteJson(w, r.self);
  w.Key("peers").BeginArray();
  for (const auto& p : r.peers) WriteJson(w, p);
  // The first End closes the peers array, the second the outer object.
  w.End();
  w.End();
  return std::move(w).Take();
}

std::string EncodeJson(const EndpointsRequest& r) {
  JsonWriter w;
  w.BeginObject();
  // Written unconditionally, unlike in Peer: an empty record still gives {"public":"","local":[]}.
  w.Key("public").String(r.public_endpoint);
  w.Key("local").Strings(r.local);
  w.End();
  return std::move(w).Take();
}

std::string EncodeJson(const ErrorResponse& r) {
  JsonWriter w;
  w.BeginObject();
  w.Key("error").String(r.error);
  w.End();
  return std::move(w).Take();
}

void BindJson(JsonFields& f, RegisterRequest& r) {
  f.String("authKey", &r.auth_key)
      .String("publicKey", &r.public_key)
      .String("hostname", &r.hostname);
}

void BindJson(JsonFields& f, RegisterResponse& r) {
  f.String("nodeId", &r.node_id)
      .String("token", &r.token)
      .String("address", &r.address)
      .String("cidr", &r.cidr)
      .String("relay", &r.relay);
}

// Binds the two optional keys like the rest; when WriteJson left them out, their fields stay
// empty.
void BindJson(JsonFields& f, Peer& r) {
  f.String("nodeId", &r.node_id)
      .String("hostname", &r.hostname)
      .String("publicKey", &r.public_key)
      .String("address", &r.address)
      .String("public", &r.public_endpoint)
      .Strings("local", &r.local);
}

void BindJson(JsonFields& f, NetmapResponse& r) {
  f.String("cidr", &r.cidr)
      .String("relay", &r.relay)
      .Record("self", &r.self)
      .Records("peers", &r.peers);
}

void BindJson(JsonFields& f, EndpointsRequest& r) {
  f.String("public", &r.public_endpoint).Strings("local", &r.local);
}

void BindJson(JsonFields& f, ErrorResponse& r) { f.String("error", &r.error); }

}  // namespace qv::records
