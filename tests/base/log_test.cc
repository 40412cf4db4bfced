#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv {
namespace {

using std::chrono::system_clock;

// 2024-02-29 13:04:05 UTC, shown in the machine's local time zone.
const system_clock::time_point kWhen = system_clock::from_time_t(1709211845);

std::string LocalStamp(system_clock::time_point t) {
  std::time_t tt = system_clock::to_time_t(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", std::localtime(&tt));
  return buf;
}

TEST(LoggerTest, LineForm) {
  struct Case {
    std::string tag;
    std::string message;
    std::string want_after_stamp;
  };
  const Case cases[] = {
      {"", "up 10.7.0.2 in 10.7.0.0/24", "up 10.7.0.2 in 10.7.0.0/24\n"},
      {"", "already ends\n", "already ends\n"},
      {"", "", "\n"},
      {"ERROR: ", "peer(abc) failed", "peer(abc) failed\n"},
      {"DEBUG: ", "two\nlines", "two\nlines\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag + c.message);
    std::string got;
    Logger log([&](std::string_view line) { got.append(line); }, c.tag, [] { return kWhen; });
    log.Log(c.message);
    EXPECT_EQ(got, c.tag + "quorvane: " + LocalStamp(kWhen) + " " + c.want_after_stamp);
  }
}

TEST(LoggerTest, LogfFormatsShortAndLongMessages) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view line) { lines.emplace_back(line); }, "", [] { return kWhen; });
  log.Logf("sync: %s (%d, %zu)", "boom", -3, size_t{7});
  const std::string big(5000, 'x');
  log.Logf("[%s]", big.c_str());
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix = "quorvane: " + LocalStamp(kWhen) + " ";
  EXPECT_EQ(lines[0], prefix + "sync: boom (-3, 7)\n");
  EXPECT_EQ(lines[1], prefix + "[" + big + "]\n");
}

TEST(LoggerTest, ConcurrentLinesToAFileStayWhole) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    Logger log(f, "ERROR: ");
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        const std::string pad(300, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) log.Logf("t%d %s %d", t, pad.c_str(), i);
      });
    }
    for (auto& th : threads) th.join();
  }
  std::rewind(f);
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  std::fclose(f);

  std::istringstream in(all);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(line.starts_with("ERROR: quorvane: ")) << line;
    // "YYYY/MM/DD HH:MM:SS " then "t<k> " and 300 copies of one letter.
    ASSERT_GT(line.size(), 17u + 20u + 3u + 300u) << line;
    const std::string rest = line.substr(17 + 20);
    const char letter = static_cast<char>('a' + (rest[1] - '0'));
    EXPECT_EQ(rest.substr(3, 300), std::string(300, letter)) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace qv
