// Cancellation context: one run's token, carried into every wait and every exchange.
// A context ends when it is cancelled, when its deadline passes, or when its parent ends;
// Err() then reports "context canceled" or "context deadline exceeded". Callbacks registered
// with OnDone let blocking I/O (a socket read, an HTTP transfer) be aborted when it ends.
// All methods are thread-safe; copies share the same state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace qv {

const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  // A context that never ends.
  static Context Background();

  bool Done() const;
  // The reason the context ended, or nothing while it runs.
  std::optional<Error> Err() const;
  std::optional<Clock::TimePoint> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks for at most d of real time; true when the context ended (before or during the
  // wait). Code whose periods tests must control waits through a Clock instead.
  bool WaitFor(Clock::Duration d) const;

  // Unregisters its callback when destroyed; after the destructor returns, the callback is
  // not running and will not run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Reset(); }
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<void> state_;
    uint64_t id_ = 0;
  };

  // Runs fn once when the context ends, on the thread that ends it (or at once, on this
  // thread, when it has already ended). fn must not block for long.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::TimePoint);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

// A child that ends when cancel is called or the parent ends. cancel may be called any number
// of times from any thread.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::TimePoint at);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::Duration d);

}  // namespace qv
