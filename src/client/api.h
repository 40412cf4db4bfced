// The coordinator client: registration, network map and endpoint report, each one exchange
// through Do with a 15-second limit and at most 1 MiB of answer read.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "records/types.h"

namespace qv::client {

inline constexpr std::chrono::seconds kApiTimeout{15};
inline constexpr size_t kApiMaxAnswer = 1 << 20;

// The coordinator as the agent uses it: registration at start-up, then the two periodic
// requests of every synchronisation. Tests put fakes here.
class CoordinatorApi {
 public:
  virtual ~CoordinatorApi() = default;
  virtual Result<records::RegisterResponse> Register(const Context& ctx,
                                                     const std::string& auth_key,
                                                     const std::string& public_key,
                                                     const std::string& hostname) = 0;
  virtual Result<records::NetmapResponse> Netmap(const Context& ctx, const std::string& node_id,
                                                 const std::string& token) = 0;
  virtual Result<void> Endpoints(const Context& ctx, const std::string& node_id,
                                 const std::string& token, const std::string& public_ep,
                                 const std::vector<std::string>& local) = 0;
  // Closes connections kept open between requests (see HttpClient::CloseIdle); an API that
  // keeps none has nothing to do.
  virtual void CloseIdle() {}
};

// Not shared between threads: the agent makes its requests one at a time. Holds no state of its
// own beyond the base URL; the HTTP client may keep connections open between exchanges.
class ApiClient final : public CoordinatorApi {
 public:
  // server_url as the user gave it; every trailing "/" is removed.
  explicit ApiClient(std::string_view server_url);

  const std::string& Base() const { return base_; }

  Result<records::RegisterResponse> Register(const Context& ctx, const std::string& auth_key,
                                             const std::string& public_b64,
                                             const std::string& hostname) override;
  Result<records::NetmapResponse> Netmap(const Context& ctx, const std::string& node_id,
                                         const std::string& token) override;
  Result<void> Endpoints(const Context& ctx, const std::string& node_id, const std::string& token,
                         const std::string& public_endpoint,
                         const std::vector<std::string>& local) override;
  void CloseIdle() override { http_.CloseIdle(); }

  // One exchange. send is the compact JSON of the record to send (none: no body and no
  // Content-Type); token, when not empty, goes out as "Authorization: Bearer <token>"; fill, when
  // given, declares the record that a successful, non-empty answer is decoded into. An answer
  // of 300 or more becomes "server: <reason>"; one of 401 also Is ErrUnauthorized().
  Result<void> Do(const Context& ctx, std::string_view method, std::string_view path,
                  std::string_view token, const std::optional<std::string>& send,
                  const JsonBinder& fill);

 private:
  std::string base_;
  HttpClient http_;
};

std::unique_ptr<ApiClient> NewApi(std::string_view server_url);

// True when err's text shows a refusal that retrying cannot cure (a bad auth key, a full or
// missing address range, a bad public key); false for no error and anything else.
bool Permanent(const std::optional<Error>& err);

// What an answer of 401 is (through Is), whatever reason the coordinator gave: the token the
// request carried is not, or no longer, a valid one for the node.
const Error& ErrUnauthorized();

}  // namespace qv::client
