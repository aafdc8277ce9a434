// The simulated host's hot-change files: on a published "HOTCHANGE.REQUEST"
// (lParam 0, strParam a product name or hot identifier) the host writes the
// product's roll history into "<data root>/Vanto/HotChange/<name>.HOT.txt"
// and ".HOT2.txt" (each under a temporary name, then renamed) and answers
// the session with the topic message "HOTCHANGE.REQUEST", msgType 1,
// lParam 1. Late answers, no answer and answers without files are controls
// of the tests.
//
// The history agrees with the host's current-month record: its newest entry
// names the month that "<name>.HOT" (".HOT2") stands for now.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/lock.h"

namespace sim::host {

// How the host answers hot-change requests.
struct HotChangeBehaviour {
  bool answer = true;          // false: no answer ever comes
  bool writeFiles = true;      // false: the answer comes without files
  std::uint32_t delayMs = 0;   // files and answer come this much later
  bool answerWithName = true;  // strParam of the answer: the name, else the identifier asked for
};

// The text of a hot-change file for a product whose hot identifier stands
// for `currentMonth` (yyyymm) today (`today`, yyyymmdd), rolling every
// `stepMonths` months: a header line without "->", then `entries` lines
// "yyyymmdd->yyyymm", newest first, each dated in the month before the one
// it names (the newest at the latest today). `datedLike` (yyyymm), when not
// 0, dates the lines as that month's history would be (the second month
// rolls with the first). A month that is not yyyymm gives the single entry
// dated today.
std::string HotChangeFileText(std::u16string_view name, std::uint32_t currentMonth, int stepMonths, std::int32_t today,
                              std::uint32_t datedLike = 0, int entries = 24);

class HotChangeService {
 public:
  struct Ports {
    // Sends the answer (strParam) to a session.
    std::function<void(std::uint32_t session, std::u16string_view strParam)> answer;
    // A field of the host's current-month record ("QX.F.CME.ES.HOT"); empty when absent.
    std::function<std::u16string(std::u16string_view field)> hotMonth;
    // The host's date yyyymmdd.
    std::function<std::int32_t()> today;
  };

  explicit HotChangeService(Ports ports);
  ~HotChangeService();  // drops what is still pending
  HotChangeService(const HotChangeService&) = delete;
  HotChangeService& operator=(const HotChangeService&) = delete;

  void SetBehaviour(const HotChangeBehaviour& behaviour);
  HotChangeBehaviour Behaviour() const;
  // Back to the default behaviour; pending answers are dropped.
  void Reset();

  // A session asked for the files of `symbol`.
  void OnRequest(std::uint32_t session, std::u16string_view symbol);

  // Writes the two files of `name` (none when the record names no hot month
  // for it); false when a file could not be written.
  bool WriteFiles(const std::u16string& name);

 private:
  struct Job {
    std::chrono::steady_clock::time_point due;
    std::uint32_t session = 0;
    std::u16string name;
    std::u16string strParam;
    bool answer = true;
    bool writeFiles = true;
  };
  void Run(const Job& job);
  void Loop();

  const Ports ports_;
  mutable qx::Mutex mu_;
  qx::CondVar wake_;
  HotChangeBehaviour behaviour_ QX_GUARDED_BY(mu_);
  std::vector<Job> pending_ QX_GUARDED_BY(mu_);
  bool stop_ QX_GUARDED_BY(mu_) = false;
  std::thread worker_;  // started on the first request
  bool started_ QX_GUARDED_BY(mu_) = false;
};

}  // namespace sim::host
