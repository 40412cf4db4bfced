// libcurl back end. Each exchange drives one easy handle through a multi handle of its own, so
// a cancelled Context can wake the wait at once (curl_multi_wakeup) instead of at curl's next
// progress tick. Idle handle pairs are pooled; their connection caches make later exchanges
// reuse open connections. Redirects are followed here, one transfer per hop, by the rules
// both back ends share (FollowRedirect).
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/http_client.h"
#include "base/strings.h"

namespace qv {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

void Release(Handles& h) {
  if (h.easy != nullptr) curl_easy_cleanup(h.easy);
  if (h.multi != nullptr) curl_multi_cleanup(h.multi);
  h = {};
}

struct Transfer {
  size_t cap = 0;
  bool capped = false;
  size_t header_bytes = 0;  // of every answer so far, redirects' and interim ones' included
  bool headers_capped = false;
  HttpClientResponse response;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->cap - t->response.body.size();
  if (len > room) {
    // Take what fits, then stop the transfer: the rest is never read.
    t->response.body.append(data, room);
    t->capped = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
    s.remove_suffix(1);
  }
  return s;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->header_bytes += size * n;
  if (t->header_bytes > kMaxAnswerHeaderBytes) {
    t->headers_capped = true;
    return 0;  // stops the transfer
  }
  std::string_view line = TrimLine(std::string_view(data, size * n));
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 100): forget the previous one's headers.
    t->response.headers.clear();
    std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    size_t sp = rest.find(' ');
    std::string_view reason =
        sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    std::string_view code = rest.substr(0, sp);
    t->response.status_text = std::string(code);
    if (reason.empty()) reason = HttpStatusReason(ParseDecimal<int>(code).value_or(0));
    if (!reason.empty()) {
      t->response.status_text.push_back(' ');
      t->response.status_text.append(reason);
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * n;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

}  // namespace

struct HttpClient::Impl {
  Options options;
  std::mutex mu;
  std::vector<Handles> idle;  // guarded by mu

  static constexpr size_t kMaxIdle = 4;

  Result<Handles> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Handles h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    Handles h;
    h.multi = curl_multi_init();
    h.easy = curl_easy_init();
    if (h.multi == nullptr || h.easy == nullptr) {
      Release(h);
      return Fail("libcurl: out of memory");
    }
    return h;
  }

  void Put(Handles h) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(h);
        return;
      }
    }
    Release(h);
  }
};

HttpClient::HttpClient() : HttpClient(Options()) {}

HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = options;
}

HttpClient::~HttpClient() {
  for (auto& h : impl_->idle) Release(h);
}

namespace {

constexpr int kMaxRedirects = 10;

// One request and its answer, on handles taken for the exchange. Errors are not yet named
// after the exchange. Without a deadline (time_point::max()) curl's own limits stay off.
Result<HttpClientResponse> Once(const Context& ctx, Handles h, const HttpClientRequest& request,
                                size_t body_cap, std::chrono::steady_clock::time_point deadline,
                                bool no_proxy) {
  CURL* e = h.easy;
  curl_easy_reset(e);

  Transfer t;
  t.cap = body_cap;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by the caller (FollowRedirect): curl would re-send a body to any
  // origin a 307 or 308 points at.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // An empty proxy name overrides http_proxy and the like from the environment.
  if (no_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(ErrTimeLimit());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  const std::string& m = request.method;
  if (m == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (m == "GET" && !request.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (request.body || m == "POST") {
    const std::string empty;
    const std::string& body = request.body ? *request.body : empty;
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }

  Slist headers;
  bool ok = true;
  for (const auto& hd : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    ok = ok && Append(headers, hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  // No "Expect: 100-continue" round trip, and no form content type curl would add for a body.
  ok = ok && Append(headers, "Expect:");
  if (!FindHeader(request.headers, "Content-Type")) ok = ok && Append(headers, "Content-Type:");
  if (!ok) return Fail("libcurl: out of memory");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  std::atomic<bool> cancelled{false};
  curl_multi_add_handle(h.multi, e);
  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    CURLM* multi = h.multi;
    auto reg = ctx.OnDone([&cancelled, multi] {
      cancelled.store(true);
      curl_multi_wakeup(multi);
    });
    while (!cancelled.load()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h.multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        finished = true;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(h.multi, e);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);

  if (cancelled.load() && !finished) {
    auto err = ctx.Err();
    return Fail(err ? *err : ErrCanceled());
  }
  if (t.headers_capped) {
    return Fail("answer headers exceed " + std::to_string(kMaxAnswerHeaderBytes) + " bytes");
  }
  if (result == CURLE_WRITE_ERROR && t.capped) result = CURLE_OK;
  if (result != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
    if (result == CURLE_OPERATION_TIMEDOUT) return Fail(ErrTimeLimit());
    std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
    if (result == CURLE_COULDNT_CONNECT && os_errno != 0) {
      text += " (" + std::system_category().message(static_cast<int>(os_errno)) + ")";
    }
    if (result == CURLE_COULDNT_CONNECT) {
      return Fail(Error::WithCause("libcurl: " + text, ErrCannotConnect()));
    }
    return Fail("libcurl: " + text);
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  t.response.status = static_cast<int>(code);
  return std::move(t.response);
}

}  // namespace

Result<HttpClientResponse> HttpClient::Do(const Context& ctx, const HttpClientRequest& request,
                                          size_t body_cap) {
  const std::string name = HttpExchangeName(request.method, request.url);
  if (auto url = ParseHttpUrl(request.url); !url) return Wrap(name, url.error());
  if (auto err = ctx.Err()) return Wrap(name, *err);

  auto taken = impl_->Take();
  if (!taken) return Wrap(name, taken.error());
  // Handles whose last transfer failed mid-way are fine to keep: curl closes the connection of
  // an unfinished transfer when the easy handle leaves the multi handle.
  struct PutOnExit {
    Impl& impl;
    Handles h;
    ~PutOnExit() { impl.Put(h); }
  } handles{*impl_, *taken};

  // The time limit covers the whole exchange, redirects included.
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (impl_->options.timeout.count() > 0) {
    deadline = std::chrono::steady_clock::now() + impl_->options.timeout;
  }
  HttpClientRequest hop = request;
  for (int redirects = 0;; ++redirects) {
    auto answer = Once(ctx, handles.h, hop, body_cap, deadline, impl_->options.no_proxy);
    if (!answer) return Wrap(name, answer.error());
    auto location = FindHeader(answer->headers, "Location");
    if (!IsFollowedRedirect(answer->status) || !location || location->empty()) {
      return std::move(*answer);
    }
    if (redirects == kMaxRedirects) {
      return Wrap(name, Error("stopped after " + std::to_string(kMaxRedirects) + " redirects"));
    }
    if (auto r = FollowRedirect(hop, answer->status, *location); !r) return Wrap(name, r.error());
  }
}

}  // namespace qv
