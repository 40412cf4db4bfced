// WinHTTP back end, in asynchronous mode: each step (send, answer headers, each read) is
// started and then waited for on a condition variable that a Context's end also wakes. On
// cancellation this thread closes the request handle itself, so no other thread ever touches a
// handle that may already be closed and reused. Everything a late completion may still write
// (state, read buffer, request body) lives in a shared block that the handle's closing
// notification releases last.
//
// WinHTTP's own redirect handling is switched off: it would resend every added header, the
// bearer token included, to wherever a redirect points. Redirects are followed here instead.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which must come before it.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/mutex.h"

namespace qv {

namespace {

constexpr int kMaxRedirects = 10;
constexpr DWORD kReadChunk = 64 * 1024;
// How long the second look at a failed connect may take (ConnectRefused).
constexpr std::chrono::milliseconds kRefusalLimit{1000};

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// "<step>: <system text>", with WinHTTP's own codes looked up in its module.
Error WinHttpError(std::string_view step, DWORD code) {
  wchar_t* buf = nullptr;
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = nullptr;
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    module = GetModuleHandleW(L"winhttp.dll");
    if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  }
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = Narrow(std::wstring_view(buf, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buf != nullptr) LocalFree(buf);
  if (text.empty()) text = "error " + std::to_string(code);
  return Error(std::string(step) + ": " + text);
}

// What the status callback reports about the one request it serves.
struct RequestState {
  Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;   // the step being waited for completed
  DWORD error GUARDED_BY(mu) = 0;     // its failure, if any
  DWORD bytes GUARDED_BY(mu) = 0;     // bytes of a completed read
  bool ended GUARDED_BY(mu) = false;  // the exchange's context ended
  std::string body;                   // the request body, kept until WinHTTP has sent it
  std::vector<char> read;             // the buffer reads complete into
};

// The callback's context value: owns a reference until the handle has closed.
struct Holder {
  std::shared_ptr<RequestState> state;
};

void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  // WinHTTP hands back the context value we gave it as an integer.
  auto* holder = reinterpret_cast<Holder*>(context);  // NOLINT(performance-no-int-to-ptr)
  if (holder == nullptr) return;
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete holder;
    return;
  }
  RequestState& st = *holder->state;
  {
    MutexLock lock(st.mu);
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        st.done = true;
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        st.bytes = length;
        st.done = true;
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        st.error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
        if (st.error == 0) st.error = ERROR_WINHTTP_INTERNAL_ERROR;
        st.done = true;
        break;
      default:
        return;
    }
  }
  st.cv.notify_all();
}

Error HeadersTooLarge() {
  return Error("answer headers exceed " + std::to_string(kMaxAnswerHeaderBytes) + " bytes");
}

// WinHTTP reports every failed connect alike (ERROR_WINHTTP_CANNOT_CONNECT), while a refusal is
// the one failure that proves nothing listens on the port: a connect of our own to the same
// address literal tells them apart. Anything but a refusal within limit (a host name, no local
// port left, a time-out) counts as not refused.
bool ConnectRefused(const HttpUrl& url, std::chrono::milliseconds limit) {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(url.port);
  if (getaddrinfo(url.host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) {
    return false;
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> hold(res, freeaddrinfo);
  SOCKET s = ::socket(res->ai_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  u_long nonblocking = 1;
  ioctlsocket(s, FIONBIO, &nonblocking);
  int err = 0;
  if (::connect(s, res->ai_addr, static_cast<int>(res->ai_addrlen)) != 0) {
    err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      fd_set failed;
      FD_ZERO(&failed);
      FD_SET(s, &failed);
      fd_set done = failed;
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(limit).count();
      timeval tv{static_cast<long>(us / 1000000), static_cast<long>(us % 1000000)};
      err = 0;
      if (select(0, nullptr, &done, &failed, &tv) > 0 && FD_ISSET(s, &failed)) {
        int len = sizeof err;
        getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len);
      }
    }
  }
  closesocket(s);
  return err == WSAECONNREFUSED;
}

struct HandleCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

struct Answer {
  HttpClientResponse response;
  std::string location;  // of a redirect
};

}  // namespace

struct HttpClient::Impl {
  Options options;
  HINTERNET session = nullptr;
  Error open_error{""};

  // One request and its answer. When ctx ends first, sets stopped and returns an empty answer.
  Result<Answer> Once(const Context& ctx, const std::string& method, const HttpUrl& url,
                      const HttpHeaders& headers, const std::optional<std::string>& body,
                      size_t cap, bool& stopped);
};

HttpClient::HttpClient() : HttpClient(Options()) {}

namespace {

// A session with the proxy rule of options; null when it cannot be opened.
HINTERNET OpenSession(const HttpClient::Options& options) {
  HINTERNET session;
  if (options.no_proxy) {
    session = WinHttpOpen(L"quorvane-client", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  } else {
    session = WinHttpOpen(L"quorvane-client", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  if (session == nullptr && !options.no_proxy) {  // before Windows 8.1
    session = WinHttpOpen(L"quorvane-client", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  return session;
}

}  // namespace

HttpClient::HttpClient(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  impl_->session = OpenSession(options);
  if (impl_->session == nullptr) impl_->open_error = WinHttpError("WinHttpOpen", GetLastError());
}

// WinHTTP keeps its connections with the session: a new session starts without any. The old
// one is kept when no new one can be opened.
void HttpClient::CloseIdle() {
  HINTERNET fresh = OpenSession(impl_->options);
  if (fresh == nullptr) return;
  if (impl_->session != nullptr) WinHttpCloseHandle(impl_->session);
  impl_->session = fresh;
}

HttpClient::~HttpClient() {
  if (impl_->session != nullptr) WinHttpCloseHandle(impl_->session);
}

Result<Answer> HttpClient::Impl::Once(const Context& ctx, const std::string& method,
                                      const HttpUrl& url, const HttpHeaders& headers,
                                      const std::optional<std::string>& body, size_t cap,
                                      bool& stopped) {
  Handle connect(WinHttpConnect(session, Widen(url.host).c_str(), url.port, 0));
  if (!connect) return Fail(WinHttpError("WinHttpConnect", GetLastError()));
  const std::wstring wmethod = Widen(method);
  const std::wstring wpath = Widen(url.path);
  Handle request(WinHttpOpenRequest(connect.get(), wmethod.c_str(), wpath.c_str(), nullptr,
                                    WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    url.scheme == "https" ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return Fail(WinHttpError("WinHttpOpenRequest", GetLastError()));
  HINTERNET req = request.get();

  DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  // WinHTTP's own cap on the answer's headers, where it keeps one; the raw headers are checked
  // again below.
  DWORD max_headers = static_cast<DWORD>(kMaxAnswerHeaderBytes);
  WinHttpSetOption(req, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &max_headers, sizeof max_headers);
  // The exchange's limit is enforced through its context. WinHTTP's own per-step limits (30 s
  // for a receive) must not cut in before it, so with a limit each step gets the same one;
  // without a limit WinHTTP's defaults stay.
  if (options.timeout.count() > 0) {
    int t = static_cast<int>(std::min<int64_t>(options.timeout.count(), INT32_MAX));
    WinHttpSetTimeouts(req, t, t, t, t);
  }

  std::wstring extra;
  for (const auto& h : headers) extra += Widen(h.name) + L": " + Widen(h.value) + L"\r\n";
  if (!extra.empty() &&
      !WinHttpAddRequestHeaders(req, extra.c_str(), static_cast<DWORD>(extra.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return Fail(WinHttpError("WinHttpAddRequestHeaders", GetLastError()));
  }

  auto state = std::make_shared<RequestState>();
  if (body) state->body = *body;
  if (WinHttpSetStatusCallback(
          req, OnStatus,
          WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING,
          0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    return Fail(WinHttpError("WinHttpSetStatusCallback", GetLastError()));
  }
  // From here on the callback owns a reference; its closing notification drops it.
  auto* holder = new Holder{state};
  DWORD_PTR context_value = reinterpret_cast<DWORD_PTR>(holder);
  if (!WinHttpSetOption(req, WINHTTP_OPTION_CONTEXT_VALUE, &context_value, sizeof context_value)) {
    DWORD code = GetLastError();
    delete holder;
    return Fail(WinHttpError("WinHttpSetOption", code));
  }

  auto reg = ctx.OnDone([state] {
    {
      MutexLock lock(state->mu);
      state->ended = true;
    }
    state->cv.notify_all();
  });

  // Waits for the step just started. False when the context ended first; the caller then
  // returns, and closing the request handle cancels the step.
  auto wait = [&](std::string_view step) -> Result<bool> {
    MutexLock lock(state->mu);
    while (!state->done && !state->ended) lock.Wait(state->cv);
    if (!state->done) return false;
    state->done = false;
    if (state->error != 0) {
      DWORD code = state->error;
      state->error = 0;
      if (code == ERROR_WINHTTP_TIMEOUT && options.timeout.count() > 0) return Fail(ErrTimeLimit());
      if (code == ERROR_WINHTTP_HEADER_SIZE_OVERFLOW) return Fail(HeadersTooLarge());
      if (code == ERROR_WINHTTP_CANNOT_CONNECT) {
        const auto limit =
            options.timeout.count() > 0 ? std::min(options.timeout, kRefusalLimit) : kRefusalLimit;
        return Fail(Error::WithCause(WinHttpError(step, code).Text(), ConnectRefused(url, limit)
                                                                          ? ErrConnectionRefused()
                                                                          : ErrCannotConnect()));
      }
      return Fail(WinHttpError(step, code));
    }
    return true;
  };
  auto step = [&](std::string_view name, BOOL started) -> Result<bool> {
    if (!started) return Fail(WinHttpError(name, GetLastError()));
    return wait(name);
  };

  const DWORD body_len = static_cast<DWORD>(state->body.size());
  auto sent = step("WinHttpSendRequest",
                   WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                      body_len > 0 ? state->body.data() : WINHTTP_NO_REQUEST_DATA,
                                      body_len, body_len, context_value));
  if (!sent) return Fail(sent.error());
  if (!*sent) {
    stopped = true;
    return Answer{};
  }
  auto headed = step("WinHttpReceiveResponse", WinHttpReceiveResponse(req, nullptr));
  if (!headed) return Fail(headed.error());
  if (!*headed) {
    stopped = true;
    return Answer{};
  }

  Answer a;
  DWORD code = 0;
  DWORD size = sizeof code;
  WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                      WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX);
  a.response.status = static_cast<int>(code);

  auto query_len = [&](DWORD what) {
    DWORD len = 0;
    WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &len,
                        WINHTTP_NO_HEADER_INDEX);
    return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? len : DWORD{0};
  };
  // len counts UTF-16 bytes and the final terminator; the text itself is half that.
  if (query_len(WINHTTP_QUERY_RAW_HEADERS_CRLF) / sizeof(wchar_t) > kMaxAnswerHeaderBytes + 1) {
    return Fail(HeadersTooLarge());
  }
  auto query_text = [&](DWORD what) {
    DWORD len = query_len(what);
    if (len == 0) return std::string();
    std::wstring buf(len / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(req, what, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &len,
                             WINHTTP_NO_HEADER_INDEX)) {
      return std::string();
    }
    buf.resize(len / sizeof(wchar_t));
    return Narrow(buf);
  };
  std::string reason = query_text(WINHTTP_QUERY_STATUS_TEXT);
  if (reason.empty()) reason = std::string(HttpStatusReason(a.response.status));
  a.response.status_text = std::to_string(a.response.status);
  if (!reason.empty()) a.response.status_text += " " + reason;

  std::string raw = query_text(WINHTTP_QUERY_RAW_HEADERS_CRLF);
  size_t pos = raw.find("\r\n");  // skip the status line
  while (pos != std::string::npos && pos + 2 < raw.size()) {
    size_t start = pos + 2;
    size_t end = raw.find("\r\n", start);
    std::string_view line(raw.data() + start,
                          (end == std::string::npos ? raw.size() : end) - start);
    pos = end;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    a.response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  if (auto loc = FindHeader(a.response.headers, "Location")) a.location = std::string(*loc);

  // A followed redirect's body is of no interest; closing drops the connection's rest.
  if (IsFollowedRedirect(a.response.status) && !a.location.empty()) return a;

  state->read.resize(kReadChunk);
  while (a.response.body.size() < cap) {
    DWORD want = static_cast<DWORD>(std::min<size_t>(kReadChunk, cap - a.response.body.size()));
    auto got = step("WinHttpReadData", WinHttpReadData(req, state->read.data(), want, nullptr));
    if (!got) return Fail(got.error());
    if (!*got) {
      stopped = true;
      return Answer{};
    }
    DWORD n;
    {
      MutexLock lock(state->mu);
      n = state->bytes;
    }
    if (n == 0) break;
    a.response.body.append(state->read.data(), n);
  }
  return a;
}

Result<HttpClientResponse> HttpClient::Do(const Context& ctx, const HttpClientRequest& request,
                                          size_t body_cap) {
  const std::string name = HttpExchangeName(request.method, request.url);
  if (auto first = ParseHttpUrl(request.url); !first) return Wrap(name, first.error());
  if (auto err = ctx.Err()) return Wrap(name, *err);
  if (impl_->session == nullptr) return Wrap(name, impl_->open_error);

  // The time limit is a child context, so one mechanism ends the exchange either way.
  auto [xctx, xcancel] = impl_->options.timeout.count() > 0
                             ? WithTimeout(ctx, impl_->options.timeout)
                             : WithCancel(ctx);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancel_on_exit{xcancel};

  HttpClientRequest hop = request;
  for (int redirects = 0;; ++redirects) {
    auto url = ParseHttpUrl(hop.url);
    if (!url) return Wrap(name, url.error());
    bool stopped = false;
    auto answer = impl_->Once(xctx, hop.method, *url, hop.headers, hop.body, body_cap, stopped);
    if (stopped) {
      if (auto err = ctx.Err()) return Wrap(name, *err);
      return Wrap(name, ErrTimeLimit());
    }
    if (!answer) return Wrap(name, answer.error());
    const int code = answer->response.status;
    if (!IsFollowedRedirect(code) || answer->location.empty()) return std::move(answer->response);
    if (redirects == kMaxRedirects) {
      return Wrap(name, Error("stopped after " + std::to_string(kMaxRedirects) + " redirects"));
    }
    if (auto r = FollowRedirect(hop, code, answer->location); !r) return Wrap(name, r.error());
  }
}

}  // namespace qv
