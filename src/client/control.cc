/*
 * Publishes a loopback HTTP endpoint through a JSON file beside the state file, and answers its
 * status and shutdown requests. Start draws a secret, begins listening and only then writes URL
 * and secret to the file; ReadControlURL gets both back for the front end. Handle checks path,
 * secret and method in that order, then either encodes the status or starts a thread that runs the
 * stop handler. Those threads collect in stoppers_ under mu_ until Shutdown or the destructor
 * joins them.
 */
#include "client/control.h"

#include <array>
#include <filesystem>
#include <utility>

#include "base/compare.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/rand.h"

namespace qv::client {

void BindJson(JsonFields& f, PeerStatus& p) {
  f.String("hostname", &p.hostname)
      .String("address", &p.address)
      .String("path", &p.path)
      .String("endpoint", &p.endpoint);
}

// The keys here and in EncodeStatus must stay the same, as one reads what the other writes.
void BindJson(JsonFields& f, Status& s) {
  f.Bool("running", &s.running)
      .String("hostname", &s.hostname)
      .String("address", &s.address)
      .String("cidr", &s.cidr)
      .String("relay", &s.relay)
      .String("public", &s.public_endpoint)
      .Records("peers", &s.peers);
}

std::string EncodeStatus(const Status& s) {
  JsonWriter w;
  w.BeginObject()
      .Key("running")
      .Bool(s.running)
      .Key("hostname")
      .String(s.hostname)
      .Key("address")
      .String(s.address)
      .Key("cidr")
      .String(s.cidr)
      .Key("relay")
      .String(s.relay);
  if (!s.public_endpoint.empty()) w.Key("public").String(s.public_endpoint);
  w.Key("peers");
  if (s.peers.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& p : s.peers) {
      w.BeginObject()
          .Key("hostname")
          .String(p.hostname)
          .Key("address")
          .String(p.address)
          .Key("path")
          .String(p.path);
      if (!p.endpoint.empty()) w.Key("endpoint").String(p.endpoint);
      w.End();
    }
    w.End();
  }
  w.End();
  std::string out = std::move(w).Take();
  out.push_back('\n');
  return out;
}

void BindJson(JsonFields& f, ControlFile& c) {
  f.Int("pid", &c.pid).String("url", &c.url).String("secret", &c.secret);
}

// Only the folder of config_path counts: /a/state.json gives /a/control.json, and a bare
// state.json gives control.json in the working directory.
std::string ControlPath(const std::string& config_path) {
  // Paths are UTF-8 on every platform; u8 forms keep them so on Windows too.
  std::filesystem::path p(std::u8string(config_path.begin(), config_path.end()));
  std::u8string out = (p.parent_path() / u8"control.json").u8string();
  return std::string(out.begin(), out.end());
}

Result<void> WriteControl(const std::string& config_path, const std::string& url,
                          const std::string& secret) {
  JsonWriter w;
  w.BeginObject()
      .Key("pid")
      .Int(CurrentProcessID())
      .Key("url")
      .String(url)
      .Key("secret")
      .String(secret)
      .End();
  std::string text = std::move(w).Take();
  text.push_back('\n');
  return WriteFileOwnerOnly(ControlPath(config_path), text);
}

Result<ControlFile> ReadControl(const std::string& config_path) {
  auto text = ReadWholeFile(ControlPath(config_path));
  if (!text) return std::unexpected(text.error());
  ControlFile c;
  if (auto r = DecodeJson(*text, c); !r) return std::unexpected(r.error());
  return c;
}

void RemoveControl(const std::string& config_path) { RemoveFileQuietly(ControlPath(config_path)); }

Result<ControlURL> ReadControlURL(const std::string& config_path) {
  auto c = ReadControl(config_path);
  if (!c) return std::unexpected(c.error());
  if (c->url.empty()) return Fail("empty control url");
  return ControlURL{c->url, c->secret};
}

void ForgetControl(const std::string& config_path) { RemoveControl(config_path); }

namespace {

HttpResponse TextReply(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

}  // namespace

std::unique_ptr<ControlServer> ControlServer::Start(const std::string& config_path,
                                                    ControlHandlers handlers,
                                                    std::chrono::milliseconds header_limit) {
  std::unique_ptr<ControlServer> cs(new ControlServer(std::move(handlers)));
  const auto& log = cs->handlers_.log;
  std::array<uint8_t, 32> secret{};
  if (auto r = RandomFill(secret); !r) {
    log("local control: " + r.error().Text());
    return nullptr;
  }
  // 32 bytes become 64 hex digits. Set before the server starts, since Handle reads it without a
  // lock as soon as requests arrive.
  cs->secret_ = HexEncode(secret);

  HttpServer::Options o;
  o.header_timeout = header_limit;
  o.on_error = [log](const Error& e) { log("control: " + e.Text()); };
  // The raw pointer stays valid when cs is returned, as only the unique_ptr moves; the destructor
  // drops the server before the members Handle uses.
  ControlServer* self = cs.get();
  auto server = HttpServer::Start(
      Ipv4AddrPort{Ipv4{{127, 0, 0, 1}}, 0},
      [self](const HttpRequest& req) { return self->Handle(req); }, o);
  if (!server) {
    log("local control: " + server.error().Text());
    return nullptr;
  }
  cs->server_ = std::move(*server);
  cs->url_ = cs->server_->Url();
  // Written last, so the file names a port that is already listening; if writing fails, the server
  // is stopped, as no front end could find it.
  if (auto r = WriteControl(config_path, cs->url_, cs->secret_); !r) {
    cs->server_.reset();
    log("local control: " + r.error().Text());
    return nullptr;
  }
  return cs;
}

// The server goes first: while it runs, Handle could add another thread after JoinStoppers has
// emptied the list, and destroying a joinable std::thread ends the program.
ControlServer::~ControlServer() {
  server_.reset();
  JoinStoppers();
}

// Takes the list under the lock but joins outside it, so a slow stop doesn't block a Handle call
// that needs mu_. A second call finds the list empty, which lets the destructor follow Shutdown.
// The stop handler must not end up here itself, since a thread can't join itself.
void ControlServer::JoinStoppers() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(stoppers_);
  }
  for (auto& t : threads) t.join();
}

void ControlServer::Shutdown(std::chrono::milliseconds grace) {
  if (server_) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), grace);
    (void)server_->Shutdown(ctx);  // a passed deadline is no error for the agent
    cancel();
  }
  JoinStoppers();
}

HttpResponse ControlServer::Handle(const HttpRequest& req) {
  const std::string_view path = req.Path();
  const bool is_status = path == "/status";
  const bool is_shutdown = path == "/shutdown";
  if (!is_status && !is_shutdown) return TextReply(404, "404 page not found\n");

  // Checked before the method, so GET /shutdown without the secret gets 403, and 405 only with it.
  auto auth = FindHeader(req.headers, "Authorization");
  if (!auth || !SameSecret(*auth, "Bearer " + secret_)) {
    return TextReply(403, "forbidden\n");
  }

  if (is_status) {
    if (req.method != "GET" && req.method != "HEAD") {
      return TextReply(405, "method not allowed\n");
    }
    HttpResponse r;
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = EncodeStatus(handlers_.status());
    return r;
  }
  if (req.method != "POST") return TextReply(405, "method not allowed\n");
  {
    // The agent's stop must not run on this connection's task: its shut-down waits for the
    // requests in progress, this one included.
    std::lock_guard lock(mu_);
    stoppers_.emplace_back(handlers_.stop);
  }
  return TextReply(200, "stopping\n");
}

}  // namespace qv::client
