// Linux back end. Plain http:// requests that no proxy is to see go over a TCP socket of our
// own (PlainHttpTransport); https, and http through a proxy the environment names, go through
// libcurl. libcurl is loaded with dlopen on the first such exchange rather than linked: linked,
// it would map and initialise its TLS and authentication libraries in every client process,
// which then talks plain HTTP only.
//
// Each libcurl exchange drives one easy handle through a multi handle of its own, so a
// cancelled Context can wake the wait at once (curl_multi_wakeup) instead of at curl's next
// progress tick. Idle handle pairs are pooled; their connection caches make later exchanges
// reuse open connections. Redirects are followed here, one transfer per hop, by the rules
// both back ends share (FollowRedirect); each hop picks its transport anew.
#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/http_client.h"
#include "base/http_client_plain.h"
#include "base/mutex.h"
#include "base/strings.h"

namespace qv {

namespace {

// The libcurl functions this file calls, resolved once from the shared library.
struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// The library's soname: the runtime package provides it without the development files.
constexpr const char* kCurlLibrary = "libcurl.so.4";

// Loads libcurl and initialises it, once per process; it stays loaded for the process's life.
Result<const CurlApi*> Curl() {
  static const Result<CurlApi> kLoaded = []() -> Result<CurlApi> {
    void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      return Fail(Error(std::string("https and proxies need libcurl: ") +
                        (why != nullptr ? why : kCurlLibrary)));
    }
    CurlApi api{};
    bool missing = false;
    std::string missing_name;
    auto resolve = [&](auto& fn, const char* name) {
      void* sym = ::dlsym(lib, name);
      if (sym == nullptr && !missing) {
        missing = true;
        missing_name = name;
      }
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
    };
    resolve(api.global_init, "curl_global_init");
    resolve(api.easy_init, "curl_easy_init");
    resolve(api.easy_cleanup, "curl_easy_cleanup");
    resolve(api.easy_reset, "curl_easy_reset");
    resolve(api.easy_setopt, "curl_easy_setopt");
    resolve(api.easy_getinfo, "curl_easy_getinfo");
    resolve(api.easy_strerror, "curl_easy_strerror");
    resolve(api.multi_init, "curl_multi_init");
    resolve(api.multi_cleanup, "curl_multi_cleanup");
    resolve(api.multi_add_handle, "curl_multi_add_handle");
    resolve(api.multi_remove_handle, "curl_multi_remove_handle");
    resolve(api.multi_perform, "curl_multi_perform");
    resolve(api.multi_poll, "curl_multi_poll");
    resolve(api.multi_wakeup, "curl_multi_wakeup");
    resolve(api.multi_info_read, "curl_multi_info_read");
    resolve(api.multi_strerror, "curl_multi_strerror");
    resolve(api.slist_append, "curl_slist_append");
    resolve(api.slist_free_all, "curl_slist_free_all");
    if (missing) {
      return Fail(Error(std::string(kCurlLibrary) + " lacks " + missing_name + " (too old)"));
    }
    if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      return Fail(Error(std::string("libcurl: ") + api.easy_strerror(rc)));
    }
    return api;
  }();
  if (!kLoaded) return Fail(kLoaded.error());
  return &*kLoaded;
}

// Whether libcurl would send a plain http:// request through a proxy: it takes http_proxy
// (only in lower case, since a CGI program's HTTP_PROXY comes from a request header),
// all_proxy or ALL_PROXY, and then applies no_proxy itself.
bool EnvironmentNamesHttpProxy() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return true;
  }
  return false;
}

struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

void Release(const CurlApi& api, Handles& h) {
  if (h.easy != nullptr) api.easy_cleanup(h.easy);
  if (h.multi != nullptr) api.multi_cleanup(h.multi);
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
  const CurlApi* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(const CurlApi& api, Slist& list, const std::string& line) {
  curl_slist* next = api.slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

}  // namespace

struct HttpClient::Impl {
  Options options;
  PlainHttpTransport plain;
  Mutex mu;
  const CurlApi* curl GUARDED_BY(mu) = nullptr;  // set by the first libcurl exchange
  std::vector<Handles> idle GUARDED_BY(mu);

  static constexpr size_t kMaxIdle = 4;

  Result<std::pair<const CurlApi*, Handles>> Take() {
    auto api = Curl();
    if (!api) return Fail(api.error());
    {
      MutexLock lock(mu);
      curl = *api;
      if (!idle.empty()) {
        Handles h = idle.back();
        idle.pop_back();
        return std::pair{*api, h};
      }
    }
    Handles h;
    h.multi = (*api)->multi_init();
    h.easy = (*api)->easy_init();
    if (h.multi == nullptr || h.easy == nullptr) {
      Release(**api, h);
      return Fail("libcurl: out of memory");
    }
    return std::pair{*api, h};
  }

  // One hop of an exchange, over the transport its URL and the environment call for.
  Result<HttpClientResponse> Once(const Context& ctx, const HttpClientRequest& request,
                                  size_t body_cap, std::chrono::steady_clock::time_point deadline);

  void Put(const CurlApi& api, Handles h) {
    {
      MutexLock lock(mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(h);
        return;
      }
    }
    Release(api, h);
  }
};

HttpClient::HttpClient() : HttpClient(Options()) {}

HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
}

HttpClient::~HttpClient() {
  if (impl_->curl == nullptr) return;
  for (auto& h : impl_->idle) Release(*impl_->curl, h);
}

void HttpClient::CloseIdle() {
  impl_->plain.CloseIdle();
  // Pooled handle pairs carry curl's connection cache; released, their connections close.
  std::vector<Handles> idle;
  const CurlApi* api;
  {
    MutexLock lock(impl_->mu);
    idle.swap(impl_->idle);
    api = impl_->curl;
  }
  if (api == nullptr) return;
  for (auto& h : idle) Release(*api, h);
}

namespace {

constexpr int kMaxRedirects = 10;

// One request and its answer, on handles taken for the exchange. Errors are not yet named
// after the exchange. Without a deadline (time_point::max()) curl's own limits stay off.
Result<HttpClientResponse> CurlOnce(const CurlApi& api, const Context& ctx, Handles h,
                                    const HttpClientRequest& request, size_t body_cap,
                                    std::chrono::steady_clock::time_point deadline, bool no_proxy) {
  CURL* e = h.easy;
  api.easy_reset(e);

  Transfer t;
  t.cap = body_cap;
  char errbuf[CURL_ERROR_SIZE] = {};
  api.easy_setopt(e, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by the caller (FollowRedirect): curl would re-send a body to any
  // origin a 307 or 308 points at.
  api.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  api.easy_setopt(e, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  api.easy_setopt(e, CURLOPT_HEADERDATA, &t);
  // An empty proxy name overrides http_proxy and the like from the environment.
  if (no_proxy) api.easy_setopt(e, CURLOPT_PROXY, "");
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(ErrTimeLimit());
    api.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  const std::string& m = request.method;
  if (m == "POST") {
    api.easy_setopt(e, CURLOPT_POST, 1L);
  } else if (m == "GET" && !request.body) {
    api.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    api.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    api.easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (request.body || m == "POST") {
    const std::string empty;
    const std::string& body = request.body ? *request.body : empty;
    api.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    api.easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }

  Slist headers(nullptr, SlistDeleter{&api});
  bool ok = true;
  for (const auto& hd : request.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    ok = ok && Append(api, headers, hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  // No "Expect: 100-continue" round trip, and no form content type curl would add for a body.
  ok = ok && Append(api, headers, "Expect:");
  if (!FindHeader(request.headers, "Content-Type"))
    ok = ok && Append(api, headers, "Content-Type:");
  if (!ok) return Fail("libcurl: out of memory");
  api.easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  std::atomic<bool> cancelled{false};
  api.multi_add_handle(h.multi, e);
  CURLcode result = CURLE_OK;
  bool finished = false;
  {
    CURLM* multi = h.multi;
    auto reg = ctx.OnDone([&cancelled, &api, multi] {
      cancelled.store(true);
      api.multi_wakeup(multi);
    });
    while (!cancelled.load()) {
      int running = 0;
      CURLMcode mc = api.multi_perform(h.multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", api.multi_strerror(mc));
        finished = true;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = api.multi_info_read(h.multi, &left)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      api.multi_poll(h.multi, nullptr, 0, 1000, nullptr);
    }
  }
  api.multi_remove_handle(h.multi, e);
  api.easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  api.easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);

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
    api.easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
    if (result == CURLE_OPERATION_TIMEDOUT) return Fail(ErrTimeLimit());
    std::string text = errbuf[0] != '\0' ? errbuf : api.easy_strerror(result);
    if (result == CURLE_COULDNT_CONNECT && os_errno != 0) {
      text += " (" + std::system_category().message(static_cast<int>(os_errno)) + ")";
    }
    if (result == CURLE_COULDNT_CONNECT) {
      // Only a refusal says that nothing listens there.
      return Fail(Error::WithCause("libcurl: " + text, os_errno == ECONNREFUSED
                                                           ? ErrConnectionRefused()
                                                           : ErrCannotConnect()));
    }
    return Fail("libcurl: " + text);
  }
  long code = 0;
  api.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  t.response.status = static_cast<int>(code);
  return std::move(t.response);
}

}  // namespace

Result<HttpClientResponse> HttpClient::Impl::Once(const Context& ctx,
                                                  const HttpClientRequest& request, size_t body_cap,
                                                  std::chrono::steady_clock::time_point deadline) {
  auto url = ParseHttpUrl(request.url);
  if (!url) return Fail(url.error());
  if (url->scheme == "http" && (options.no_proxy || !EnvironmentNamesHttpProxy())) {
    return plain.Once(ctx, request, *url, body_cap, deadline);
  }
  auto taken = Take();
  if (!taken) return Fail(taken.error());
  auto [api, handles] = *taken;
  // Handles whose last transfer failed mid-way are fine to keep: curl closes the connection of
  // an unfinished transfer when the easy handle leaves the multi handle.
  auto answer = CurlOnce(*api, ctx, handles, request, body_cap, deadline, options.no_proxy);
  Put(*api, handles);
  return answer;
}

Result<HttpClientResponse> HttpClient::Do(const Context& ctx, const HttpClientRequest& request,
                                          size_t body_cap) {
  const std::string name = HttpExchangeName(request.method, request.url);
  if (auto url = ParseHttpUrl(request.url); !url) return Wrap(name, url.error());
  if (auto err = ctx.Err()) return Wrap(name, *err);

  // The time limit covers the whole exchange, redirects included.
  auto deadline = std::chrono::steady_clock::time_point::max();
  if (impl_->options.timeout.count() > 0) {
    deadline = std::chrono::steady_clock::now() + impl_->options.timeout;
  }
  HttpClientRequest hop = request;
  for (int redirects = 0;; ++redirects) {
    auto answer = impl_->Once(ctx, hop, body_cap, deadline);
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
