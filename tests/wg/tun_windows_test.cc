// The Wintun device against our wintun.dll stand-in, which sits beside this executable. The
// tests reach the stand-in's hooks through the same loaded module the device uses; the load
// tests run the probe from folders of their own, since a module already loaded here would be
// handed back whatever folders the device's load allows.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/text_windows.h"
#include "testutil/eventually.h"
#include "testutil/temp_dir.h"
#include "testutil/udp_collector.h"
#include "wg/tun_windows.h"
#include "wg/wintun_stub/hooks_windows.h"

namespace qv::wg {
namespace {

using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr size_t kOffset = 32;  // headroom the engine keeps in front of every packet

template <typename Fn>
Fn Hook(HMODULE m, const char* name) {
  FARPROC p = m == nullptr ? nullptr : GetProcAddress(m, name);
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(p));
}

struct Stub {
  QvStubResetFn reset = nullptr;
  QvStubInjectFn inject = nullptr;
  QvStubTakeFn take = nullptr;
  QvStubFailFn fail = nullptr;
  QvStubCountsFn counts = nullptr;

  bool Loaded() const { return reset && inject && take && fail && counts; }
  QvStubState Counts() const {
    QvStubState s{};
    counts(&s);
    return s;
  }
  bool Inject(const std::vector<uint8_t>& p) const {
    return inject(p.data(), static_cast<DWORD>(p.size()));
  }
  std::optional<std::vector<uint8_t>> Take() const {
    std::vector<uint8_t> p(0x10000);
    LONG n = take(p.data(), static_cast<DWORD>(p.size()), 5000);
    if (n < 0) return std::nullopt;
    p.resize(static_cast<size_t>(n));
    return p;
  }
};

// Loaded once, from beside this executable, and kept: the device's loads then share it.
const Stub& TheStub() {
  static const Stub kStub = [] {
    HMODULE m = LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
    return Stub{Hook<QvStubResetFn>(m, "QvStubReset"), Hook<QvStubInjectFn>(m, "QvStubInject"),
                Hook<QvStubTakeFn>(m, "QvStubTake"), Hook<QvStubFailFn>(m, "QvStubFail"),
                Hook<QvStubCountsFn>(m, "QvStubCounts")};
  }();
  return kStub;
}

// Distinct contents per packet, so a swapped or repeated packet shows.
std::vector<uint8_t> Packet(size_t size, uint8_t seed) {
  std::vector<uint8_t> p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
  return p;
}

// Read buffers as the engine passes them: room for a packet after kOffset bytes.
struct Batch {
  Batch(size_t count, size_t room) : store(count, std::vector<uint8_t>(kOffset + room)) {
    for (auto& s : store) bufs.emplace_back(s);
    sizes.resize(count);
  }
  std::vector<uint8_t> Packet(size_t i) const {
    auto begin = store[i].begin() + kOffset;
    return {begin, begin + static_cast<ptrdiff_t>(sizes[i])};
  }
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
};

// Each packet after kOffset bytes of headroom, as the engine writes.
Result<size_t> WritePackets(TunDevice& dev, const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<std::vector<uint8_t>> store;
  for (const auto& p : packets) {
    store.emplace_back(kOffset, 0xEE).insert(store.back().end(), p.begin(), p.end());
  }
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  return dev.Write(bufs, kOffset);
}

class WintunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub_.Loaded()) << "no wintun.dll stand-in with its hooks beside the test";
    stub_.reset();
  }
  void TearDown() override {
    QvStubState s = stub_.Counts();
    EXPECT_EQ(s.misuse, 0) << "the device used the adapter functions wrongly";
    EXPECT_EQ(s.unreleased, 0) << "received packets were never released";
    stub_.reset();
  }

  std::unique_ptr<TunDevice> Create() {
    auto dev = CreateWintunTun("QuorVane", 1420);
    EXPECT_TRUE(dev.has_value()) << dev.error().Text();
    return dev ? std::move(*dev) : nullptr;
  }

  const Stub& stub_ = TheStub();
};

TEST_F(WintunTest, AdapterSessionAndTheirEnd) {
  auto dev = Create();
  ASSERT_NE(dev, nullptr);
  QvStubState s = stub_.Counts();
  EXPECT_EQ(s.open_adapters, 1);
  EXPECT_EQ(s.open_sessions, 1);
  EXPECT_STREQ(s.last_name, L"QuorVane");
  EXPECT_STREQ(s.last_tunnel_type, L"WireGuard");
  EXPECT_FALSE(s.last_guid_given);
  // The stand-in refuses a capacity that is not a power of two from 128 KiB to 64 MiB.
  EXPECT_EQ(s.last_capacity, WintunTun::kRingCapacity);
  EXPECT_EQ(*dev->Name(), "QuorVane");
  EXPECT_EQ(*dev->Mtu(), 1420);
  EXPECT_GT(dev->BatchSize(), 1u);
  EXPECT_EQ(dev->NextEvent(), TunEvent::kUp);

  ASSERT_TRUE(dev->Close().has_value());
  s = stub_.Counts();
  EXPECT_EQ(s.open_adapters, 0);
  EXPECT_EQ(s.open_sessions, 0);
  EXPECT_TRUE(dev->Close().has_value());
  EXPECT_EQ(dev->NextEvent(), std::nullopt);
  Batch b(2, 1500);
  for (const Error& e :
       {dev->Read(b.bufs, b.sizes, kOffset).error(), WritePackets(*dev, {Packet(60, 1)}).error(),
        dev->Mtu().error(), dev->Name().error()}) {
    EXPECT_TRUE(Is(e, ErrClosed())) << e.Text();
  }
}

// What waits in the ring comes back in order, as many packets per Read as the buffers and the
// batch allow, without a Read looking at an empty ring while packets wait; the same packets go
// out again in one Write.
TEST_F(WintunTest, PacketsBothWaysInOrderAndInBatches) {
  constexpr size_t kBatch = WintunTun::kBatchSize;
  struct Case {
    std::string name;
    std::vector<std::vector<uint8_t>> packets;
    size_t buffers, room;
    std::vector<size_t> reads;  // packets each Read returns
  };
  std::vector<Case> cases = {
      {"fewer buffers than packets",
       {Packet(20, 1), Packet(1420, 2), Packet(1, 3), Packet(0xFFFF, 4), Packet(60, 5)},
       3,
       0xFFFF,
       {3, 2}},
      {"a backlog beyond the batch", {}, 3 * kBatch, 1500, {kBatch, kBatch, 22}},
  };
  for (size_t i = 0; i < 2 * kBatch + 22; ++i) {
    cases[1].packets.push_back(Packet(40 + i, static_cast<uint8_t>(i)));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_.reset();
    auto dev = Create();
    ASSERT_NE(dev, nullptr);
    for (const auto& p : c.packets) ASSERT_TRUE(stub_.Inject(p));
    Batch b(c.buffers, c.room);
    std::vector<std::vector<uint8_t>> got;
    for (size_t want : c.reads) {
      auto n = dev->Read(b.bufs, b.sizes, kOffset);
      ASSERT_TRUE(n.has_value()) << n.error().Text();
      ASSERT_EQ(*n, want);
      for (size_t i = 0; i < *n; ++i) got.push_back(b.Packet(i));
    }
    EXPECT_EQ(got, c.packets);
    QvStubState s = stub_.Counts();
    EXPECT_EQ(s.unreleased, 0);
    EXPECT_EQ(s.empty_receives, 1) << "only the last Read may find the ring empty";

    auto w = WritePackets(*dev, c.packets);
    ASSERT_TRUE(w.has_value()) << w.error().Text();
    EXPECT_EQ(*w, c.packets.size());
    for (size_t i = 0; i < c.packets.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "packet " << i);
      EXPECT_EQ(stub_.Take(), c.packets[i]);
    }
    ASSERT_TRUE(dev->Close().has_value());
  }
}

TEST_F(WintunTest, BlockedReadWakesForAPacketAndIdlesWithoutPolling) {
  auto dev = Create();
  ASSERT_NE(dev, nullptr);
  Batch b(4, 1500);
  auto reader = std::async(std::launch::async, [&] { return dev->Read(b.bufs, b.sizes, kOffset); });
  ASSERT_TRUE(testutil::Eventually([&] { return stub_.Counts().empty_receives > 0; }));
  const LONG polls = stub_.Counts().empty_receives;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(stub_.Counts().empty_receives, polls) << "an idle Read keeps asking the ring";
  EXPECT_EQ(reader.wait_for(0ms), std::future_status::timeout);

  const std::vector<uint8_t> p = Packet(84, 9);
  ASSERT_TRUE(stub_.Inject(p));
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto n = reader.get();
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(b.Packet(0), p);
}

TEST_F(WintunTest, CloseWakesABlockedReadAtOnce) {
  auto dev = Create();
  ASSERT_NE(dev, nullptr);
  Batch b(4, 1500);
  auto reader = std::async(std::launch::async, [&] { return dev->Read(b.bufs, b.sizes, kOffset); });
  ASSERT_TRUE(testutil::Eventually([&] { return stub_.Counts().empty_receives > 0; }));
  std::this_thread::sleep_for(50ms);  // into its wait
  // Two at once: both return only once the adapter is gone.
  auto first = std::async(std::launch::async, [&] { return dev->Close(); });
  auto second = std::async(std::launch::async, [&] { return dev->Close(); });
  if (reader.wait_for(2s) != std::future_status::ready) {
    ADD_FAILURE() << "Close left Read blocked";
    stub_.Inject(Packet(60, 1));  // lets the reader, and so Close, finish instead of hanging
  }
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  auto n = reader.get();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(Is(n.error(), ErrClosed())) << n.error().Text();
  QvStubState s = stub_.Counts();
  EXPECT_EQ(s.open_adapters, 0);
  EXPECT_EQ(s.open_sessions, 0);
}

// Close waits for the calls inside the session to leave; the last one to leave must wake it
// whenever it lands, however the two interleave.
TEST_F(WintunTest, CloseReturnsWhileCallsRaceIt) {
  for (int round = 0; round < 300; ++round) {
    auto dev = Create();
    ASSERT_NE(dev, nullptr);
    std::vector<std::future<void>> writers(2);
    for (size_t w = 0; w < writers.size(); ++w) {
      writers[w] = std::async(std::launch::async, [&dev, w] {
        while (WritePackets(*dev, {Packet(60, static_cast<uint8_t>(w))})) {
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(round % 7 * 50));
    auto closed = std::async(std::launch::async, [&] { return dev->Close(); });
    if (closed.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "Close never returned in round " << round;
      std::_Exit(1);  // its thread cannot be woken from here; a hang would only time out
    }
    EXPECT_TRUE(closed.get().has_value());
    for (auto& w : writers) w.get();
  }
  QvStubState s = stub_.Counts();
  EXPECT_EQ(s.open_adapters, 0);
  EXPECT_EQ(s.open_sessions, 0);
}

TEST_F(WintunTest, WhatTheRingsCannotCarry) {
  auto dev = Create();
  ASSERT_NE(dev, nullptr);
  auto& wintun = dynamic_cast<WintunTun&>(*dev);

  // A packet longer than the buffer's room is dropped; the one behind it still comes.
  ASSERT_TRUE(stub_.Inject(Packet(2000, 1)));
  ASSERT_TRUE(stub_.Inject(Packet(100, 2)));
  Batch b(4, 1500);
  auto n = dev->Read(b.bufs, b.sizes, kOffset);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(b.Packet(0), Packet(100, 2));
  EXPECT_EQ(wintun.OversizeDrops(), 1u);

  // A full send ring drops and counts; other ring errors reach the engine, the adapter's end
  // as the closed device.
  struct Case {
    DWORD error;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {ERROR_BUFFER_OVERFLOW, true, ""},
      {ERROR_HANDLE_EOF, false, "write packet: " + SystemMessage(ERROR_HANDLE_EOF)},
      {ERROR_INVALID_PARAMETER, false, "write packet: " + SystemMessage(ERROR_INVALID_PARAMETER)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "error " << c.error);
    stub_.fail("WintunAllocateSendPacket", c.error);
    const uint64_t before = wintun.RingFullDrops();
    auto w = WritePackets(*dev, {Packet(60, 3), Packet(60, 4)});
    stub_.fail("WintunAllocateSendPacket", 0);
    if (c.ok) {
      ASSERT_TRUE(w.has_value()) << w.error().Text();
      EXPECT_EQ(*w, 0u);
      EXPECT_EQ(wintun.RingFullDrops(), before + 2);
    } else {
      ASSERT_FALSE(w.has_value());
      EXPECT_EQ(w.error().Text(), c.text);
      EXPECT_EQ(Is(w.error(), ErrClosed()), c.error == ERROR_HANDLE_EOF);
    }
    // Nothing reached the ring, and the device still writes once the ring has room.
    ASSERT_TRUE(WritePackets(*dev, {Packet(60, 5)}).has_value());
    EXPECT_EQ(stub_.Take(), Packet(60, 5));
  }
}

TEST_F(WintunTest, CreationErrorsLeaveNothingOpen) {
  struct Case {
    std::string name;
    int mtu;
    const char* fail;  // the adapter function made to fail, if any
    DWORD error;
    std::string text;
    LONG adapters_created;
  };
  const Case cases[] = {
      {"QuorVane", 1420, "WintunCreateAdapter", ERROR_ACCESS_DENIED,
       "Error creating interface: " + SystemMessage(ERROR_ACCESS_DENIED), 0},
      // The adapter was made, and is removed again when its session cannot start.
      {"QuorVane", 1420, "WintunStartSession", ERROR_NOT_ENOUGH_MEMORY,
       "Error starting session: " + SystemMessage(ERROR_NOT_ENOUGH_MEMORY), 1},
      {"", 1420, nullptr, 0,
       "Error creating interface: adapter name \"\" is not 1 to 127 characters of valid text", 0},
      {"Quor\xffVane", 1420, nullptr, 0,
       "Error creating interface: adapter name \"Quor\\xffVane\" is not 1 to 127 characters of "
       "valid text",
       0},
      {"QuorVane", 20, nullptr, 0, "Error creating interface: MTU 20 out of range", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    stub_.reset();
    if (c.fail != nullptr) stub_.fail(c.fail, c.error);
    auto dev = CreateWintunTun(c.name, c.mtu);
    ASSERT_FALSE(dev.has_value());
    EXPECT_EQ(dev.error().Text(), c.text);
    QvStubState s = stub_.Counts();
    EXPECT_EQ(s.adapters_created, c.adapters_created);
    EXPECT_EQ(s.open_adapters, 0);
    EXPECT_EQ(s.open_sessions, 0);
  }
}

// Sets an environment variable for the scope; children started meanwhile inherit it.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t old[32768];
    DWORD n = GetEnvironmentVariableW(name, old, 32768);
    if (n > 0 && n < 32768) old_ = std::wstring(old, n);
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

TEST_F(WintunTest, BridgedSessionCarriesPacketsAsDatagrams) {
  testutil::UdpCollector peer;
  ScopedEnv bridge(L"QV_WINTUN_BRIDGE", *WideFromUtf8(peer.Addr().ToString()));
  auto dev = Create();
  ASSERT_NE(dev, nullptr);
  // The session announces itself before the device has written anything.
  auto hello = peer.Next();
  ASSERT_TRUE(hello.has_value());
  EXPECT_TRUE(hello->data.empty());
  EXPECT_TRUE(hello->from.ip.IsLoopback());

  const std::vector<uint8_t> out = Packet(1420, 6);
  ASSERT_TRUE(WritePackets(*dev, {out}).has_value());
  std::optional<testutil::Datagram> d;
  do {
    d = peer.Next();
  } while (d && d->data.empty());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->data, out);

  const std::vector<uint8_t> in = Packet(300, 7);
  peer.SendTo(in, hello->from);
  Batch b(4, 1500);
  auto n = dev->Read(b.bufs, b.sizes, kOffset);
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  ASSERT_EQ(*n, 1u);
  EXPECT_EQ(b.Packet(0), in);
  ASSERT_TRUE(dev->Close().has_value());
  EXPECT_EQ(stub_.Counts().open_sessions, 0);
}

// A working folder to return to when the scope ends.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const std::string& dir) {
    wchar_t old[MAX_PATH];
    old_.assign(old, GetCurrentDirectoryW(MAX_PATH, old));
    SetCurrentDirectoryW(WideFromUtf8(dir)->c_str());
  }
  ~ScopedWorkingFolder() { SetCurrentDirectoryW(old_.c_str()); }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  std::wstring old_;
};

bool Copy(const std::string& from, const std::string& to) {
  return CopyFileW(WideFromUtf8(from)->c_str(), WideFromUtf8(to)->c_str(), FALSE) != 0;
}

// The probe creates the device in a child process, run from its own folder with the stand-in
// placed where the case says.
TEST(WintunLoadTest, OnlyFromTheProgramFolder) {
  testutil::TempDir app, work;
  const std::string probe = app.Join("probe.exe");
  ASSERT_TRUE(Copy(QV_WINTUN_PROBE, probe)) << GetLastError();
  ASSERT_TRUE(Copy(QV_WINTUN_STUB, work.Join("wintun.dll"))) << GetLastError();
  // The working folder and the front of the search path hold a wintun.dll; neither may be
  // loaded.
  ScopedWorkingFolder cwd(work.Path());
  wchar_t path[32768];
  DWORD n = GetEnvironmentVariableW(L"PATH", path, 32768);
  ScopedEnv search(L"PATH", *WideFromUtf8(work.Path() + ";") + std::wstring(path, n));

  struct Case {
    const char* beside;  // the DLL copied beside the probe, or none
    std::string output;
  };
  const Case cases[] = {
      {nullptr, "Error creating interface: load wintun.dll: " + SystemMessage(ERROR_MOD_NOT_FOUND)},
      {QV_WINTUN_STUB_INCOMPLETE, "Error creating interface: wintun.dll lacks WintunSendPacket"},
      {QV_WINTUN_STUB, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    if (c.beside != nullptr) {
      ASSERT_TRUE(Copy(c.beside, app.Join("wintun.dll"))) << GetLastError();
    }
    ProcessResult r = RunProcess(probe, {});
    EXPECT_THAT(r.output, StartsWith(c.output + "\r\n"));
    EXPECT_EQ(r.exit_code, c.output == "ok" ? 0 : 1);
  }
}

}  // namespace
}  // namespace qv::wg
