// The lwIP thread. lwIP keeps its state in globals and is not thread-safe, so all stacks in
// the process share one lwIP core, and only this thread ever calls into it. Other threads
// post tasks; the thread runs them in posting order, then lwIP's timers and loopback queue.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::netstack {

class Core {
 public:
  // Tasks that capture at most two pointers are stored without an allocation.
  using Task = std::function<void()>;

  static Core& Get();

  // Each live stack holds one use. The thread starts with the first use and is joined when
  // the last is released (lwIP's state stays initialised for the next one). Release must not
  // be called from the lwIP thread.
  void Acquire();
  void Release();

  // Queues t for the lwIP thread. Only while the caller holds a use.
  void Post(Task t);

 private:
  Core() = default;
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;       // tasks_ or stop_ changed
  std::condition_variable idle_cv_;  // stopping_ went false
  std::vector<Task> tasks_;
  int users_ = 0;
  bool stop_ = false;
  bool stopping_ = false;  // a Release is joining the thread; Acquire waits for it
  std::thread thread_;

  // Touched by the lwIP thread only (one thread at a time; a new one starts after the
  // previous was joined).
  bool lwip_ready_ = false;
  std::vector<Task> running_;
};

}  // namespace qv::netstack
