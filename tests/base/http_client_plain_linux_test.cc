// The Linux client's own plain-HTTP transport against a server that sends scripted bytes:
// framings and faults the project's own HTTP server never produces (chunked answers, answers
// that stall or end early, malformed ones), and the keeping of connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/http_client.h"
#include "base/http_client_plain.h"
#include "base/strings.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// What the server does once an answer's bytes are sent.
enum class After {
  kKeep,   // waits for the next request on the connection
  kClose,  // closes the connection
  kStall,  // sends nothing more and waits for the client to go
};

// One scripted answer. The bytes go out exactly as written, so a step can hold a whole answer,
// several in a row, part of one or nothing at all; after then decides what becomes of the
// connection.
struct Step {
  std::string bytes;
  After after = After::kKeep;
};

// Answers the n-th request it receives (on any connection) with steps[n], the last step
// repeating. A request is taken as complete at the end of its headers plus Content-Length bytes.
class ScriptedServer {
 public:
  // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads it back
  // for Url(), so tests running side by side do not collide. The steps must not be empty, since
  // the last one answers every request beyond the list.
  explicit ScriptedServer(std::vector<Step> steps) : steps_(std::move(steps)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "scripted server: " << std::strerror(errno);
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    // Started last, when the socket is listening and every member is initialized: Run() uses
    // members declared after thread_, such as stop_ and requests_.
    thread_ = std::thread([this] { Run(); });
  }
  // Run() looks at stop_ at least every 20 ms or so while idle, which bounds the join. The
  // listening socket is closed only after the thread that polls it has ended, so its number cannot
  // be reused under the poll.
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Counts every connection ever accepted, including those closed since, so a reused connection
  // shows as a count lower than the number of exchanges.
  int Connections() const { return accepted_.load(); }
  // Returns a copy taken under the lock, because the server thread may append while the caller is
  // still looking.
  std::vector<std::string> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits up to 5 s for the client of a stalled answer to close its connection.
  bool WaitClientLeft() const {
    for (int i = 0; i < 1000 && !client_left_; ++i) std::this_thread::sleep_for(5ms);
    return client_left_;
  }

 private:
  // What the server knows of one open connection: the bytes received that do not yet make a
  // complete request, and whether a kStall answer was sent on it, after which nothing more is
  // answered there.
  struct Conn {
    std::string in;
    bool stalled = false;
  };

  // The length of the first complete request in buf, or 0.
  static size_t RequestLength(const std::string& buf) {
    // For "PUT / HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody" the blank line is found at 33, so the
    // length is 33 + 4 + 4 = 41. With only "bo" received the buffer holds 39 bytes and the result
    // is 0, meaning that more must be read. A complete request has at least the four bytes of the
    // blank line, so 0 is never a real length.
    size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    size_t length = 0;
    std::string_view head(buf.data(), end);
    for (size_t at = 0; at < head.size();) {
      size_t nl = head.find("\r\n", at);
      // The last header line has no line end inside head, which stops before the blank line; it is
      // taken up to the end of head, and the loop leaves below.
      std::string_view line = head.substr(at, nl == std::string_view::npos ? nl : nl - at);
      if (size_t colon = line.find(':'); colon != std::string_view::npos &&
                                         EqualFoldAscii(line.substr(0, colon), "Content-Length")) {
        // A value that does not parse counts as no body.
        length = ParseDecimal<size_t>(TrimSpace(line.substr(colon + 1))).value_or(0);
      }
      if (nl == std::string_view::npos) break;
      at = nl + 2;
    }
    return buf.size() >= end + 4 + length ? end + 4 + length : 0;
  }

  // One thread serves all connections, so answers are handed out in the order in which requests
  // become complete. next_step runs across connections: a client that reconnects gets the next
  // step, not the first one again.
  void Run() {
    std::map<int, Conn> conns;
    size_t next_step = 0;
    while (!stop_) {
      // The listening socket is at index 0 and the connections follow. The list is rebuilt in each
      // round because connections come and go; one accepted in this round is first read in the
      // next.
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (auto& [fd, c] : conns) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents != 0) {
        // Accepting comes before the loop that closes connections, so the new descriptor cannot
        // have the number of one that is in fds for this round.
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          conns[fd];
          ++accepted_;
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        // Any event counts, hangups and errors too: the recv below then returns 0 or less and the
        // connection is dropped.
        if (fds[i].revents == 0) continue;
        int fd = fds[i].fd;
        Conn& c = conns[fd];
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
          // Only a connection left after a stalled answer counts for WaitClientLeft(); a client
          // leaving any other connection goes unnoted.
          if (c.stalled) client_left_ = true;
          ::close(fd);
          conns.erase(fd);
          continue;
        }
        // Bytes on a stalled connection are read and dropped, so that the client's close behind
        // them is still seen.
        if (c.stalled) continue;
        c.in.append(buf, static_cast<size_t>(n));
        // At most one request is taken per read. Anything behind it stays in c.in and is looked at
        // again when more bytes arrive.
        size_t len = RequestLength(c.in);
        if (len == 0) continue;
        {
          // Recorded before the answer is sent, so a client that has its answer finds its request
          // in Requests(). Tests that read the list right after Do() depend on this order.
          std::lock_guard lock(mu_);
          requests_.push_back(c.in.substr(0, len));
        }
        c.in.erase(0, len);
        // With two steps, the requests get steps 0, 1, 1, 1 and so on; with one step, all get step
        // 0.
        const Step& step = steps_[std::min(next_step++, steps_.size() - 1)];
        // The client may have gone already (after a capped answer): errors are its business.
        (void)::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
        if (step.after == After::kClose) {
          ::close(fd);
          conns.erase(fd);
        } else if (step.after == After::kStall) {
          c.stalled = true;
        }
      }
    }
    for (auto& [fd, c] : conns) ::close(fd);
  }

  const std::vector<Step> steps_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  // Set once and never cleared, so a server tells of the first client to leave a stalled answer,
  // not of later ones.
  std::atomic<bool> client_left_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
};

HttpClientRequest Get(const std::string& url) { return {"GET", url, {}, std::nullopt}; }

// Each case has a server and client of its own, so no kept connection carries over from one
// framing to the next.
TEST(HttpClientPlainTest, AnswersOfEveryFramingAreRead) {
  struct Case {
    std::string name;
    std::string answer;
    size_t cap;
    std::string want_body;
    int want_status = 200;
  };
  // In the first case the sizes are hexadecimal: 5 bytes "hello", 1 byte of space and A, or 10,
  // digits make the 16 bytes wanted, with the extension and the trailer left out of the body. In
  // the case cut inside a chunk, the cap of 8 takes the 5 bytes of the first chunk and 3 of the
  // second, " wo".
  const Case cases[] = {
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n1;ext=1\r\n \r\nA\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n",
       100, "hello 0123456789"},
      {"chunked, coding names in any case",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\nb\r\nhello world\r\n0\r\n\r\n", 100,
       "hello world"},
      {"chunked, cut inside a chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       8, "hello wo"},
      {"chunked, cut at a chunk's end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       5, "hello"},
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 100, "hello"},
      {"length, cut", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 2, "he"},
      {"bare line ends and no reason", "HTTP/1.1 201\nContent-Length: 2\nX-A:  spaced  \n\nhi", 100,
       "hi", 201},
      {"interim answers skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\n\r\nok",
       100, "ok", 202},
      {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", 100, "", 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server leaves the connection open, so the client has to find the end of the answer from
    // its framing. One that waited for the connection to close would run into the 5 s limit.
    ScriptedServer s({{c.answer, After::kKeep}});
    HttpClient client(HttpClient::Options{.timeout = 5s});
    auto r = client.Do(Context::Background(), Get(s.Url() + "/x"), c.cap);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, c.want_status);
    EXPECT_EQ(r->body, c.want_body);
    // Only the case with bare line ends has this status. Its status line gives no reason, yet
    // status_text has one, and the spaces around the header's value are gone.
    if (c.want_status == 201) {
      EXPECT_EQ(r->status_text, "201 Created");
      EXPECT_EQ(FindHeader(r->headers, "X-A"), "spaced");
    }
  }

  // Answers framed by the connection's end, from an HTTP/1.0 server or without a length.
  for (const char* head :
       {"HTTP/1.0 200 OK\r\n\r\n", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n"}) {
    SCOPED_TRACE(head);
    // Here the close is the only mark of the body's end. A transfer coding other than chunked
    // gives no length either, and the body is expected just as it was sent.
    ScriptedServer s({{std::string(head) + "to the end", After::kClose}});
    HttpClient client(HttpClient::Options{.timeout = 5s});
    auto r = client.Do(Context::Background(), Get(s.Url() + "/"), 100);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "to the end");
  }
}

// The number of connections the server accepted tells whether the client kept its own: 1 after
// three exchanges means that it was reused twice, 3 that each exchange opened a new one.
TEST(HttpClientPlainTest, ConnectionsAreKeptOnlyAfterACompleteAnswer) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  const std::string sized = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  struct Case {
    std::string name;
    std::string answer;
    size_t cap;
    int want_connections;  // after three exchanges
  };
  const Case cases[] = {
      {"chunked", chunked, 100, 1},
      {"sized", sized, 100, 1},
      {"sized, exactly the cap", sized, 5, 1},
      // A capped answer leaves unread bytes on its connection: it is not used again.
      {"sized, cut", sized, 4, 3},
      {"chunked, cut", chunked, 4, 3},
      {"closing", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nhello", 100, 3},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 100, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server never closes first, whatever the answer's headers say. A count of 3 therefore
    // comes from the client's own choice not to use the connection again.
    ScriptedServer s({{c.answer, After::kKeep}});
    HttpClient client(HttpClient::Options{.timeout = 5s});
    for (int i = 0; i < 3; ++i) {
      auto r = client.Do(Context::Background(), Get(s.Url() + "/"), c.cap);
      ASSERT_TRUE(r) << r.error().Text();
      // A cap of 4 gives "hell"; a cap of 5 or more gives the whole word.
      EXPECT_EQ(r->body, std::string("hello").substr(0, c.cap));
    }
    EXPECT_EQ(s.Connections(), c.want_connections);
  }

  // A kept connection that the server has closed since is not used: the next exchange opens
  // a new one and succeeds.
  ScriptedServer s({{sized, After::kClose}});
  HttpClient client(HttpClient::Options{.timeout = 5s});
  for (int i = 0; i < 2; ++i) {
    auto r = client.Do(Context::Background(), Get(s.Url() + "/"), 100);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->body, "hello");
  }
  EXPECT_EQ(s.Connections(), 2);
}

// Both ways to end a waiting exchange are tried at each point where an answer can stall, and both
// must also close the connection, since the rest of that answer could still arrive on it.
TEST(HttpClientPlainTest, StalledAnswersEndByTimeLimitOrCancellation) {
  // In order: before the first byte, inside the headers, inside a body of known length, inside a
  // chunk, and between two chunks.
  const std::string stalls[] = {
      "",
      "HTTP/1.1 200 OK\r\nX-A: 1\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
  };
  for (const std::string& sent : stalls) {
    SCOPED_TRACE(Quote(sent));
    {
      ScriptedServer s({{sent, After::kStall}});
      HttpClient client(HttpClient::Options{.timeout = 200ms});
      const std::string url = s.Url() + "/v1/netmap";
      auto r = client.Do(Context::Background(), Get(url), 100);
      ASSERT_FALSE(r);
      // The text is the same wherever the answer stopped; the part that had arrived does not show
      // in it.
      EXPECT_EQ(r.error().Text(), "Get \"" + url + "\": time limit exceeded");
      EXPECT_TRUE(r.error().Is(ErrTimeLimit()));
      EXPECT_TRUE(s.WaitClientLeft());
    }
    {
      ScriptedServer s({{sent, After::kStall}});
      HttpClient client;
      auto [ctx, cancel] = WithCancel(Context::Background());
      // The thread gets its own copy of cancel through the init-capture. It waits until the server
      // has the whole request, so the cancellation meets an exchange that is waiting for its
      // answer and not one still connecting.
      std::thread canceller([&, cancel = cancel] {
        while (s.Requests().empty()) std::this_thread::sleep_for(2ms);
        std::this_thread::sleep_for(20ms);  // lets the answer's first bytes arrive
        cancel();
      });
      auto r = client.Do(ctx, {"POST", s.Url() + "/", {}, "{}"}, 100);
      // Joined before the first ASSERT, which returns from the test when it fails: destroying a
      // thread that is still joinable would terminate the process.
      canceller.join();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().Text();
      EXPECT_TRUE(s.WaitClientLeft());
    }
  }
}

// The server closes after every answer, so even an answer with its end missing fails at once with
// its own cause and not by the time limit.
TEST(HttpClientPlainTest, BrokenAnswersFail) {
  const std::string cap_text =
      "answer headers exceed " + std::to_string(kMaxAnswerHeaderBytes) + " bytes";
  struct Case {
    std::string name;
    std::string answer;
    std::string want;  // the cause, after the exchange's name
  };
  // The size 10000000000000000 is 16 to the 16th, or 2 to the 64th, one more than 64 bits can
  // hold. In the case of a chunk longer than its size, "ab" is taken and "c" stands where the line
  // end must be. With conflicting lengths the error names the second value, the one that disagrees
  // with the first.
  const Case cases[] = {
      {"ends before its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "connection closed before the answer's end"},
      {"ends inside a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       "connection closed before the answer's end"},
      {"ends before the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
       "connection closed before the answer's end"},
      {"ends inside the headers", "HTTP/1.1 200 OK\r\nX-A: 1\r\n",
       "connection closed before the answer's end"},
      {"no answer at all", "", "connection closed before the answer's end"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n",
       "malformed answer chunk size \"zz\""},
      {"chunk size too large",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
       "malformed answer chunk size \"10000000000000000\""},
      {"chunk longer than its size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       "malformed answer chunk end"},
      {"conflicting lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc",
       "invalid answer Content-Length \"3\""},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
       "invalid answer Content-Length \"-1\""},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", "malformed answer status line \"SSH-2.0-x\""},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", "malformed answer status line \"HTTP/1.1 2x0 OK\""},
      {"header without a name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n",
       "malformed answer header \": v\""},
      // One header line that never ends, and headers that never end, are both cut at the cap.
      {"endless header line", "HTTP/1.1 200 OK\r\nX-A: " + std::string(100000, 'a'), cap_text},
      {"endless headers",
       "HTTP/1.1 200 OK\r\n" +
           [] {
             std::string h;
             // The 2000 lines come to 98,890 bytes, 46 each plus the digits of i. The header cap
             // must stay below that, and below the single long line above, or these cases would
             // end with the closed connection instead.
             for (int i = 0; i < 2000; ++i)
               h += "X-" + std::to_string(i) + ": " + std::string(40, 'v') + "\r\n";
             return h;
           }(),
       cap_text},
      {"endless chunk header",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(10000, 'e'),
       "answer chunk header too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer s({{c.answer, After::kClose}});
    HttpClient client(HttpClient::Options{.timeout = 5s});
    const std::string url = s.Url() + "/a";
    auto r = client.Do(Context::Background(), Get(url), 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Get \"" + url + "\": " + c.want);
    // Keeps a broken answer apart from a slow one for callers that test for the time limit.
    EXPECT_FALSE(r.error().Is(ErrTimeLimit()));
  }
}

// The process's resident memory, or its peak since the last ResetPeakRss, in KiB.
size_t StatusKiB(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // The field must include its colon, as in "VmRSS:". What follows looks like "    5120 kB":
    // strtoull skips the blanks and stops at the unit, giving 5120.
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size(), nullptr, 10);
  }
  // Marks the test as failed but lets it go on, with 0 as the value.
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}
void ResetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  // Writing 5 to clear_refs makes the kernel set the peak (VmHWM) back to the current resident
  // size.
  clear << "5";
  // The stream is buffered, so a refused write may show only when it is flushed; closing first
  // makes the check below see it. A failed ASSERT here leaves this function only, and the calling
  // test goes on.
  clear.close();
  ASSERT_TRUE(clear) << "cannot reset the peak resident size";
}

// A stand-in coordinator that answers with one-byte chunks, each behind a chunk-size line of
// about 4 KiB (an extension), streamed until the client goes or `limit` bytes are out.
class TinyChunkServer {
 public:
  // Serves a single connection, on a port picked by the kernel. The thread waits in accept4 until
  // a client connects, and both Finish() and the destructor wait for the thread, so a test must
  // make that connection.
  explicit TinyChunkServer(size_t limit) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 1) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "tiny chunk server: " << std::strerror(errno);
      std::abort();
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, limit] { Run(limit); });
  }
  ~TinyChunkServer() {
    // Finish() may have joined the thread already, and joining twice would throw.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  TinyChunkServer(const TinyChunkServer&) = delete;
  TinyChunkServer& operator=(const TinyChunkServer&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/netmap"; }
  // Once the client has gone: how many bytes of chunks went out.
  size_t Finish() {
    // Can be called once only. The join also makes the thread's write of sent_ visible here, which
    // is why that field needs no lock.
    thread_.join();
    return sent_;
  }

 private:
  void Run(size_t limit) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    char buf[4096];
    // The request is read up to its blank line before the answer starts; its content does not
    // matter.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string start = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Each chunk is 4 + 4090 + 2 bytes of size line, then one byte of body and its line end: 4099
    // bytes sent for one of body. A limit of 64 MiB thus takes 16,373 chunks, about 16 KiB of
    // body.
    const std::string chunk = "1;x=" + std::string(4090, 'e') + "\r\n{\r\n";
    bool ok = ::send(fd, start.data(), start.size(), MSG_NOSIGNAL) > 0;
    size_t sent = 0;
    while (ok && sent < limit) {
      // send may take only part of a chunk, so the rest is sent from off. Once the client has
      // closed, send fails, with MSG_NOSIGNAL as an error and not a signal that would end the
      // process, and both loops stop.
      for (size_t off = 0; ok && off < chunk.size();) {
        ssize_t n = ::send(fd, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
        ok = n > 0;
        if (ok) off += static_cast<size_t>(n);
      }
      // Added for the chunk as a whole, also when a failed send cut it short.
      sent += chunk.size();
    }
    sent_ = sent;
    ::close(fd);
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  size_t sent_ = 0;  // written by the thread, read after it ended
};

TEST(HttpClientPlainTest, TinyChunksBehindLongExtensionsEndEarlyAndCostLittle) {
  // 64 MiB of framing for 16 KiB of body, well inside the body cap and the time limit.
  constexpr size_t kStreamed = 64 << 20;
  TinyChunkServer s(kStreamed);
  HttpClient client(HttpClient::Options{.timeout = 15s});
  // The peak is reset and the base read just before the exchange, with server and client already
  // set up, so that the difference covers the exchange. The server thread lives in the same
  // process and counts too, but it holds only one chunk at a time.
  ResetPeakRss();
  const size_t before = StatusKiB("VmRSS:");
  // The body cap of 1 MiB is far above the 16 KiB of body on offer, so only the limit on framing
  // can end this exchange early.
  auto r = client.Do(Context::Background(), Get(s.Url()), 1 << 20);
  const size_t peak = StatusKiB("VmHWM:");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"" + s.Url() + "\": answer framing exceeds " +
                                  std::to_string(kMaxAnswerFramingBytes) + " bytes");
  // What the client held stays within a few MiB of what the process used before.
  EXPECT_LT(peak, before + 4096) << "peak " << peak << " KiB, before " << before << " KiB";
  // The client's failed exchange closed its connection: the stream ended long before its end.
  EXPECT_LT(s.Finish(), kStreamed);
}

TEST(HttpClientPlainTest, RequestsAreWrittenAsHttp11) {
  ScriptedServer s({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", After::kKeep}});
  HttpClient client(HttpClient::Options{.timeout = 5s});
  const std::string url = s.Url() + "/v1/register?x=1";
  // The caller's Content-Length of 99 must not be sent: the server would wait for 99 bytes that
  // never come. A POST without a body says 0 instead, and the header with an empty value is kept.
  ASSERT_TRUE(client.Do(Context::Background(),
                        {"POST", url, {{"X-Empty", ""}, {"Content-Length", "99"}}, std::nullopt},
                        10));
  ASSERT_TRUE(client.Do(Context::Background(), {"PUT", url, {}, "body"}, 10));
  ASSERT_TRUE(client.Do(Context::Background(), Get(url), 10));
  auto seen = s.Requests();
  ASSERT_EQ(seen.size(), 3u);
  const std::string host = "Host: " + s.Url().substr(7) + "\r\n";
  EXPECT_EQ(seen[0],
            "POST /v1/register?x=1 HTTP/1.1\r\n" + host + "X-Empty: \r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(seen[1], "PUT /v1/register?x=1 HTTP/1.1\r\n" + host + "Content-Length: 4\r\n\r\nbody");
  // A GET without a body has no Content-Length at all, unlike the POST above.
  EXPECT_EQ(seen[2], "GET /v1/register?x=1 HTTP/1.1\r\n" + host + "\r\n");

  // Nothing a caller passes can add a header or a request of its own.
  struct Case {
    HttpClientRequest request;
    std::string want;
  };
  // A line break in a value, in a name or in the method would start a new line in the request.
  // Each is refused, and the error shows the breaks escaped.
  const Case cases[] = {
      {{"GET", url, {{"X-A", "v\r\nX-Injected: 1"}}, std::nullopt},
       "invalid value of header \"X-A\""},
      {{"GET", url, {{"X-A\r\nX-B", "v"}}, std::nullopt}, "invalid header name \"X-A\\r\\nX-B\""},
      {{"GET /x HTTP/1.1\r\n", url, {}, std::nullopt}, "invalid method \"GET /x HTTP/1.1\\r\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = client.Do(Context::Background(), c.request, 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().ends_with(": " + c.want)) << r.error().Text();
  }
  // Still the three from above: the refused requests never reached the server.
  EXPECT_EQ(s.Requests().size(), 3u);
}

TEST(HttpClientPlainTest, HostNamesAreLookedUp) {
  ScriptedServer s({{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", After::kKeep}});
  HttpClient client(HttpClient::Options{.timeout = 5s});
  const std::string url = "http://localhost:" + s.Url().substr(s.Url().rfind(':') + 1) + "/";
  auto r = client.Do(Context::Background(), Get(url), 10);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "ok");
}

}  // namespace
}  // namespace qv
