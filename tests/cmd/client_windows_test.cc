/*
 * Runs status, down and up against a control file that everyone may change and checks that each
 * refuses it. A recording server behind the file's URL and a counter in the agent callback would
 * reveal a command that went on regardless.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "client/control_file.h"
#include "cmd/client.h"
#include "testutil/dacl_windows.h"
#include "testutil/recording_server.h"
#include "testutil/temp_dir.h"

namespace qv::cmd {
namespace {

TEST(ClientWindowsTest, AControlFileOthersMayHaveWrittenIsNotFollowed) {
  testutil::TempDir tmp;
  const std::string config = tmp.Join("QuorVane\\client.json");
  testutil::RecordingServer server;
  ASSERT_TRUE(MakeDirAll(tmp.Join("QuorVane")).has_value());
  ASSERT_TRUE(client::WriteControl(config, server.Url(), "x").has_value());
  // Full access for Everyone. It is set after WriteControl, so the URL and secret are already in
  // place and the file's rights are what differs from a usable one.
  testutil::SetDacl(client::ControlPath(config), L"D:(A;;FA;;;WD)");

  int agent_runs = 0;
  for (const std::string command : {"status", "down", "up"}) {
    SCOPED_TRACE(command);
    std::ostringstream out, err;
    ClientEnv env{out, err, [&](const client::Options&, const Context&) -> Result<void> {
                    ++agent_runs;
                    return Ok();
                  }};
    const std::vector<std::string> args = {"quorvane-client", command, "--config", config};
    EXPECT_EQ(ClientMain(args, env), 1);
    EXPECT_EQ(out.str(), "");
    // The text after "by " is left open, so only the start of the message is compared.
    const std::string prefix =
        "open " + client::ControlPath(config) + ": the file can be changed by ";
    EXPECT_EQ(err.str().substr(0, prefix.size()), prefix) << err.str();
  }
  EXPECT_EQ(agent_runs, 0);
  // Neither the URL nor the secret from such a file is used, and the file stays.
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(ReadWholeFile(client::ControlPath(config)).has_value());
}

}  // namespace
}  // namespace qv::cmd
