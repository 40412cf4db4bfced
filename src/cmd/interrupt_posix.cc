#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "cmd/interrupt.h"

namespace qv::cmd {

namespace {

// The handler may only do async-signal-safe work, so it writes one byte into a pipe and a
// watcher thread turns that into the cancel call. The descriptor is a lock-free atomic because
// the handler may run on any thread while the subscription sets or clears it.
std::atomic<int> g_pipe_write{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int /*sig*/) {
  int saved = errno;
  char b = 'i';
  if (int fd = g_pipe_write.load(); fd >= 0) (void)!write(fd, &b, 1);
  errno = saved;
}

}  // namespace

struct InterruptSubscription::Impl {
  int fds[2] = {-1, -1};
  struct sigaction old_int {};
  struct sigaction old_term {};
  std::thread watcher;
};

InterruptSubscription::InterruptSubscription(CancelFunc cancel) : impl_(std::make_unique<Impl>()) {
  if (pipe(impl_->fds) != 0) {
    // Without a pipe there is nothing to subscribe with; interrupts keep their default.
    impl_->fds[0] = impl_->fds[1] = -1;
    return;
  }
  fcntl(impl_->fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(impl_->fds[1], F_SETFD, FD_CLOEXEC);
  g_pipe_write = impl_->fds[1];
  int rd = impl_->fds[0];
  impl_->watcher = std::thread([rd, cancel = std::move(cancel)] {
    char b;
    for (;;) {
      ssize_t n = read(rd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 'q') return;
      cancel();
    }
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &impl_->old_int);
  sigaction(SIGTERM, &sa, &impl_->old_term);
}

InterruptSubscription::~InterruptSubscription() {
  if (impl_->fds[1] >= 0) {
    sigaction(SIGINT, &impl_->old_int, nullptr);
    sigaction(SIGTERM, &impl_->old_term, nullptr);
    char q = 'q';
    (void)!write(impl_->fds[1], &q, 1);
    impl_->watcher.join();
    g_pipe_write = -1;
    close(impl_->fds[0]);
    close(impl_->fds[1]);
  }
}

}  // namespace qv::cmd
