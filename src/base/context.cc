#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {

const Error& ErrCanceled() {
  static const Error kErr = Error::Sentinel("context canceled");
  return kErr;
}

const Error& ErrDeadlineExceeded() {
  static const Error kErr = Error::Sentinel("context deadline exceeded");
  return kErr;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::TimePoint> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // Set while End() runs callbacks, so a Registration being destroyed on another thread
  // can wait for its callback to finish.
  bool firing = false;
  std::thread::id firing_thread;
  Context::Registration parent_reg;  // keeps the link to the parent until this state dies

  void End(const Error& why) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      cbs.swap(callbacks);
      firing = true;
      firing_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    {
      std::lock_guard lock(mu);
      firing = false;
    }
    cv.notify_all();
  }
};

namespace {

// One process-wide thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer t;
    return t;
  }

  void Add(Clock::TimePoint at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
      queue_.emplace(at, std::move(s));
    }
    cv_.notify_one();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (SystemClock::Get().Now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      lock.unlock();
      if (auto s = weak.lock()) s->End(ErrDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::TimePoint, std::weak_ptr<Context::State>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

void Context::Registration::Reset() {
  auto s = std::static_pointer_cast<Context::State>(std::move(state_));
  state_.reset();
  if (!s) return;
  std::unique_lock lock(s->mu);
  s->callbacks.erase(id_);
  if (s->firing && s->firing_thread != std::this_thread::get_id()) {
    s->cv.wait(lock, [&] { return !s->firing; });
  }
}

Context Context::Background() {
  static const auto kBackground = std::make_shared<State>();
  return Context(kBackground);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::TimePoint> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

// A waiter wakes only after the callbacks have run, so I/O they abort is already aborted when
// the waiter goes on (a callback that waits on its own context is not held up by itself).
static bool EndedAndFired(const Context::State& s) {
  return s.err.has_value() && (!s.firing || s.firing_thread == std::this_thread::get_id());
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return EndedAndFired(*state_); });
}

bool Context::WaitFor(Clock::Duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return EndedAndFired(*state_); });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      reg.state_ = state_;
      reg.id_ = id;
      return reg;
    }
  }
  fn();
  return reg;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->deadline = parent.Deadline();
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> pweak = parent.state_;
  s->parent_reg = parent.OnDone([weak, pweak] {
    auto st = weak.lock();
    if (!st) return;
    Error why = ErrCanceled();
    if (auto ps = pweak.lock()) {
      std::lock_guard lock(ps->mu);
      if (ps->err) why = *ps->err;
    }
    st->End(why);
  });
  CancelFunc cancel = [weak] {
    if (auto st = weak.lock()) st->End(ErrCanceled());
  };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::TimePoint at) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(ctx.state_->mu);
    if (!ctx.state_->deadline || at < *ctx.state_->deadline) ctx.state_->deadline = at;
  }
  if (SystemClock::Get().Now() >= at) {
    ctx.state_->End(ErrDeadlineExceeded());
  } else {
    DeadlineTimer::Get().Add(at, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::Duration d) {
  return WithDeadline(parent, SystemClock::Get().Now() + d);
}

}  // namespace qv
