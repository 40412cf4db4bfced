#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "cmd/service.h"
#include "testutil/temp_dir.h"

namespace qv::cmd {
namespace {

// A datagram socket bound to a path or, with a leading '@', an abstract name.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, name.data(), name.size());
    if (name[0] == '@') sa.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len), 0) << std::strerror(errno);
    timeval tv{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifyListener() { ::close(fd_); }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  std::string Receive() {
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? std::string("(nothing)") : std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_;
};

TEST(ServiceLinuxTest, EachStateIsOneDatagramToAPathOrAnAbstractName) {
  testutil::TempDir tmp;
  const std::string names[] = {tmp.Join("notify"), "@qv-notify-test-" + std::to_string(::getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    NotifyListener listener(name);
    ASSERT_TRUE(SendNotify(name, "READY=1").has_value());
    ASSERT_TRUE(SendNotify(name, "STOPPING=1").has_value());
    EXPECT_EQ(listener.Receive(), "READY=1");
    EXPECT_EQ(listener.Receive(), "STOPPING=1");
  }
}

TEST(ServiceLinuxTest, RefusesRelativeOrOverlongNamesAndReportsAMissingSocket) {
  testutil::TempDir tmp;
  struct Case {
    std::string socket;
    std::string error;
  };
  const Case cases[] = {
      {"notify", "notify socket notify: not an absolute path or abstract name"},
      {"@", "notify socket @: not an absolute path or abstract name"},
      {"/" + std::string(200, 'x'),
       "notify socket /" + std::string(200, 'x') + ": not an absolute path or abstract name"},
      {tmp.Join("absent"), "notify " + tmp.Join("absent") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.socket);
    auto r = SendNotify(c.socket, "READY=1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace qv::cmd
