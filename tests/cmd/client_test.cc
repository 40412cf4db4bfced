#include "cmd/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/http_server.h"
#include "client/control_file.h"
#include "client/control_proof.h"
#include "client/control_server.h"
#include "client/status.h"
#include "testutil/recording_server.h"
#include "testutil/temp_dir.h"

namespace qv::cmd {
namespace {

using ::testing::StartsWith;

// What one run of the entry point printed and returned.
struct Outcome {
  int code;
  std::string out, err;
};

struct Fixture {
  testutil::TempDir tmp;
  std::filesystem::path dir{tmp.Path()};
  std::string config{tmp.Join("client.json")};
  std::vector<client::Options> runs;  // what `up` handed to the agent

  Outcome Main(std::vector<std::string> args) {
    args.insert(args.begin(), "quorvane-client");
    std::ostringstream out, err;
    ClientEnv env{out, err, [this](const client::Options& o, const Context&) -> Result<void> {
                    runs.push_back(o);
                    if (o.hostname == "fail") return Fail("stored key: invalid stored private key");
                    return Ok();
                  }};
    int code = ClientMain(args, env);
    return {code, out.str(), err.str()};
  }
  bool ControlFileExists() const { return std::filesystem::exists(dir / "control.json"); }
};

TEST(ClientTest, DispatchAndUsage) {
  Fixture f;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"UP"}, {"help"}, {"-h"}, {"--up"}, {"upx"}, {"stat"}, {""}}) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
    Outcome o = f.Main(args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, kClientUsage);
  }
  // Thirteen lines; blank lines 2, 6 and 9.
  std::vector<std::string> lines;
  std::istringstream in(kClientUsage);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "Quorvane client");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(lines[9],
            "  --config PATH   client state (default %ProgramData%\\QuorVane\\client.json)");
  EXPECT_EQ(std::string(kClientUsage).back(), '\n');
  EXPECT_TRUE(f.runs.empty());
}

TEST(ClientTest, UpHandsItsFlagsToTheAgent) {
  Fixture f;
  Outcome o = f.Main({"up", "--server", "http://h:8080", "-auth-key=k", "--hostname", "desk",
                      "--config", f.config, "--netstack", "-verbose=true"});
  EXPECT_EQ(o.code, 0) << o.err;
  ASSERT_EQ(f.runs.size(), 1u);
  EXPECT_EQ(f.runs[0].server_url, "http://h:8080");
  EXPECT_EQ(f.runs[0].auth_key, "k");
  EXPECT_EQ(f.runs[0].hostname, "desk");
  EXPECT_EQ(f.runs[0].config_path, f.config);
  EXPECT_TRUE(f.runs[0].netstack);
  EXPECT_TRUE(f.runs[0].verbose);

  // Everything from the first non-flag on is ignored.
  o = f.Main({"up", "--config", f.config, "extra", "--server", "http://h"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(f.runs.back().server_url, "");

  // The agent's error is printed once, exit 1.
  o = f.Main({"up", "--config", f.config, "--hostname", "fail"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "stored key: invalid stored private key\n");
}

TEST(ClientTest, FlagErrorsPrintTheMessageAroundTheListing) {
  Fixture f;
  Outcome o = f.Main({"status", "--server", "http://h"});
  EXPECT_EQ(o.code, 1);
  const std::string msg = "flag provided but not defined: -server\n";
  EXPECT_THAT(o.err,
              StartsWith(msg + "Usage of client:\n  -config string\n    \tconfig file (default "));
  EXPECT_THAT(o.err, ::testing::EndsWith(")\n" + msg));

  o = f.Main({"down", "-h"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, StartsWith("Usage of client:\n"));
  EXPECT_THAT(o.err, ::testing::EndsWith("\nflag: help requested\n"));

  o = f.Main({"up", "--netstack=maybe"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, StartsWith("invalid boolean value \"maybe\" for -netstack: parse error\n"
                                "Usage of up:\n  -auth-key string\n"));
  EXPECT_TRUE(f.runs.empty());
}

TEST(ClientTest, NotRunningAndStaleControlFiles) {
  Fixture f;
  // No control file: status fails, down is content; nothing is created.
  Outcome s = f.Main({"status", "--config", f.config});
  EXPECT_EQ(s.code, 1);
  EXPECT_EQ(s.err, "Quorvane is not running\n");
  Outcome d = f.Main({"down", "--config", f.config});
  EXPECT_EQ(d.code, 0);
  EXPECT_EQ(d.out, "Quorvane is not running\n");
  EXPECT_FALSE(f.ControlFileExists());

  // A control file whose URL refuses connections is stale: removed, then as above.
  for (const char* cmd : {"status", "down", "up"}) {
    SCOPED_TRACE(cmd);
    ASSERT_TRUE(client::WriteControl(f.config, "http://127.0.0.1:1", "x").has_value());
    Outcome o = f.Main({cmd, "--config", f.config});
    EXPECT_FALSE(f.ControlFileExists());
    EXPECT_EQ(o.code, std::string(cmd) == "status" ? 1 : 0) << o.err;
  }
  EXPECT_EQ(f.runs.size(), 1u);  // up went on to start an agent

  // An unreadable file or one without a URL: not running, and the file stays.
  ASSERT_TRUE(WriteFileOwnerOnly(client::ControlPath(f.config), "{\"pid\":1}\n").has_value());
  EXPECT_EQ(f.Main({"status", "--config", f.config}).err, "Quorvane is not running\n");
  EXPECT_TRUE(f.ControlFileExists());
}

TEST(ClientTest, AnAnswerWithoutTheProofIsAnotherProcess) {
  // A stale control file whose port another local process has taken: whatever it answers, it
  // cannot prove the secret, so the file is stale. It is never sent the secret either.
  Fixture f;
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {
      {404, ""},
      {200, "{\"running\":true,\"address\":\"10.9.9.9\"}\n"},
      {403, "forbidden\n"},
  };
  for (const Case& c : cases) {
    testutil::RecordingServer impostor([&c](const HttpRequest&) {
      HttpResponse r;
      r.status = c.status;
      r.body = c.body;
      return r;
    });
    for (const char* cmd : {"status", "down", "up"}) {
      SCOPED_TRACE(testing::Message() << c.status << " " << cmd);
      ASSERT_TRUE(client::WriteControl(f.config, impostor.Url(), "s3cret").has_value());
      Outcome o = f.Main({cmd, "--config", f.config});
      EXPECT_FALSE(f.ControlFileExists());
      if (std::string(cmd) == "status") {
        EXPECT_EQ(o.code, 1);
        EXPECT_EQ(o.err, "Quorvane is not running\n");
      } else if (std::string(cmd) == "down") {
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.out, "Quorvane is not running\n");
      } else {
        EXPECT_EQ(o.code, 0) << o.err;
      }
    }
    for (const HttpRequest& r : impostor.Requests()) {
      EXPECT_FALSE(FindHeader(r.headers, "Authorization").has_value()) << r.target;
    }
    EXPECT_EQ(impostor.Requests().size(), 3u);
  }
  EXPECT_EQ(f.runs.size(), std::size(cases));  // up went on each time
}

TEST(ClientTest, AnAgentThatDoesNotAnswerInTimeIsNeitherErasedNorDoubled) {
  // A port that takes the connection but does not answer within 500 ms: a busy agent looks
  // like this, so its control file stays and no second agent starts on its state.
  Fixture f;
  testutil::StallingServer busy;
  const std::string want = "Quorvane is not answering at " + busy.Url() + "\n";
  ASSERT_TRUE(client::WriteControl(f.config, busy.Url(), "s3cret").has_value());
  for (const char* cmd : {"status", "down", "up"}) {
    SCOPED_TRACE(cmd);
    Outcome o = f.Main({cmd, "--config", f.config});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, want);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(f.ControlFileExists());
  }
  EXPECT_TRUE(f.runs.empty());

  // The same silence from a port whose agent process is gone: the file is stale after all.
  const std::string file = "{\"pid\":2147483644,\"url\":\"" + busy.Url() + "\",\"secret\":\"s\"}\n";
  ASSERT_TRUE(WriteFileOwnerOnly(client::ControlPath(f.config), file).has_value());
  Outcome o = f.Main({"up", "--config", f.config});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_FALSE(f.ControlFileExists());
  EXPECT_EQ(f.runs.size(), 1u);
}

TEST(ClientTest, AnAgentThatAnswersTooLateKeepsItsControlFile) {
  // An agent that proves the secret, but only after the 500 ms check has given up: slow, not
  // gone, so its file stays and no second agent starts on its state.
  Fixture f;
  testutil::RecordingServer slow([](const HttpRequest& r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    HttpResponse resp;
    if (auto ch = FindHeader(r.headers, client::kChallengeHeader)) {
      resp.headers.push_back(
          {std::string(client::kProofHeader), client::ProveChallenge("s3cret", *ch).value_or("")});
    }
    return resp;
  });
  ASSERT_TRUE(client::WriteControl(f.config, slow.Url(), "s3cret").has_value());
  for (const char* cmd : {"status", "down", "up"}) {
    SCOPED_TRACE(cmd);
    Outcome o = f.Main({cmd, "--config", f.config});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "Quorvane is not answering at " + slow.Url() + "\n");
    EXPECT_TRUE(f.ControlFileExists());
  }
  EXPECT_TRUE(f.runs.empty());
}

TEST(ClientTest, AnAgentTooBusyToTakeTheConnectionKeepsItsControlFile) {
  // An agent whose accept queue is full: the connection itself is not made within the 500 ms
  // check. That is a busy agent, not a missing one.
  Fixture f;
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor busy(io);
  const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  busy.open(loopback.protocol());
  busy.bind(loopback);
  busy.listen(1);
  const auto at = busy.local_endpoint();
  // Connects that fill the queue; started at once, never completed by an accept.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> queued;
  for (int i = 0; i < 8; ++i) {
    queued.push_back(std::make_unique<asio::ip::tcp::socket>(io));
    queued.back()->async_connect(at, [](const boost::system::error_code&) {});
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(at.port());
  ASSERT_TRUE(client::WriteControl(f.config, url, "s3cret").has_value());
  for (const char* cmd : {"status", "up"}) {
    SCOPED_TRACE(cmd);
    Outcome o = f.Main({cmd, "--config", f.config});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "Quorvane is not answering at " + url + "\n");
    EXPECT_TRUE(f.ControlFileExists());
  }
  EXPECT_TRUE(f.runs.empty());
}

TEST(ClientTest, AControlFileThatIsAFolderIsNoAgent) {
  // Unreadable for a reason other than rights: no agent answers through it, and a console with
  // an administrator's rights is not sent to look for one.
  Fixture f;
  ASSERT_TRUE(MakeDirAll(client::ControlPath(f.config)).has_value());
  Outcome s = f.Main({"status", "--config", f.config});
  EXPECT_EQ(s.code, 1);
  EXPECT_EQ(s.err, "Quorvane is not running\n");
  Outcome d = f.Main({"down", "--config", f.config});
  EXPECT_EQ(d.code, 0) << d.err;
  EXPECT_EQ(d.out, "Quorvane is not running\n");
  Outcome u = f.Main({"up", "--config", f.config});
  EXPECT_EQ(u.code, 0) << u.err;
  EXPECT_EQ(f.runs.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(client::ControlPath(f.config)));

  // The agent then runs without an endpoint and says why.
  std::vector<std::string> lines;
  client::ControlHandlers h;
  h.status = [] { return client::Status{}; };
  h.stop = [] {};
  h.log = [&lines](const std::string& line) { lines.push_back(line); };
  EXPECT_EQ(client::ControlServer::Start(f.config, std::move(h), std::chrono::seconds(5)), nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("local control: "));
}

// A control endpoint like a running agent's, serving a given record.
struct RunningAgent {
  client::Status status;
  std::atomic<int> stops{0};
  std::unique_ptr<client::ControlServer> server;

  explicit RunningAgent(const std::string& config) {
    client::ControlHandlers h;
    h.status = [this] { return status; };
    h.stop = [this] { ++stops; };
    h.log = [](const std::string&) {};
    server = client::ControlServer::Start(config, std::move(h), std::chrono::seconds(5));
  }
};

TEST(ClientTest, StatusPrintsTheRecord) {
  Fixture f;
  RunningAgent agent(f.config);
  ASSERT_NE(agent.server, nullptr);
  agent.status = client::Status{
      true,
      "desk",
      "10.7.0.2",
      "10.7.0.0/24",
      "198.51.100.7:7000",
      "203.0.113.9:41000",
      {{"laptop", "10.7.0.3", "direct", "192.168.1.20:40000"}, {"nas", "10.7.0.4", "relay", ""}}};
  // The health figures travel in the record but are no part of what status prints.
  agent.status.last_sync = "2026-12-18T02:38:05Z";
  agent.status.sync_error = "server: 502 Bad Gateway";
  agent.status.peers[0].handshake_age = 12;
  agent.status.peers[0].rx_bytes = 4096;
  agent.status.peers[0].tx_bytes = 2048;
  agent.status.peers[0].direct_age = 3;
  agent.status.peers[1].rx_bytes = 0;
  Outcome o = f.Main({"status", "--config", f.config});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "address: 10.7.0.2\n"
            "range: 10.7.0.0/24\n"
            "relay: 198.51.100.7:7000\n"
            "public: 203.0.113.9:41000\n"
            "peer laptop  10.7.0.3  direct  192.168.1.20:40000\n"
            "peer nas  10.7.0.4  relay\n");

  agent.status.public_endpoint.clear();
  agent.status.peers.clear();
  o = f.Main({"status", "--config", f.config});
  EXPECT_EQ(o.out,
            "address: 10.7.0.2\nrange: 10.7.0.0/24\nrelay: 198.51.100.7:7000\npeers: none\n");

  // What the coordinator and the other members chose reaches the terminal escaped: no escape
  // sequence, line break or reordering character gets through raw.
  agent.status.relay = "198.51.100.7:7000\x1b[2J";
  agent.status.peers = {
      {"evil\x1b]0;owned\x07\nrange: 0.0.0.0/0", "10.7.0.5\r", "relay", ""},
      {"caf\xc3\xa9 \xe2\x80\xae\xc2\x9b", "10.7.0.6", "direct", "192.168.1.21:4\t"}};
  o = f.Main({"status", "--config", f.config});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "address: 10.7.0.2\nrange: 10.7.0.0/24\nrelay: 198.51.100.7:7000\\x1b[2J\n"
            "peer evil\\x1b]0;owned\\x07\\nrange: 0.0.0.0/0  10.7.0.5\\r  relay\n"
            "peer caf\xc3\xa9 \\u202e\\u009b  10.7.0.6  direct  192.168.1.21:4\\t\n");

  // up refuses while this agent answers, and touches nothing.
  o = f.Main({"up", "--config", f.config, "--server", "http://h", "--auth-key", "k"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "already running (" + agent.server->Url() + ")\n");
  EXPECT_TRUE(f.runs.empty());
  EXPECT_EQ(agent.stops.load(), 0);
}

TEST(ClientTest, StatusReportsABodyThatIsNoRecord) {
  Fixture f;
  // An agent that proves the secret but answers its status with an empty body.
  auto server = HttpServer::Start(*Ipv4AddrPort::Parse("127.0.0.1:0"), [](const HttpRequest& r) {
    HttpResponse resp;
    resp.body = r.method == "GET" ? "" : "x";
    if (auto ch = FindHeader(r.headers, client::kChallengeHeader)) {
      resp.headers.push_back(
          {std::string(client::kProofHeader), client::ProveChallenge("x", *ch).value_or("")});
    }
    return resp;
  });
  ASSERT_TRUE(server.has_value());
  ASSERT_TRUE(client::WriteControl(f.config, (*server)->Url(), "x").has_value());
  Outcome o = f.Main({"status", "--config", f.config});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, StartsWith("json: "));
  EXPECT_TRUE(f.ControlFileExists());
}

TEST(ClientTest, DownAsksTheAgentToStop) {
  Fixture f;
  RunningAgent agent(f.config);
  ASSERT_NE(agent.server, nullptr);
  Outcome o = f.Main({"down", "--config", f.config});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "stopping\n");
  agent.server->Shutdown(std::chrono::seconds(2));  // joins the task that called stop
  EXPECT_EQ(agent.stops.load(), 1);
}

}  // namespace
}  // namespace qv::cmd
