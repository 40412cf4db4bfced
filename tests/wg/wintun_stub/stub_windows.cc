// A stand-in for wintun.dll, built by us for the tests: the adapter functions the device calls,
// with the same names, signatures and calling convention, backed by in-memory queues (or a UDP
// bridge), plus the hooks in hooks_windows.h. It checks how it is used, so a test sees the
// device's mistakes as counts instead of crashes.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wg/wintun_stub/hooks_windows.h"

namespace {

constexpr DWORD kMinCapacity = 0x20000;
constexpr DWORD kMaxCapacity = 0x4000000;
constexpr DWORD kMaxPacket = 0xFFFF;
// Bounds on what waits in either direction; beyond them packets are refused or dropped.
constexpr size_t kMaxQueued = 4096;
// How often a bridged session wakes to check for its end, and every how many wakes it
// announces itself.
constexpr int kBridgeTickMs = 250;
constexpr int kHelloEveryTicks = 4;

struct Session;

struct Adapter {
  Session* session = nullptr;
};

struct Session {
  Adapter* adapter = nullptr;
  HANDLE read_event = nullptr;
  std::deque<std::vector<BYTE>> inbound;
  std::list<std::vector<BYTE>> lent;     // received and not yet released
  std::list<std::vector<BYTE>> sending;  // allocated and not yet sent
  // Bridged mode.
  SOCKET sock = INVALID_SOCKET;
  sockaddr_in to{};
  bool ending = false;
  std::thread bridge;
};

std::mutex mu;
std::condition_variable sent_cv;
std::vector<std::unique_ptr<Adapter>> adapters;  // guarded by mu
std::vector<std::unique_ptr<Session>> sessions;  // guarded by mu
std::deque<std::vector<BYTE>> sent;              // guarded by mu
std::map<std::string, DWORD> failures;           // guarded by mu
QvStubState state{};                             // guarded by mu

template <typename T>
bool Live(const std::vector<std::unique_ptr<T>>& v, const T* p) {
  return std::any_of(v.begin(), v.end(), [p](const auto& e) { return e.get() == p; });
}

template <typename T>
void Erase(std::vector<std::unique_ptr<T>>& v, const T* p) {
  std::erase_if(v, [p](const auto& e) { return e.get() == p; });
}

// The injected error for function, or 0; needs mu held.
DWORD Failure(const char* function) {
  auto it = failures.find(function);
  return it == failures.end() ? 0 : it->second;
}

// With QV_WINTUN_RECORD naming a file, appends one line per adapter or session event, with the
// counts after it, so a scenario whose process has exited can still see what it left open.
// Needs mu held.
void Record(const char* event) {
  WCHAR path[MAX_PATH];
  const DWORD len = GetEnvironmentVariableW(L"QV_WINTUN_RECORD", path, MAX_PATH);
  if (len == 0 || len >= MAX_PATH) return;
  FILE* f = _wfopen(path, L"ab");
  if (f == nullptr) return;
  std::fprintf(f, "%s open_adapters=%ld open_sessions=%ld misuse=%ld\n", event, state.open_adapters,
               state.open_sessions, state.misuse);
  std::fclose(f);
}

void CopyName(WCHAR (&to)[128], LPCWSTR from) {
  to[0] = L'\0';
  if (from != nullptr) wcsncpy(to, from, 127);
  to[127] = L'\0';
}

// Receives a bridged session's datagrams as packets and announces the session until it ends.
void BridgeLoop(Session* s) {
  std::vector<char> buf(kMaxPacket + 1);
  for (int tick = 0;; ++tick) {
    {
      std::lock_guard lock(mu);
      if (s->ending) return;
    }
    if (tick % kHelloEveryTicks == 0) {
      sendto(s->sock, buf.data(), 0, 0, reinterpret_cast<const sockaddr*>(&s->to), sizeof s->to);
    }
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(s->sock, &rd);
    timeval tv{0, kBridgeTickMs * 1000};
    if (select(0, &rd, nullptr, nullptr, &tv) <= 0) continue;
    // A port nobody listens on yet answers a datagram with an error on the next receive;
    // that only means the far side is not up yet.
    const int n = recv(s->sock, buf.data(), static_cast<int>(buf.size()), 0);
    if (n <= 0 || static_cast<DWORD>(n) > kMaxPacket) continue;
    std::lock_guard lock(mu);
    if (s->inbound.size() >= kMaxQueued) continue;
    s->inbound.emplace_back(buf.begin(), buf.begin() + n);
    SetEvent(s->read_event);
  }
}

// A loopback "a.b.c.d:port" from QV_WINTUN_BRIDGE; false when unset or not such an address.
bool BridgeTarget(sockaddr_in& out, bool& wanted) {
  char text[64];
  const DWORD len = GetEnvironmentVariableA("QV_WINTUN_BRIDGE", text, sizeof text);
  wanted = len > 0;
  if (len == 0 || len >= sizeof text) return false;
  std::string s(text, len);
  const size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  out = {};
  out.sin_family = AF_INET;
  if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &out.sin_addr) != 1) return false;
  const int port = atoi(s.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return false;
  out.sin_port = htons(static_cast<u_short>(port));
  // Only ever this machine's loopback.
  return (ntohl(out.sin_addr.s_addr) >> 24) == 127;
}

// Opens the bridge socket on loopback; false on failure.
bool OpenBridge(Session& s, const sockaddr_in& to) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  SOCKET sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock == INVALID_SOCKET ||
      bind(sock, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    if (sock != INVALID_SOCKET) closesocket(sock);
    WSACleanup();
    return false;
  }
  s.sock = sock;
  s.to = to;
  return true;
}

}  // namespace

// The incomplete build leaves one entry point out, for the test of a DLL that lacks one.
#ifdef QV_STUB_WITHOUT_SEND
#define QV_STUB_SEND_EXPORT
#else
#define QV_STUB_SEND_EXPORT __declspec(dllexport)
#endif

extern "C" {

__declspec(dllexport) Adapter* WINAPI
    WintunCreateAdapter(LPCWSTR name, LPCWSTR tunnel_type, const GUID* requested_guid) {
  std::lock_guard lock(mu);
  CopyName(state.last_name, name);
  CopyName(state.last_tunnel_type, tunnel_type);
  state.last_guid_given = requested_guid != nullptr;
  if (DWORD err = Failure("WintunCreateAdapter"); err != 0) {
    SetLastError(err);
    return nullptr;
  }
  if (name == nullptr || tunnel_type == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  adapters.push_back(std::make_unique<Adapter>());
  ++state.adapters_created;
  ++state.open_adapters;
  Record("create");
  return adapters.back().get();
}

__declspec(dllexport) void WINAPI WintunEndSession(Session* session);

__declspec(dllexport) void WINAPI WintunCloseAdapter(Adapter* adapter) {
  Session* open = nullptr;
  {
    std::lock_guard lock(mu);
    if (!Live(adapters, adapter)) {
      ++state.misuse;
      return;
    }
    open = adapter->session;
    if (open != nullptr) ++state.misuse;
  }
  // The real driver would pull the ring from under the session; end it so nothing leaks.
  if (open != nullptr) WintunEndSession(open);
  std::lock_guard lock(mu);
  Erase(adapters, adapter);
  --state.open_adapters;
  Record("close");
}

__declspec(dllexport) Session* WINAPI WintunStartSession(Adapter* adapter, DWORD capacity) {
  sockaddr_in to{};
  bool bridged = false;
  const bool target_ok = BridgeTarget(to, bridged);
  std::lock_guard lock(mu);
  state.last_capacity = capacity;
  if (!Live(adapters, adapter)) {
    ++state.misuse;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (DWORD err = Failure("WintunStartSession"); err != 0) {
    SetLastError(err);
    return nullptr;
  }
  if (capacity < kMinCapacity || capacity > kMaxCapacity || (capacity & (capacity - 1)) != 0 ||
      adapter->session != nullptr || (bridged && !target_ok)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto s = std::make_unique<Session>();
  s->adapter = adapter;
  s->read_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (bridged && !OpenBridge(*s, to)) {
    CloseHandle(s->read_event);
    SetLastError(ERROR_NETWORK_UNREACHABLE);
    return nullptr;
  }
  if (bridged) s->bridge = std::thread(BridgeLoop, s.get());
  adapter->session = s.get();
  sessions.push_back(std::move(s));
  ++state.sessions_started;
  ++state.open_sessions;
  Record(bridged ? "start bridged" : "start");
  return sessions.back().get();
}

__declspec(dllexport) void WINAPI WintunEndSession(Session* session) {
  std::thread bridge;
  {
    std::lock_guard lock(mu);
    if (!Live(sessions, session)) {
      ++state.misuse;
      return;
    }
    if (!session->lent.empty()) ++state.misuse;
    session->ending = true;
    bridge = std::move(session->bridge);
  }
  // Outside the lock: the bridge thread takes it to see that the session is ending.
  if (bridge.joinable()) bridge.join();
  std::lock_guard lock(mu);
  if (session->sock != INVALID_SOCKET) {
    closesocket(session->sock);
    WSACleanup();
  }
  CloseHandle(session->read_event);
  state.unreleased -= static_cast<LONG>(session->lent.size());
  session->adapter->session = nullptr;
  Erase(sessions, session);
  --state.open_sessions;
  Record("end");
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(Session* session) {
  std::lock_guard lock(mu);
  if (!Live(sessions, session)) {
    ++state.misuse;
    return nullptr;
  }
  return session->read_event;
}

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(Session* session, DWORD* packet_size) {
  std::lock_guard lock(mu);
  if (!Live(sessions, session)) {
    ++state.misuse;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (DWORD err = Failure("WintunReceivePacket"); err != 0) {
    SetLastError(err);
    return nullptr;
  }
  if (session->inbound.empty()) {
    ++state.empty_receives;
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  session->lent.push_back(std::move(session->inbound.front()));
  session->inbound.pop_front();
  ++state.unreleased;
  *packet_size = static_cast<DWORD>(session->lent.back().size());
  return session->lent.back().data();
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(Session* session, const BYTE* packet) {
  std::lock_guard lock(mu);
  if (!Live(sessions, session)) {
    ++state.misuse;
    return;
  }
  auto it = std::find_if(session->lent.begin(), session->lent.end(),
                         [packet](const auto& p) { return p.data() == packet; });
  if (it == session->lent.end()) {
    ++state.misuse;
    return;
  }
  session->lent.erase(it);
  --state.unreleased;
}

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(Session* session, DWORD packet_size) {
  std::lock_guard lock(mu);
  if (!Live(sessions, session)) {
    ++state.misuse;
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (DWORD err = Failure("WintunAllocateSendPacket"); err != 0) {
    SetLastError(err);
    return nullptr;
  }
  if (packet_size == 0 || packet_size > kMaxPacket) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  session->sending.emplace_back(packet_size);
  return session->sending.back().data();
}

QV_STUB_SEND_EXPORT void WINAPI WintunSendPacket(Session* session, const BYTE* packet) {
  std::vector<BYTE> p;
  SOCKET sock = INVALID_SOCKET;
  sockaddr_in to{};
  {
    std::lock_guard lock(mu);
    if (!Live(sessions, session)) {
      ++state.misuse;
      return;
    }
    auto it = std::find_if(session->sending.begin(), session->sending.end(),
                           [packet](const auto& q) { return q.data() == packet; });
    if (it == session->sending.end()) {
      ++state.misuse;
      return;
    }
    p = std::move(*it);
    session->sending.erase(it);
    if (session->sock == INVALID_SOCKET) {
      if (sent.size() >= kMaxQueued) sent.pop_front();  // nobody is taking: keep recent
      sent.push_back(std::move(p));
      sent_cv.notify_all();
      return;
    }
    sock = session->sock;
    to = session->to;
  }
  // The socket stays open until the session ends, which the device never does during a send.
  sendto(sock, reinterpret_cast<const char*>(p.data()), static_cast<int>(p.size()), 0,
         reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

__declspec(dllexport) void QvStubReset() {
  std::lock_guard lock(mu);
  for (auto& s : sessions) s->inbound.clear();
  sent.clear();
  failures.clear();
  const LONG open_adapters = state.open_adapters;
  const LONG open_sessions = state.open_sessions;
  const LONG unreleased = state.unreleased;
  state = QvStubState{};
  state.open_adapters = open_adapters;
  state.open_sessions = open_sessions;
  state.unreleased = unreleased;
}

__declspec(dllexport) BOOL QvStubInject(const BYTE* packet, DWORD size) {
  std::lock_guard lock(mu);
  if (sessions.empty() || size == 0 || size > kMaxPacket) return FALSE;
  Session& s = *sessions.back();
  if (s.inbound.size() >= kMaxQueued) return FALSE;
  s.inbound.emplace_back(packet, packet + size);
  SetEvent(s.read_event);
  return TRUE;
}

__declspec(dllexport) LONG QvStubTake(BYTE* buf, DWORD cap, DWORD timeout_ms) {
  std::unique_lock lock(mu);
  if (!sent_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [] { return !sent.empty(); })) {
    return -1;
  }
  std::vector<BYTE> p = std::move(sent.front());
  sent.pop_front();
  std::memcpy(buf, p.data(), std::min<size_t>(cap, p.size()));
  return static_cast<LONG>(p.size());
}

__declspec(dllexport) void QvStubFail(const char* function, DWORD error) {
  std::lock_guard lock(mu);
  if (error == 0) {
    failures.erase(function);
  } else {
    failures[function] = error;
  }
}

__declspec(dllexport) void QvStubCounts(QvStubState* out) {
  std::lock_guard lock(mu);
  *out = state;
}

}  // extern "C"
