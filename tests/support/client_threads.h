// ClientThreads: the client threads of a concurrency test. Each runs its body
// over and over until Stop; the destructor stops and joins them on every way
// out of the test (a failed assertion too). Wrong answers are counted, the
// first kept for the failure message.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qxtest {

class ClientThreads {
 public:
  ClientThreads() = default;
  ClientThreads(const ClientThreads&) = delete;
  ClientThreads& operator=(const ClientThreads&) = delete;
  ~ClientThreads() { Stop(); }

  // Starts `n` threads; thread t calls body(t, round) for round 0, 1, ...
  void Start(int n, const std::function<void(int thread, std::size_t round)>& body) {
    for (int t = 0; t < n; ++t)
      threads_.emplace_back([this, body, t] {
        for (std::size_t round = 0; !stop_.load(); ++round) body(t, round);
      });
  }
  // Stops and joins the threads (again: nothing to do).
  void Stop() {
    stop_.store(true);
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

  // One wrong answer, described by `what`.
  void Wrong(const std::string& what) {
    if (wrong_.fetch_add(1) == 0) {
      std::lock_guard lock(mu_);
      firstWrong_ = what;
    }
  }
  int WrongCount() const { return wrong_.load(); }
  std::string FirstWrong() {
    std::lock_guard lock(mu_);
    return firstWrong_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::atomic<int> wrong_{0};
  std::mutex mu_;
  std::string firstWrong_;
};

}  // namespace qxtest
