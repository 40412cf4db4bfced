#include "client/tunnel_windows.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text_windows.h"
#include "client/tunnel.h"
#include "testutil/temp_dir.h"
#include "testutil/udp_collector.h"

namespace qv::client {
namespace {

// The netsh.exe stand-in built beside this test: it records its arguments and answers from a
// script, both named by environment variables.
const std::string kNetshStub = QV_NETSH_STUB;

using Args = std::vector<std::string>;

struct Answer {
  int exit_code;
  std::string output;
};

void SetEnv(const wchar_t* name, const std::string& value) {
  ASSERT_TRUE(
      SetEnvironmentVariableW(name, value.empty() ? nullptr : WideFromUtf8(value)->c_str()));
}

// A record file and a script for the stand-in in a fresh folder, named in this process's
// environment (which the runner's children inherit) for the life of the object.
class NetshScript {
 public:
  explicit NetshScript(const std::vector<Answer>& answers) {
    std::string text;
    for (const Answer& a : answers) {
      text += std::to_string(a.exit_code) + "\t";
      for (char c : a.output) {
        text += c == '\n'   ? "\\n"
                : c == '\r' ? "\\r"
                : c == '\t' ? "\\t"
                : c == '\\' ? "\\\\"
                            : std::string(1, c);
      }
      text += "\n";
    }
    FILE* f = _wfopen(WideFromUtf8(dir_.Join("script"))->c_str(), L"wb");
    EXPECT_NE(f, nullptr);
    if (f != nullptr) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    SetEnv(L"QV_NETSH_SCRIPT", dir_.Join("script"));
    SetEnv(L"QV_NETSH_RECORD", dir_.Join("record"));
  }
  NetshScript(const NetshScript&) = delete;
  NetshScript& operator=(const NetshScript&) = delete;
  ~NetshScript() {
    SetEnv(L"QV_NETSH_SCRIPT", "");
    SetEnv(L"QV_NETSH_RECORD", "");
  }

  // The arguments of every run so far, in order, as the stand-in's C runtime parsed them.
  std::vector<Args> Runs() const {
    std::vector<Args> runs;
    FILE* f = _wfopen(WideFromUtf8(dir_.Join("record"))->c_str(), L"rb");
    if (f == nullptr) return runs;
    std::string text;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      runs.push_back(nlohmann::json::parse(text.substr(start, end - start)).get<Args>());
    }
    return runs;
  }

 private:
  testutil::TempDir dir_;
};

Args SetAddress(const std::string& name, const std::string& ip) {
  return {"interface",    "ipv4",          "set",           "address",
          "name=" + name, "source=static", "address=" + ip, "mask=255.255.255.255",
          "gateway=none"};
}

Args AddRoute(const std::string& name, const std::string& cidr) {
  return {"interface",         "ipv4",     "add",         "route", "prefix=" + cidr,
          "interface=" + name, "metric=1", "store=active"};
}

// The coordinator's texts as the agent takes them: parsed (adapter mode) before the adapter is
// configured, so a text that does not parse never reaches netsh.
Result<void> Configure(const std::string& name, const std::string& ip, const std::string& cidr,
                       const std::string& netsh) {
  auto addr = ParseTunnelAddress(ip, cidr, /*netstack=*/false);
  if (!addr) return Fail(addr.error());
  return ConfigureWindows(name, *addr, netsh);
}

TEST(TunnelWindowsTest, ConfigureWindowsRunsNetshAndJudgesItsAnswers) {
  struct Case {
    const char* what;
    std::vector<Answer> answers;  // one per run of the stand-in
    std::string error;            // empty: success
    size_t runs;                  // how many of the two commands ran
    std::string ip = "10.7.0.2";
    std::string cidr = "10.7.0.0/24";
    std::string name = kAdapterName;
  };
  const Case cases[] = {
      {"both succeed", {{0, "Ok.\r\n\r\n"}, {0, "Ok.\r\n\r\n"}}, "", 2},
      {"address there already, route still added",
       {{1, "\r\nThe object already exists.\r\n\r\n"}, {0, ""}},
       "",
       2},
      {"route there already, in capitals",
       {{0, ""}, {1, "ERROR: THE ROUTE ALREADY EXISTS\r\n"}},
       "",
       2},
      {"address refused: no route",
       {{5, " \r\nThe requested operation requires elevation (Run as administrator).\r\n\r\n"}},
       "set address on QuorVane: exit status 5: The requested operation requires elevation (Run "
       "as administrator). (run the client as Administrator)",
       1},
      {"route refused",
       {{0, "Ok.\r\n"}, {1, "\r\n\tElement not found.\r\n\r\n"}},
       "add route 10.7.0.0/24: exit status 1: Element not found.",
       2},
      {"exit code 0 is success whatever is printed",
       {{0, "Error: The parameter is incorrect.\r\n"}, {0, "The system cannot find the file.\r\n"}},
       "",
       2},
      {"address that is not an address",
       {},
       "set address on QuorVane: invalid address \"10.7.0.2 mask=0.0.0.0\"",
       0,
       "10.7.0.2 mask=0.0.0.0"},
      {"range that is not a range",
       {},
       "add route 10.7.0.0/33: invalid range \"10.7.0.0/33\"",
       0,
       "10.7.0.2",
       "10.7.0.0/33"},
      {"name that needs quotes",
       {{0, ""}, {0, ""}},
       "",
       2,
       "10.7.0.2",
       "10.7.0.0/24",
       "Quor Vane \"2\" C:\\dir\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetshScript script(c.answers);
    auto r = Configure(c.name, c.ip, c.cidr, kNetshStub);
    EXPECT_EQ(r ? "" : r.error().Text(), c.error);
    const std::vector<Args> want = {SetAddress(c.name, c.ip), AddRoute(c.name, c.cidr)};
    EXPECT_EQ(script.Runs(), std::vector<Args>(want.begin(), want.begin() + c.runs));
  }
}

// The netsh the client runs is the system folder's; a bare or relative name is refused even
// when a netsh.exe sits in the working folder.
TEST(TunnelWindowsTest, NetshComesOnlyFromTheSystemFolder) {
  wchar_t system[MAX_PATH];
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  auto netsh = SystemNetsh();
  ASSERT_TRUE(netsh) << netsh.error().Text();
  EXPECT_EQ(*netsh, Utf8FromWide(system) + "\\netsh.exe");

  NetshScript script({{0, ""}, {0, ""}});
  testutil::TempDir cwd;
  ASSERT_TRUE(CopyFileW(WideFromUtf8(kNetshStub)->c_str(),
                        WideFromUtf8(cwd.Join("netsh.exe"))->c_str(), TRUE));
  wchar_t old[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old);
  ASSERT_TRUE(SetCurrentDirectoryW(WideFromUtf8(cwd.Path())->c_str()));
  auto r = Configure(kAdapterName, "10.7.0.2", "10.7.0.0/24", "netsh.exe");
  SetCurrentDirectoryW(old);
  EXPECT_EQ(r ? "" : r.error().Text(),
            "set address on QuorVane: start netsh.exe: not an absolute path:  (run the client as "
            "Administrator)");
  EXPECT_EQ(script.Runs(), std::vector<Args>{});
}

// The stand-in's bridge: what the address and route commands asked for reaches a UDP listener,
// for a helper that applies it to a real TUN device.
TEST(TunnelWindowsTest, StandInBridgesTheAddressAndRoute) {
  testutil::UdpCollector listener;
  SetEnv(L"QV_NETSH_BRIDGE", listener.Addr().ToString());
  NetshScript script({{0, ""}, {0, ""}});
  auto r = Configure(kAdapterName, "10.7.0.2", "10.7.0.0/24", kNetshStub);
  SetEnv(L"QV_NETSH_BRIDGE", "");
  ASSERT_TRUE(r) << r.error().Text();
  for (const std::string want : {"address 10.7.0.2/32", "route 10.7.0.0/24"}) {
    auto d = listener.Next();
    ASSERT_TRUE(d.has_value()) << "waiting for " << want;
    EXPECT_EQ(std::string(d->data.begin(), d->data.end()), want);
  }
}

// Without a wintun.dll beside the program or in the system folder (as for these tests), the
// adapter cannot be made: the error says so and names the remedies on its second line.
TEST(TunnelWindowsTest, BringUpWithoutWintunSaysWhatToDo) {
  auto dev = BringUpTun(TunnelAddress{*Ipv4::Parse("10.7.0.2"), *Ipv4Prefix::Parse("10.7.0.0/24")},
                        kTunnelMtu);
  ASSERT_FALSE(dev.has_value());
  const std::string text = dev.error().Text();
  EXPECT_EQ(text.rfind("create QuorVane adapter: Error creating interface: load wintun.dll: ", 0),
            0u)
      << text;
  EXPECT_TRUE(text.ends_with(
      "\nPlace wintun.dll (amd64) next to the client, from https://www.wintun.net/, and run as "
      "Administrator"))
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
}  // namespace qv::client
