#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "client/control_file.h"
#include "cmd/client.h"
#include "testutil/temp_dir.h"

namespace qv::cmd {
namespace {

// Takes another user's identity for its lifetime when the test runs as root, whom no mode
// keeps out; restores root's afterwards.
class AsAnotherUser {
 public:
  AsAnotherUser() : switched_(::geteuid() == 0) {
    if (switched_) {
      EXPECT_EQ(::seteuid(65534), 0);
    }
  }
  ~AsAnotherUser() {
    if (switched_) {
      EXPECT_EQ(::seteuid(0), 0);
    }
  }
  AsAnotherUser(const AsAnotherUser&) = delete;
  AsAnotherUser& operator=(const AsAnotherUser&) = delete;

 private:
  bool switched_;
};

TEST(ClientPosixTest, AStateFolderThatRefusesAccessAsksForAnElevatedConsole) {
  testutil::TempDir tmp;
  const std::string folder = tmp.Join("state");
  const std::string config = folder + "/client.json";
  ASSERT_TRUE(MakeDirAll(folder).has_value());
  ASSERT_TRUE(client::WriteControl(config, "http://127.0.0.1:1", "x").has_value());
  // Mode 0700 keeps another user out; without root, the folder's owner shuts itself out.
  const bool root = ::geteuid() == 0;
  if (!root) {
    ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
  }

  int agent_runs = 0;
  for (const std::string command : {"status", "down", "up"}) {
    SCOPED_TRACE(command);
    std::ostringstream out, err;
    ClientEnv env{out, err, [&](const client::Options&, const Context&) -> Result<void> {
                    ++agent_runs;
                    return Ok();
                  }};
    const std::vector<std::string> args = {"quorvane-client", command, "--config", config};
    int code;
    {
      AsAnotherUser other;
      code = ClientMain(args, env);
    }
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), command + " needs an elevated console (Run as administrator): open " +
                             client::ControlPath(config) + ": Permission denied\n");
  }
  EXPECT_EQ(agent_runs, 0);
  if (!root) {
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  }
  // The control file was left alone: the agent behind it may well be running.
  EXPECT_TRUE(ReadWholeFile(client::ControlPath(config)).has_value());
}

}  // namespace
}  // namespace qv::cmd
