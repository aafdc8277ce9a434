/*
 * Turns a session's request for a product's roll history into two text files and an answer.
 * OnRequest checks the name, freezes the current behaviour into a Job and queues it; a single
 * worker thread runs Loop, which takes the job due first and hands it to Run. Run writes the files
 * through WriteFiles and HotChangeFileText before it answers. The mutex guards the queue, the
 * behaviour and the stop flag, but is never held while files are written or a port is called.
 */
#include "sim/host/hot_change.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "common/date_util.h"
#include "common/utf.h"
#include "platform/known_folders.h"

namespace sim::host {
namespace {

// The month count of yyyymm, and back.
int MonthIndex(std::uint32_t yyyymm) {
  // Months counted from year 0 make stepping over a year end plain subtraction: 202403 gives 2024
  // * 12 + 2 = 24290, and 24290 - 3 converts back to 202312.
  return static_cast<int>(yyyymm / 100) * 12 + static_cast<int>(yyyymm % 100) - 1;
}
std::uint32_t MonthOfIndex(int index) { return static_cast<std::uint32_t>((index / 12) * 100 + index % 12 + 1); }
bool IsYearMonth(std::uint32_t v) { return v >= 100001 && v <= 999912 && v % 100 >= 1 && v % 100 <= 12; }

// The month part of a contract identifier (its last "."-part), 0 when it is
// not a number.
std::uint32_t MonthOf(std::u16string_view contract) {
  const std::u16string_view last = contract.substr(contract.rfind(u'.') + 1);
  // Nine digits at most, so the sum below cannot overflow 32 bits.
  if (last.empty() || last.size() > 9) return 0;
  std::uint32_t v = 0;
  for (char16_t c : last) {
    if (c < u'0' || c > u'9') return 0;
    v = v * 10 + static_cast<std::uint32_t>(c - u'0');
  }
  return v;
}

// A seeded day of the month (8 to 15) on which the product rolls.
int RollDay(std::u16string_view name) {
  // Hashing the name gives a product the same day on every call, so its first and second month
  // files roll together without any stored state.
  std::uint32_t h = 2166136261u;
  for (char16_t c : name) h = (h ^ c) * 16777619u;
  return 8 + static_cast<int>(h % 8);
}

bool WriteAtomically(const std::filesystem::path& target, const std::string& text) {
  // Process id plus counter keep concurrent writers off each other's temporary file. It lies
  // beside the target, so the rename stays within one file system.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = target;
  temp += "." + std::to_string(::getpid()) + "." + std::to_string(++counter) + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, target, ec);
  if (ec) std::filesystem::remove(temp, ec);
  return !ec;
}

}  // namespace

std::string HotChangeFileText(std::u16string_view name, std::uint32_t currentMonth, int stepMonths, std::int32_t today,
                              std::uint32_t datedLike, int entries) {
  std::string text = "HotChange " + qx::Utf16ToUtf8(name) + "\r\n";
  auto line = [&](std::int32_t date, std::uint32_t month) {
    text += std::to_string(date) + "->" + std::to_string(month) + "\r\n";
  };
  if (!IsYearMonth(currentMonth)) {
    line(today, currentMonth);
    return text;
  }
  const int step = std::clamp(stepMonths, 1, 12);
  const int day = RollDay(name);
  // Dates come from the schedule month, names from currentMonth. With step 3 and roll day 10,
  // 202406 gives "20240310->202406", then "20231210->202403"; a second month 202409 dated like
  // 202406 starts with "20240310->202409".
  const int schedule = MonthIndex(IsYearMonth(datedLike) ? datedLike : currentMonth);
  std::int32_t previous = 0;
  for (int k = 0; k < entries; ++k) {
    const int index = MonthIndex(currentMonth) - k * step;
    // An index below 12 would be year 0 or earlier, so the history ends there even with fewer than
    // `entries` lines.
    if (index < 12 || schedule - (k + 1) * step < 12) break;
    const std::uint32_t rollMonth = MonthOfIndex(schedule - (k + 1) * step);
    std::int32_t date = static_cast<std::int32_t>(rollMonth) * 100 + day;
    if (k == 0 && date > today && qx::IsValidDate(today)) date = today;
    // Capping the newest line at today can put it at or before the next one's date; moving that
    // one to the day before keeps the dates strictly falling.
    if (previous != 0 && date >= previous) date = qx::AddDays(previous, -1);
    if (date == 0) break;
    line(date, MonthOfIndex(index));
    previous = date;
  }
  return text;
}

HotChangeService::HotChangeService(Ports ports) : ports_(std::move(ports)) {}

HotChangeService::~HotChangeService() {
  {
    // Setting the flag under the mutex means the worker cannot miss it between its check and its
    // wait. The join then waits for a job already running, so whatever the ports use must outlive
    // this destructor.
    qx::MutexLock lock(mu_);
    stop_ = true;
    pending_.clear();
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void HotChangeService::SetBehaviour(const HotChangeBehaviour& behaviour) {
  qx::MutexLock lock(mu_);
  behaviour_ = behaviour;
}

HotChangeBehaviour HotChangeService::Behaviour() const {
  qx::MutexLock lock(mu_);
  return behaviour_;
}

void HotChangeService::Reset() {
  qx::MutexLock lock(mu_);
  behaviour_ = HotChangeBehaviour{};
  pending_.clear();
}

void HotChangeService::OnRequest(std::uint32_t session, std::u16string_view symbol) {
  Job job;
  job.session = session;
  // Cuts at the first ".HOT", so "CME.ES.HOT2" and "CME.ES.HOT" both give "CME.ES"; a plain
  // product name stays whole.
  job.name = std::u16string(symbol.substr(0, symbol.find(u".HOT")));
  // A name that could leave the folder gets neither files nor an answer.
  if (job.name.empty() || job.name.find(u"..") != std::u16string::npos) return;
  for (char16_t c : job.name)
    if (c < 0x20 || c == 0x7f || c == u'/' || c == u'\\') return;
  {
    qx::MutexLock lock(mu_);
    if (stop_) return;
    // The job keeps the behaviour of this moment; a later SetBehaviour does not alter requests
    // already queued.
    job.answer = behaviour_.answer;
    job.writeFiles = behaviour_.writeFiles;
    job.strParam = behaviour_.answerWithName ? job.name : std::u16string(symbol);
    job.due = std::chrono::steady_clock::now() + std::chrono::milliseconds(behaviour_.delayMs);
    pending_.push_back(std::move(job));
    if (!started_) {
      started_ = true;
      worker_ = std::thread([this] { Loop(); });
    }
  }
  wake_.notify_all();
}

void HotChangeService::Loop() {
  qx::UniqueLock lock(mu_);
  while (!stop_) {
    if (pending_.empty()) {
      wake_.wait(lock);
      continue;
    }
    // The earliest due time wins, not the oldest request: a job queued with a shorter delay
    // overtakes. Each wait is followed by a new search, because the queue may have changed
    // meanwhile.
    auto next =
        std::min_element(pending_.begin(), pending_.end(), [](const Job& a, const Job& b) { return a.due < b.due; });
    if (next->due > std::chrono::steady_clock::now()) {
      wake_.wait_until(lock, next->due);
      continue;
    }
    // Copied because the erase destroys the element. From then on Reset can no longer drop this
    // job.
    const Job job = *next;
    pending_.erase(next);
    lock.unlock();
    Run(job);
    lock.lock();
  }
}

void HotChangeService::Run(const Job& job) {
  // Files go first, so that whoever receives the answer can open them at once.
  if (job.writeFiles) WriteFiles(job.name);
  if (job.answer && ports_.answer) ports_.answer(job.session, job.strParam);
}

bool HotChangeService::WriteFiles(const std::u16string& name) {
  const std::u16string hot = ports_.hotMonth ? ports_.hotMonth(name + u".HOT") : std::u16string();
  const std::uint32_t first = MonthOf(hot);
  if (first == 0) return true;  // the host knows no hot month of the product
  const std::uint32_t second = MonthOf(ports_.hotMonth(name + u".HOT2"));
  // The distance between the two hot months is the roll step: 202412 and 202503 give 3. Without
  // two ordered, valid months it stays 1.
  int step = 1;
  if (IsYearMonth(first) && IsYearMonth(second) && second > first)
    step = std::clamp(MonthIndex(second) - MonthIndex(first), 1, 12);
  const std::int32_t today = ports_.today ? ports_.today() : 0;

  const std::filesystem::path folder =
      std::filesystem::path(qx::Utf16ToUtf8(platform::GetCommonDataFolder())) / "Vanto" / "HotChange";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  const std::string base = qx::Utf16ToUtf8(name);
  // The second-month file first: once the first-month file is there, both are.
  bool ok = true;
  if (second != 0)
    ok = WriteAtomically(folder / (base + ".HOT2.txt"), HotChangeFileText(name, second, step, today, first));
  return WriteAtomically(folder / (base + ".HOT.txt"), HotChangeFileText(name, first, step, today)) && ok;
}

}  // namespace sim::host
