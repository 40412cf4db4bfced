// The work of the device's handshake thread: handshake messages that arrived (initiations,
// responses, cookie replies) and initiations to send to peers.
//
// Incoming messages wait in a fixed ring, so a flood costs no allocation and finds the queue
// full rather than the memory; the ring's message bytes are left uninitialised, so only the
// slots the queue ever reached take memory, and an emptied ring starts again at its front.
// Initiations wait in a list with at most one entry per peer. The thread takes one of each kind
// per turn, so a flood of incoming messages cannot starve our own initiations, nor the reverse.
//
// Thread-safety: all methods may be called from any thread; Pop is meant for one consumer.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "wg/conn.h"
#include "wg/messages.h"

namespace qv::wg {

class Peer;

class HandshakeQueue {
 public:
  // The largest handshake message: an initiation.
  using MessageBytes = std::array<uint8_t, kMessageInitiationSize>;
  // One turn's work; empty parts are absent (no initiate, message_len 0 without a message).
  struct Job {
    std::shared_ptr<Peer> initiate;
    bool is_retry = false;
    bool has_message = false;
    MessageBytes message;
    size_t message_len = 0;
    EndpointPtr from;
    // The message's bytes.
    std::span<const uint8_t> Message() const { return std::span(message).first(message_len); }
  };

  static constexpr size_t kDefaultCapacity = 1024;

  explicit HandshakeQueue(size_t capacity = kDefaultCapacity);
  HandshakeQueue(const HandshakeQueue&) = delete;
  HandshakeQueue& operator=(const HandshakeQueue&) = delete;

  // Copies msg (at most sizeof(MessageBytes) bytes) into the ring; false when the ring is full
  // and the message was not taken.
  bool PushMessage(std::span<const uint8_t> msg, const EndpointPtr& from) EXCLUDES(mu_);
  // Asks for an initiation to peer. A peer already waiting keeps its place, and stays a retry
  // only when every request for it was one. Nothing after Stop.
  void PushInitiation(const std::shared_ptr<Peer>& peer, bool is_retry) EXCLUDES(mu_);
  // Waits for work and takes the next initiation and the next message into job; false once
  // Stop was called. The caller reports the job with Done after handling it.
  bool Pop(Job& job) EXCLUDES(mu_);
  // The job Pop gave last was handled; lets go of its peer and endpoint.
  void Done(Job& job) EXCLUDES(mu_);
  // Waits until everything pushed before the call was handled, or Stop.
  void Flush() EXCLUDES(mu_);
  // Messages waiting in the ring.
  size_t Length() const EXCLUDES(mu_);
  // Ends Pop and Flush, now and from now on.
  void Stop() EXCLUDES(mu_);
  // Drops everything waiting, and with it the endpoints and peers it holds.
  void Clear() EXCLUDES(mu_);

 private:
  struct Slot {
    size_t len = 0;
    EndpointPtr from;
  };

  mutable Mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> ring_ GUARDED_BY(mu_);
  std::unique_ptr<MessageBytes[]> data_ GUARDED_BY(mu_);  // the bytes of ring_[i]
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  std::deque<std::pair<std::shared_ptr<Peer>, bool>> initiations_ GUARDED_BY(mu_);
  uint64_t done_ GUARDED_BY(mu_) = 0;    // jobs handled
  uint64_t queued_ GUARDED_BY(mu_) = 0;  // jobs queued
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace qv::wg
