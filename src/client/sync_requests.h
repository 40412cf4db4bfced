// Early synchronisation. Whatever learns that the network map or this computer's place in the
// network may be stale (an address or a link changed, the clock jumped after a sleep, the engine
// turned away a handshake from a key it does not know, the bind reopened its socket) asks the
// agent's main loop to synchronise now instead of at its next tick. Requests made while one is
// pending are one request: a burst of them costs one synchronisation.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"

namespace qv::client {

class SyncRequests {
 public:
  // Thread-safe and quick: callable from any thread, a watcher's or one of the engine's.
  // The reason goes to the log with the synchronisation it causes; it must hold no secret.
  void Request(const std::string& reason) EXCLUDES(mu_);

  enum class Wake {
    kTick,      // at came first
    kRequest,   // a request is pending
    kCanceled,  // ctx ended
  };
  // For the one thread that synchronises: blocks until a request is pending, clock has reached
  // at, or ctx has ended, whichever comes first. It leaves the request pending.
  Wake WaitUntil(const Context& ctx, const Clock& clock, Clock::TimePoint at) EXCLUDES(mu_);
  // Takes the pending request, if any, and gives the first reason given since the last Take
  // (empty when none is pending). Called right before the synchronisation starts: it answers
  // every request made until then, and one made after wakes the next WaitUntil at once.
  std::string Take() EXCLUDES(mu_);

 private:
  Mutex mu_;
  bool pending_ GUARDED_BY(mu_) = false;
  std::string reason_ GUARDED_BY(mu_);
  CancelFunc wake_ GUARDED_BY(mu_);  // ends the current wait; empty while nobody waits
};

}  // namespace qv::client
