// Waiting in tests: poll a condition until it holds or a deadline passes,
// instead of sleeping a fixed time and hoping the other threads were quick
// enough. The deadlines are generous (a loaded two-core machine, sanitizer
// builds); a condition that holds returns at once.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace qxtest {

// The deadline of a wait for something that must happen.
inline constexpr std::chrono::milliseconds kWaitTimeout{10000};

// Polls `pred` until it answers true or `timeout` has passed; answers the last
// value of `pred`. The first polls only yield (conditions that follow a quick
// hand-over between threads), later ones pause a millisecond.
template <class Pred>
bool WaitUntil(Pred&& pred, std::chrono::milliseconds timeout = kWaitTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int polls = 0;; ++polls) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    if (polls < 100)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A bounded negative check: true when `pred` stayed false for the whole of
// `window`. Only for what cannot be shown by an event (something that must
// not happen after the last thing that can be waited for); the window is
// what the check costs on every run.
template <class Pred>
bool StaysFalse(Pred&& pred, std::chrono::milliseconds window) {
  return !WaitUntil(pred, window);
}

// True while the kernel thread `tid` of this process is asleep (blocked in a
// wait) rather than running.
inline bool ThreadIsBlocked(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');  // the name in parentheses may hold spaces
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  const char state = text[close + 2];
  return state == 'S' || state == 'D';
}

// Lets another thread act only once the constructing thread is inside a
// blocking call: that thread calls Arm() right before the call, the other
// one waits in WaitBlocked() until it has seen it asleep after Arm().
class BlockedThread {
 public:
  BlockedThread() : tid_(gettid()) {}
  void Arm() { armed_.store(true); }
  bool WaitBlocked(std::chrono::milliseconds timeout = kWaitTimeout) const {
    return WaitUntil([&] { return armed_.load() && ThreadIsBlocked(tid_); }, timeout);
  }

 private:
  pid_t tid_;
  std::atomic<bool> armed_{false};
};

}  // namespace qxtest
