#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/mutex.h"
#include "base/text_windows.h"
#include "wg/tun_windows.h"

namespace qv::wg {

namespace {

// wintun.dll's entry points, written from its documented interface. The handles are opaque.
struct WintunAdapter;
struct WintunSession;
using WintunCreateAdapterFn = WintunAdapter*(WINAPI*)(LPCWSTR name, LPCWSTR tunnel_type,
                                                      const GUID* requested_guid);
using WintunCloseAdapterFn = void(WINAPI*)(WintunAdapter* adapter);
using WintunStartSessionFn = WintunSession*(WINAPI*)(WintunAdapter* adapter, DWORD capacity);
using WintunEndSessionFn = void(WINAPI*)(WintunSession* session);
using WintunGetReadWaitEventFn = HANDLE(WINAPI*)(WintunSession* session);
using WintunReceivePacketFn = BYTE*(WINAPI*)(WintunSession* session, DWORD* packet_size);
using WintunReleaseReceivePacketFn = void(WINAPI*)(WintunSession* session, const BYTE* packet);
using WintunAllocateSendPacketFn = BYTE*(WINAPI*)(WintunSession* session, DWORD packet_size);
using WintunSendPacketFn = void(WINAPI*)(WintunSession* session, const BYTE* packet);

// The largest packet either ring carries.
constexpr size_t kMaxPacketSize = 0xFFFF;
// Adapter names are limited to this many UTF-16 units, the terminating NUL included.
constexpr size_t kMaxNameUnits = 128;

struct WintunApi {
  WintunCreateAdapterFn create_adapter = nullptr;
  WintunCloseAdapterFn close_adapter = nullptr;
  WintunStartSessionFn start_session = nullptr;
  WintunEndSessionFn end_session = nullptr;
  WintunGetReadWaitEventFn get_read_wait_event = nullptr;
  WintunReceivePacketFn receive_packet = nullptr;
  WintunReleaseReceivePacketFn release_receive_packet = nullptr;
  WintunAllocateSendPacketFn allocate_send_packet = nullptr;
  WintunSendPacketFn send_packet = nullptr;
};

struct ModuleCloser {
  void operator()(HMODULE m) const { FreeLibrary(m); }
};
using ModuleOwner = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleCloser>;

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using HandleOwner = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleCloser>;

// The loaded DLL and every entry point we call, resolved together: a DLL that lacks any of
// them is refused as a whole, before an adapter exists that a half-working device would leak.
struct WintunLibrary {
  ModuleOwner module;
  WintunApi api;
};

template <typename Fn>
void Resolve(HMODULE module, const char* name, Fn& fn, std::string& missing) {
  FARPROC proc = GetProcAddress(module, name);
  if (proc == nullptr) {
    missing.append(missing.empty() ? "" : ", ").append(name);
    return;
  }
  // Through the generic function pointer type, the one conversion the compiler accepts
  // between unrelated function types without complaint.
  fn = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

Result<WintunLibrary> LoadWintun() {
  // The executable's folder and System32 only: the working folder and PATH may be writable by
  // someone with fewer rights than we run with.
  ModuleOwner module(LoadLibraryExW(
      L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (module == nullptr) return Fail("load wintun.dll: " + SystemMessage(GetLastError()));
  WintunLibrary lib{std::move(module), {}};
  HMODULE m = lib.module.get();
  WintunApi& a = lib.api;
  std::string missing;
  Resolve(m, "WintunCreateAdapter", a.create_adapter, missing);
  Resolve(m, "WintunCloseAdapter", a.close_adapter, missing);
  Resolve(m, "WintunStartSession", a.start_session, missing);
  Resolve(m, "WintunEndSession", a.end_session, missing);
  Resolve(m, "WintunGetReadWaitEvent", a.get_read_wait_event, missing);
  Resolve(m, "WintunReceivePacket", a.receive_packet, missing);
  Resolve(m, "WintunReleaseReceivePacket", a.release_receive_packet, missing);
  Resolve(m, "WintunAllocateSendPacket", a.allocate_send_packet, missing);
  Resolve(m, "WintunSendPacket", a.send_packet, missing);
  if (!missing.empty()) return Fail("wintun.dll lacks " + missing);
  return lib;
}

// An adapter that is closed (and so removed) when it goes out of scope, unless released.
class AdapterOwner {
 public:
  AdapterOwner(WintunAdapter* adapter, WintunCloseAdapterFn close)
      : adapter_(adapter), close_(close) {}
  ~AdapterOwner() { Reset(); }
  AdapterOwner(const AdapterOwner&) = delete;
  AdapterOwner& operator=(const AdapterOwner&) = delete;
  WintunAdapter* Get() const { return adapter_; }
  void Reset() {
    if (adapter_ != nullptr) close_(std::exchange(adapter_, nullptr));
  }

 private:
  WintunAdapter* adapter_;
  WintunCloseAdapterFn close_;
};

// A session that is ended when it goes out of scope. Its read event belongs to it.
class SessionOwner {
 public:
  SessionOwner(WintunSession* session, WintunEndSessionFn end) : session_(session), end_(end) {}
  ~SessionOwner() { Reset(); }
  SessionOwner(const SessionOwner&) = delete;
  SessionOwner& operator=(const SessionOwner&) = delete;
  WintunSession* Get() const { return session_; }
  void Reset() {
    if (session_ != nullptr) end_(std::exchange(session_, nullptr));
  }

 private:
  WintunSession* session_;
  WintunEndSessionFn end_;
};

Error SystemError(std::string_view op, DWORD code) {
  return Error(std::string(op) + ": " + SystemMessage(code));
}

// The ring reports that the adapter is going away: for the engine, the device is closed.
Error AdapterGone(std::string_view op) {
  return Error::WithCause(std::string(op) + ": " + SystemMessage(ERROR_HANDLE_EOF), ErrClosed());
}

class WintunDevice final : public WintunTun {
 public:
  WintunDevice(WintunLibrary lib, std::unique_ptr<AdapterOwner> adapter,
               std::unique_ptr<SessionOwner> session, HANDLE read_event, HandleOwner close_event,
               std::string name, int mtu)
      : lib_(std::move(lib)),
        adapter_(std::move(adapter)),
        session_(std::move(session)),
        read_event_(read_event),
        close_event_(std::move(close_event)),
        name_(std::move(name)),
        mtu_(mtu) {
    events_.push_back(TunEvent::kUp);
  }
  ~WintunDevice() override { (void)Close(); }
  WintunDevice(const WintunDevice&) = delete;
  WintunDevice& operator=(const WintunDevice&) = delete;

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    if (!Enter()) return Fail(ErrClosed());
    Result<size_t> out = ReadEntered(bufs, sizes, offset);
    Leave();
    return out;
  }

  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    if (!Enter()) return Fail(ErrClosed());
    Result<size_t> out = WriteEntered(bufs, offset);
    Leave();
    return out;
  }

  Result<int> Mtu() override {
    if (closed_.load()) return Fail(ErrClosed());
    return mtu_;
  }

  Result<std::string> Name() override {
    if (closed_.load()) return Fail(ErrClosed());
    return name_;
  }

  std::optional<TunEvent> NextEvent() override {
    MutexLock lock(mu_);
    while (!released_ && events_.empty()) lock.Wait(events_cv_);
    if (released_) return std::nullopt;
    TunEvent e = events_.front();
    events_.pop_front();
    return e;
  }

  size_t BatchSize() const override { return kBatchSize; }

  Result<void> Close() override {
    if (closed_.exchange(true)) {
      // Another Close is finishing; like it, return once the adapter is gone.
      MutexLock lock(mu_);
      while (!released_) lock.Wait(events_cv_);
      return Ok();
    }
    // Manual reset: it stays set, so every wait from now on returns at once.
    SetEvent(close_event_.get());
    {
      // Not std::atomic::wait: this toolchain's Windows library checks the value outside the
      // lock its notify uses, so a Leave landing in between is lost and Close sleeps for good.
      MutexLock lock(mu_);
      while (users_.load() != 0) lock.Wait(users_cv_);
    }
    // The session lives on the adapter, so it ends first.
    session_->Reset();
    adapter_->Reset();
    {
      MutexLock lock(mu_);
      released_ = true;
      events_.clear();
    }
    events_cv_.notify_all();
    return Ok();
  }

  uint64_t RingFullDrops() const override { return ring_full_.load(std::memory_order_relaxed); }
  uint64_t OversizeDrops() const override { return oversize_.load(std::memory_order_relaxed); }

 private:
  // Counts a call inside the session, so Close never ends it under that call.
  bool Enter() {
    users_.fetch_add(1);
    if (closed_.load()) {
      Leave();
      return false;
    }
    return true;
  }

  void Leave() {
    // Both sides use sequentially consistent operations: either Close sees this call counted,
    // or this call sees closed_ and wakes Close.
    if (users_.fetch_sub(1) == 1 && closed_.load()) {
      // Under the lock, so the wake cannot fall between Close's check and its wait.
      MutexLock lock(mu_);
      users_cv_.notify_all();
    }
  }

  Result<size_t> ReadEntered(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                             size_t offset) {
    const size_t want = std::min({bufs.size(), sizes.size(), kBatchSize});
    if (want == 0) return size_t{0};
    for (size_t i = 0; i < want; ++i) {
      if (bufs[i].size() <= offset) return Fail("read packet: buffer has no room after the offset");
    }
    WintunSession* session = session_->Get();
    const WintunApi& api = lib_.api;
    size_t got = 0;
    for (;;) {
      while (got < want) {
        DWORD size = 0;
        BYTE* packet = api.receive_packet(session, &size);
        if (packet == nullptr) {
          const DWORD code = GetLastError();
          if (code == ERROR_NO_MORE_ITEMS) break;
          if (got > 0) return got;  // the error comes back on the next call
          if (code == ERROR_HANDLE_EOF) return Fail(AdapterGone("read packet"));
          return Fail(SystemError("read packet", code));
        }
        std::span<uint8_t> b = bufs[got].subspan(offset);
        if (size <= b.size()) {
          std::memcpy(b.data(), packet, size);
          sizes[got++] = size;
        } else {
          oversize_.fetch_add(1, std::memory_order_relaxed);
        }
        api.release_receive_packet(session, packet);
      }
      if (got > 0) return got;
      // The ring is empty: sleep until the driver signals new packets, or until Close.
      const HANDLE waits[2] = {read_event_, close_event_.get()};
      const DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
      if (closed_.load()) return Fail(ErrClosed());
      if (r == WAIT_FAILED) return Fail(SystemError("wait for packets", GetLastError()));
    }
  }

  Result<size_t> WriteEntered(std::span<const std::span<uint8_t>> bufs, size_t offset) {
    WintunSession* session = session_->Get();
    const WintunApi& api = lib_.api;
    size_t sent = 0;
    for (std::span<uint8_t> b : bufs) {
      if (b.size() < offset) return Fail("write packet: buffer shorter than the offset");
      std::span<const uint8_t> p = b.subspan(offset);
      if (p.empty() || p.size() > kMaxPacketSize) {
        return Fail("write packet: " + std::to_string(p.size()) + " bytes is not a packet size");
      }
      BYTE* slot = api.allocate_send_packet(session, static_cast<DWORD>(p.size()));
      if (slot == nullptr) {
        const DWORD code = GetLastError();
        if (code == ERROR_BUFFER_OVERFLOW) {
          ring_full_.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        if (code == ERROR_HANDLE_EOF) return Fail(AdapterGone("write packet"));
        return Fail(SystemError("write packet", code));
      }
      std::memcpy(slot, p.data(), p.size());
      api.send_packet(session, slot);
      ++sent;
    }
    return sent;
  }

  // Declared in the order they were acquired, so they are released in reverse.
  const WintunLibrary lib_;
  const std::unique_ptr<AdapterOwner> adapter_;
  const std::unique_ptr<SessionOwner> session_;
  const HANDLE read_event_;  // owned by the session
  const HandleOwner close_event_;
  const std::string name_;
  const int mtu_;

  std::atomic<uint64_t> ring_full_{0};
  std::atomic<uint64_t> oversize_{0};
  std::atomic<bool> closed_{false};
  std::atomic<int> users_{0};

  Mutex mu_;
  std::condition_variable events_cv_;
  std::condition_variable users_cv_;  // with mu_: the last call inside the session has left
  std::deque<TunEvent> events_ GUARDED_BY(mu_);
  bool released_ GUARDED_BY(mu_) = false;  // session ended and adapter closed
};

std::unexpected<Error> CreatingInterface(const Error& cause) {
  return Wrap("Error creating interface", cause);
}

}  // namespace

Result<std::unique_ptr<TunDevice>> CreateWintunTun(std::string_view name, int mtu) {
  if (mtu < 68 || mtu > static_cast<int>(kMaxPacketSize)) {
    return CreatingInterface(Error("MTU " + std::to_string(mtu) + " out of range"));
  }
  auto wide = WideFromUtf8(name);
  if (!wide || wide->empty() || wide->size() >= kMaxNameUnits ||
      wide->find(L'\0') != std::wstring::npos) {
    return CreatingInterface(
        Error("adapter name " + Quote(name) + " is not 1 to 127 characters of valid text"));
  }
  auto lib = LoadWintun();
  if (!lib) return CreatingInterface(lib.error());
  const WintunApi& api = lib->api;
  HandleOwner close_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (close_event == nullptr) {
    return CreatingInterface(SystemError("create close event", GetLastError()));
  }
  // No fixed GUID: the system picks one, so two installations never claim the same adapter.
  WintunAdapter* adapter = api.create_adapter(wide->c_str(), L"WireGuard", nullptr);
  if (adapter == nullptr) return CreatingInterface(Error(SystemMessage(GetLastError())));
  auto adapter_owner = std::make_unique<AdapterOwner>(adapter, api.close_adapter);
  WintunSession* session = api.start_session(adapter, WintunTun::kRingCapacity);
  // Read the code before the adapter's removal (our owner's destructor) can overwrite it.
  if (session == nullptr)
    return Wrap("Error starting session", Error(SystemMessage(GetLastError())));
  auto session_owner = std::make_unique<SessionOwner>(session, api.end_session);
  HANDLE read_event = api.get_read_wait_event(session);
  if (read_event == nullptr) {
    return Wrap("Error starting session", SystemError("get read event", GetLastError()));
  }
  return std::make_unique<WintunDevice>(std::move(*lib), std::move(adapter_owner),
                                        std::move(session_owner), read_event,
                                        std::move(close_event), std::string(name), mtu);
}

}  // namespace qv::wg
