// One ordered list of the calls several fakes receive, so a test can check the order in which
// the code under test reaches its seams. Safe to use from several threads.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace qv::client {

class Trace {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // A copy of the events so far, oldest first.
  std::vector<std::string> Get() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace qv::client
