// The state file under SIGKILL: a process rewrites it in a tight loop with the client's own
// SaveConfig and is killed at a random moment, hundreds of times. After every kill the file
// must parse as one of the two records the loop alternates between (never a torn, empty or
// missing file), and the private key must be the one it always held.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "client/state_file.h"
#include "testutil/temp_dir.h"

namespace qv::client {
namespace {

constexpr int kKills = 300;
// On a loaded machine the writer may not finish a single rewrite within the first kills'
// delays; the kills then go on, with longer delays, until both records have been seen.
constexpr int kMaxKills = 1200;

// Two records of different lengths, so that a write cut short or interleaved shows.
FileConfig Record(bool first) {
  FileConfig c;
  c.server_url = "http://198.18.255.1:8080";
  c.auth_key = "fault-mesh-key";
  c.private_key = "yBkJcCz0xWUq0fHKm/8gCQpPSDmEr7r5oe9S7lDQl2Y=";
  if (first) {
    c.hostname = "a-rather-long-host-name-so-the-two-records-differ-in-length";
    c.node_id = "00112233445566778899aabbccddeeff";
    c.token = std::string(200, 't');
    c.address = "10.99.0.2";
    c.cidr = "10.99.0.0/24";
  } else {
    c.hostname = "short";
    c.node_id = "ffeeddccbbaa99887766554433221100";
    c.token = "u";
    c.address = "10.99.0.254";
    c.cidr = "10.99.0.0/24";
  }
  return c;
}

bool Same(const FileConfig& a, const FileConfig& b) { return EncodeConfig(a) == EncodeConfig(b); }

// Rewrites path with the two records in turn until killed. Runs in a forked child: only
// SaveConfig and _exit, nothing that a fork of a test process could upset.
[[noreturn]] void RewriteForever(const std::string& path) {
  const FileConfig a = Record(true);
  const FileConfig b = Record(false);
  for (bool first = false;; first = !first) {
    if (!SaveConfig(path, first ? a : b)) _exit(3);
  }
}

TEST(StateFileKillTest, FileIsAlwaysOldOrNewRecordAndKeepsTheKey) {
  testutil::TempDir dir;
  const std::string path = dir.Join("state/client.json");
  ASSERT_TRUE(SaveConfig(path, Record(true)));

  std::mt19937 rng(std::random_device{}());
  int saw_first = 0;
  int saw_second = 0;
  for (int i = 0; i < kMaxKills && (i < kKills || saw_first == 0 || saw_second == 0); ++i) {
    // Most kills land within a few writes; some later, after the loop has settled.
    const int most_us = i < kKills ? 3000 : 3000 * (2 + (i - kKills) / 50);
    std::uniform_int_distribution<int> delay_us(0, most_us);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) RewriteForever(path);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A loop that ended by itself failed to write: that is a fault of its own.
    ASSERT_TRUE(WIFSIGNALED(status)) << "kill " << i << ": the writer exited with status "
                                     << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);

    auto got = LoadConfig(path);
    ASSERT_TRUE(got) << "kill " << i << ": " << got.error().Text();
    ASSERT_FALSE(got->private_key.empty()) << "kill " << i << ": the private key is gone";
    ASSERT_EQ(got->private_key, Record(true).private_key) << "kill " << i;
    if (Same(*got, Record(true))) {
      ++saw_first;
    } else if (Same(*got, Record(false))) {
      ++saw_second;
    } else {
      FAIL() << "kill " << i << ": the file is neither record:\n" << EncodeConfig(*got);
    }
  }
  // Both records were seen, so the kills did land among the rewrites.
  EXPECT_GT(saw_first, 0);
  EXPECT_GT(saw_second, 0);
  // A temporary file left by a kill does not stop the next write.
  ASSERT_TRUE(SaveConfig(path, Record(false)));
  auto last = LoadConfig(path);
  ASSERT_TRUE(last);
  EXPECT_TRUE(Same(*last, Record(false)));
}

}  // namespace
}  // namespace qv::client
