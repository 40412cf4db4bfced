#include "devserver/coordinator.h"

#include <algorithm>
#include <array>

#include "base/compare.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/rand.h"
#include "records/types.h"

namespace qv::devserver {

namespace {

// The state file's form of a node. The endpoints it last reported are kept too: a restarted
// coordinator that listed a node without them until its next report would make every peer drop
// its direct path to that node in the meantime.
struct StoredNode {
  std::string node_id, public_key, hostname, address, token, public_endpoint;
  std::vector<std::string> local;
};
void BindJson(JsonFields& f, StoredNode& n) {
  f.String("nodeId", &n.node_id)
      .String("publicKey", &n.public_key)
      .String("hostname", &n.hostname)
      .String("address", &n.address)
      .String("token", &n.token)
      .String("public", &n.public_endpoint)
      .Strings("local", &n.local);
}
struct StoredState {
  std::vector<StoredNode> nodes;
};
void BindJson(JsonFields& f, StoredState& s) { f.Records("nodes", &s.nodes); }

// More endpoints than any real computer has are not passed on to every other node.
constexpr size_t kMaxLocalEndpoints = 32;
constexpr size_t kMaxHostnameLen = 253;

// Only IPv4 endpoint texts go on to the other nodes, which could use nothing else, each in its
// canonical form (a padded port would let one node grow every map), and no more local ones
// than kMaxLocalEndpoints.
void KeepUsableEndpoints(std::string& public_endpoint, std::vector<std::string>& local) {
  auto pub = Ipv4AddrPort::Parse(public_endpoint);
  public_endpoint = pub ? pub->ToString() : std::string();
  std::vector<std::string> kept;
  for (const std::string& l : local) {
    if (kept.size() == kMaxLocalEndpoints) break;
    if (auto ep = Ipv4AddrPort::Parse(l)) kept.push_back(ep->ToString());
  }
  local = std::move(kept);
}
constexpr size_t kMaxPausedAddresses = 4096;

// The longest a node can make its entry in a map: every hostname byte escaped to six, every
// endpoint at its longest, plus the keys and punctuation. Each peer entry is bounded by this,
// so kMaxNodes bounds a whole map.
constexpr size_t kMaxEndpointLen = 21;  // "255.255.255.255:65535"
constexpr size_t kMaxPeerJsonBytes =
    200 + 6 * kMaxHostnameLen + (kMaxLocalEndpoints + 1) * (kMaxEndpointLen + 3);
static_assert(kMaxNodes * kMaxPeerJsonBytes + 4096 < (size_t{1} << 20),
              "a full map must fit the 1 MiB a client reads of an answer");

constexpr std::string_view kBearer = "Bearer ";

CoordinatorReply ErrorReply(int status, std::string reason) {
  return CoordinatorReply{status, "application/json",
                          records::EncodeJson(records::ErrorResponse{std::move(reason)})};
}

Result<std::string> RandomHex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  if (auto r = RandomFill(b); !r) return Fail(r.error());
  return HexEncode(b);
}

// "node=<id>" from a query string, or empty.
std::string_view QueryNode(std::string_view query) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (part.starts_with("node=")) return part.substr(5);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Coordinator>> Coordinator::New(CoordinatorConfig cfg) {
  if (cfg.auth_keys.empty()) return Fail("at least one auth key is required");
  for (const auto& k : cfg.auth_keys) {
    if (k.size() < kMinAuthKeyLen) {
      return Fail("an auth key must have at least " + std::to_string(kMinAuthKeyLen) +
                  " characters");
    }
  }
  std::unique_ptr<Coordinator> c(new Coordinator(std::move(cfg)));
  if (!c->cfg_.range.empty()) {
    auto p = Ipv4Prefix::Parse(c->cfg_.range);
    if (!p) return Fail("invalid range " + Quote(c->cfg_.range));
    c->range_ = *p;
    c->has_range_ = true;
  }
  if (!c->cfg_.state_path.empty()) {
    if (auto r = c->LoadState(); !r) return Fail(r.error());
  }
  return c;
}

size_t Coordinator::NodeCount() const {
  MutexLock lock(mu_);
  return nodes_.size();
}

namespace {

void SplitTarget(std::string_view target, std::string_view& path, std::string_view& query) {
  path = target;
  query = {};
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
  }
}

}  // namespace

std::optional<CoordinatorReply> Coordinator::Precheck(std::string_view method,
                                                      std::string_view target,
                                                      std::string_view authorization, Ipv4 from) {
  std::string_view path, query;
  SplitTarget(target, path, query);
  MutexLock lock(mu_);
  if (path == "/v1/register" && method == "POST") {
    if (PausedLocked(from, cfg_.clock->Now())) {
      return ErrorReply(429, "too many failed registrations from this address; try again later");
    }
    return std::nullopt;
  }
  if ((path == "/v1/netmap" && method == "GET") || (path == "/v1/endpoints" && method == "POST")) {
    // Only a look: being heard from is for the request itself.
    std::string_view node = QueryNode(query);
    auto it = by_id_.find(std::string(node));
    if (!authorization.starts_with(kBearer) || it == by_id_.end() ||
        !SameSecret(it->second->token, authorization.substr(kBearer.size()))) {
      return ErrorReply(401, "unauthorized");
    }
  }
  return std::nullopt;
}

bool Coordinator::PausedLocked(Ipv4 from, Clock::TimePoint now) {
  auto it = failed_at_.find(from.ToU32());
  if (it == failed_at_.end()) return false;
  if (now - it->second < kFailedRegistrationPause) return true;
  failed_at_.erase(it);
  return false;
}

void Coordinator::NoteFailureLocked(Ipv4 from, Clock::TimePoint now) {
  if (failed_at_.size() >= kMaxPausedAddresses) {
    std::erase_if(failed_at_,
                  [&](const auto& e) { return now - e.second >= kFailedRegistrationPause; });
  }
  if (failed_at_.size() >= kMaxPausedAddresses && !failed_at_.contains(from.ToU32())) {
    // Still full of fresh entries: the one failing longest ago makes room.
    auto oldest =
        std::min_element(failed_at_.begin(), failed_at_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    failed_at_.erase(oldest);
  }
  failed_at_[from.ToU32()] = now;
}

CoordinatorReply Coordinator::Handle(std::string_view method, std::string_view target,
                                     std::string_view authorization, std::string_view body,
                                     Ipv4 from) {
  std::string_view path, query;
  SplitTarget(target, path, query);
  auto route = [&](std::string_view want_method) -> bool { return method == want_method; };
  if (path == "/v1/register") {
    if (!route("POST")) return ErrorReply(405, "method not allowed");
    return Register(body, from);
  }
  if (path == "/v1/netmap") {
    if (!route("GET")) return ErrorReply(405, "method not allowed");
    return Netmap(QueryNode(query), authorization);
  }
  if (path == "/v1/endpoints") {
    if (!route("POST")) return ErrorReply(405, "method not allowed");
    return Endpoints(QueryNode(query), authorization, body);
  }
  return ErrorReply(404, "not found");
}

CoordinatorReply Coordinator::Register(std::string_view body, Ipv4 from) {
  {
    MutexLock lock(mu_);
    if (PausedLocked(from, cfg_.clock->Now())) {
      return ErrorReply(429, "too many failed registrations from this address; try again later");
    }
  }
  records::RegisterRequest req;
  if (auto r = DecodeJson(body, req); !r) {
    return ErrorReply(400, "invalid request: " + r.error().Text());
  }
  bool accepted = false;
  for (const auto& k : cfg_.auth_keys) accepted |= SameSecret(k, req.auth_key);
  if (!accepted) {
    MutexLock lock(mu_);
    NoteFailureLocked(from, cfg_.clock->Now());
    return ErrorReply(403, "invalid auth key");
  }
  std::array<uint8_t, 32> key{};
  if (!Base64DecodeInto(req.public_key, key)) return ErrorReply(400, "invalid public key");
  if (req.hostname.size() > kMaxHostnameLen) return ErrorReply(400, "hostname too long");
  if (!has_range_) return ErrorReply(503, "no IP range");
  // The canonical text, so that one key has one entry whatever its spelling.
  const std::string canonical = Base64Encode(key);

  auto token = RandomHex(32);
  if (!token) return ErrorReply(500, "random source: " + token.error().Text());

  MutexLock lock(mu_);
  Node* n = nullptr;
  if (auto it = by_key_.find(canonical); it != by_key_.end()) {
    n = it->second;
  } else {
    if (nodes_.size() >= kMaxNodes) {
      return ErrorReply(503, "mesh is full: at most " + std::to_string(kMaxNodes) + " nodes");
    }
    auto addr = AllocateLocked();
    if (!addr) return ErrorReply(503, addr.error().Text());
    auto node = std::make_unique<Node>();
    for (;;) {
      auto id = RandomHex(frame::kIdLen);
      if (!id) return ErrorReply(500, "random source: " + id.error().Text());
      if (!by_id_.contains(*id)) {
        node->peer.node_id = *id;
        break;
      }
    }
    node->peer.public_key = canonical;
    node->peer.address = *addr;
    n = node.get();
    by_id_[n->peer.node_id] = n;
    by_key_[canonical] = n;
    by_address_[n->peer.address] = n;
    nodes_.push_back(std::move(node));
  }
  n->peer.hostname = req.hostname;
  n->token = *token;
  n->last_seen = cfg_.clock->Now();
  const Node reply = *n;
  lock.Unlock();
  if (auto r = Save(); !r) return ErrorReply(500, "save state: " + r.error().Text());

  records::RegisterResponse resp{reply.peer.node_id, reply.token, reply.peer.address,
                                 range_.ToString(), cfg_.relay};
  return CoordinatorReply{200, "application/json", records::EncodeJson(resp)};
}

Coordinator::Node* Coordinator::Authorized(std::string_view node, std::string_view authorization) {
  if (!authorization.starts_with(kBearer)) return nullptr;
  auto it = by_id_.find(std::string(node));
  if (it == by_id_.end()) return nullptr;
  if (!SameSecret(it->second->token, authorization.substr(kBearer.size()))) return nullptr;
  it->second->last_seen = cfg_.clock->Now();
  return it->second;
}

CoordinatorReply Coordinator::Netmap(std::string_view node, std::string_view authorization) {
  MutexLock lock(mu_);
  Node* self = Authorized(node, authorization);
  if (self == nullptr) return ErrorReply(401, "unauthorized");
  JsonWriter w;
  w.BeginObject().Key("cidr").String(range_.ToString()).Key("relay").String(cfg_.relay);
  w.Key("self");
  records::WriteJson(w, self->peer);
  w.Key("peers").BeginArray();
  const auto now = cfg_.clock->Now();
  for (const auto& n : nodes_) {
    if (n.get() == self) continue;
    if (cfg_.node_timeout.count() > 0 && now - n->last_seen >= cfg_.node_timeout) continue;
    records::WriteJson(w, n->peer);
  }
  w.End().End();
  return CoordinatorReply{200, "application/json", std::move(w).Take()};
}

CoordinatorReply Coordinator::Endpoints(std::string_view node, std::string_view authorization,
                                        std::string_view body) {
  {
    // The token first: a stranger's body is not worth decoding.
    MutexLock lock(mu_);
    if (Authorized(node, authorization) == nullptr) return ErrorReply(401, "unauthorized");
  }
  records::EndpointsRequest req;
  auto decoded = DecodeJson(body, req);
  if (decoded) KeepUsableEndpoints(req.public_endpoint, req.local);
  bool changed = false;
  {
    MutexLock lock(mu_);
    // Asked again: a registration may have replaced the token while the body was decoded.
    Node* self = Authorized(node, authorization);
    if (self == nullptr) return ErrorReply(401, "unauthorized");
    if (!decoded) return ErrorReply(400, "invalid request: " + decoded.error().Text());
    changed = self->peer.public_endpoint != req.public_endpoint || self->peer.local != req.local;
    self->peer.public_endpoint = std::move(req.public_endpoint);
    self->peer.local = std::move(req.local);
  }
  // Nodes report every few seconds; the file is written only when what they report changes.
  if (changed) {
    if (auto r = Save(); !r) return ErrorReply(500, "save state: " + r.error().Text());
  }
  return CoordinatorReply{204, "", ""};
}

Result<std::string> Coordinator::AllocateLocked() {
  const uint64_t size = uint64_t{1} << (32 - range_.bits);
  const uint64_t base = range_.addr.ToU32() & ~(size - 1) & 0xFFFFFFFFu;
  // Network and broadcast addresses are skipped where the range has them.
  uint64_t first = 0, last = size - 1;
  if (range_.bits <= 30) {
    first = 1;
    last = size - 2;
  }
  // Addresses are never given back, so no free one lies below the last one handed out.
  for (uint64_t off = std::max<uint64_t>(next_offset_, first); off <= last; ++off) {
    std::string a = Ipv4::FromU32(static_cast<uint32_t>(base + off)).ToString();
    if (!by_address_.contains(a)) {
      next_offset_ = off + 1;
      return a;
    }
  }
  return Fail("IP range is full");
}

Result<void> Coordinator::LoadState() {
  auto text = ReadWholeFile(cfg_.state_path);
  if (!text) {
    if (Is(text.error(), ErrNotExist())) return Ok();
    return Fail(text.error());
  }
  StoredState st;
  if (auto r = DecodeJson(*text, st); !r) return Wrap("state " + cfg_.state_path, r.error());
  if (st.nodes.size() > kMaxNodes) {
    return Fail("state " + cfg_.state_path + ": more than " + std::to_string(kMaxNodes) + " nodes");
  }
  MutexLock lock(mu_);
  for (const auto& s : st.nodes) {
    auto raw = frame::ParseId(s.node_id);
    std::array<uint8_t, 32> key{};
    if (!raw || !Base64DecodeInto(s.public_key, key) || !Ipv4::Parse(s.address)) {
      return Fail("state " + cfg_.state_path + ": bad node " + Quote(s.node_id));
    }
    auto node = std::make_unique<Node>();
    node->peer.node_id = frame::FormatId(*raw);
    node->peer.public_key = Base64Encode(key);
    node->peer.hostname = s.hostname;
    node->peer.address = s.address;
    node->token = s.token;
    node->peer.public_endpoint = s.public_endpoint;
    node->peer.local = s.local;
    KeepUsableEndpoints(node->peer.public_endpoint, node->peer.local);
    // Nodes of the last run count as just heard from, so a restart does not hide them.
    node->last_seen = cfg_.clock->Now();
    Node* n = node.get();
    by_id_[n->peer.node_id] = n;
    by_key_[n->peer.public_key] = n;
    by_address_[n->peer.address] = n;
    nodes_.push_back(std::move(node));
  }
  return Ok();
}

Result<void> Coordinator::Save() {
  if (cfg_.state_path.empty()) return Ok();
  std::string text;
  uint64_t generation;
  {
    MutexLock lock(mu_);
    generation = ++generation_;
    JsonWriter w(JsonWriter::Style::kIndented);
    w.BeginObject().Key("nodes").BeginArray();
    for (const auto& n : nodes_) {
      w.BeginObject()
          .Key("nodeId")
          .String(n->peer.node_id)
          .Key("publicKey")
          .String(n->peer.public_key)
          .Key("hostname")
          .String(n->peer.hostname)
          .Key("address")
          .String(n->peer.address)
          .Key("token")
          .String(n->token)
          .Key("public")
          .String(n->peer.public_endpoint)
          .Key("local")
          .Strings(n->peer.local)
          .End();
    }
    w.End().End();
    text = std::move(w).Take();
  }
  text.push_back('\n');
  // Two registrations may race here; the newer snapshot must be the one left on disk.
  std::lock_guard save_lock(save_mu_);
  if (generation < saved_generation_) return Ok();
  saved_generation_ = generation;
  // Tokens are secrets: the file is owner-only and replaced atomically.
  return ReplaceFileAtomic(cfg_.state_path, text);
}

std::optional<std::string> Coordinator::RelayToken(const frame::NodeId& id) const {
  MutexLock lock(mu_);
  auto it = by_id_.find(frame::FormatId(id));
  if (it == by_id_.end() || it->second->token.empty()) return std::nullopt;
  return it->second->token;
}

namespace {

HttpResponse ToHttp(CoordinatorReply reply) {
  HttpResponse r;
  r.status = reply.status;
  if (!reply.content_type.empty()) r.headers.push_back({"Content-Type", reply.content_type});
  r.body = std::move(reply.body);
  return r;
}

}  // namespace

Result<std::unique_ptr<HttpServer>> ServeCoordinator(Coordinator& c, const Ipv4AddrPort& listen,
                                                     HttpServer::Options options) {
  options.check_head = [&c](const HttpRequest& req) -> std::optional<HttpResponse> {
    auto auth = FindHeader(req.headers, "Authorization");
    auto refusal = c.Precheck(req.method, req.target, auth.value_or(""), req.remote.ip);
    if (!refusal) return std::nullopt;
    return ToHttp(std::move(*refusal));
  };
  return HttpServer::Start(
      listen,
      [&c](const HttpRequest& req) {
        auto auth = FindHeader(req.headers, "Authorization");
        return ToHttp(c.Handle(req.method, req.target, auth.value_or(""), req.body, req.remote.ip));
      },
      std::move(options));
}

HttpServer::Options CoordinatorServerOptions() {
  HttpServer::Options o;
  o.max_body_bytes = kMaxRequestBody;
  // Every node keeps about one connection; room for a full mesh and its stragglers.
  o.max_connections = 2 * kMaxNodes;
  o.workers = 4;
  return o;
}

}  // namespace qv::devserver
