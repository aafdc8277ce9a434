#include "data/series/back_adjust.h"

#include <utility>

#include "platform/lock.h"

namespace qx::data::series {

namespace {

struct Hook {
  qx::Mutex mutex;
  BackAdjuster adjuster QX_GUARDED_BY(mutex);
};

Hook& TheHook() {
  static Hook* hook = new Hook;  // never destroyed: callers may run during exit
  return *hook;
}

// A copy of one routine, taken under the hook's lock and called outside it,
// so that a routine that runs long does not hold up SetBackAdjuster.
template <class F>
F Routine(F BackAdjuster::*member) {
  Hook& hook = TheHook();
  qx::MutexLock lock(hook.mutex);
  return hook.adjuster.*member;
}

}  // namespace

void SetBackAdjuster(BackAdjuster adjuster) {
  Hook& hook = TheHook();
  BackAdjuster old;
  {
    qx::MutexLock lock(hook.mutex);
    old = std::exchange(hook.adjuster, std::move(adjuster));
  }
  // `old` is destroyed here, outside the lock.
}

bool BackAdjustTicks(std::u16string_view symbol, PodArray<contracts::series::Ticker3>& ticks, int timeFormat) {
  if (ticks.empty()) return false;
  auto routine = Routine(&BackAdjuster::ticks);
  if (!routine) return false;
  routine(symbol, ticks, timeFormat);
  return true;
}

bool BackAdjustTickTable(std::u16string_view symbol, ValueTable& ticks, int timeFormat) {
  if (ticks.Rows() <= 0) return false;
  auto routine = Routine(&BackAdjuster::tickTable);
  if (!routine) return false;
  routine(symbol, ticks, timeFormat);
  return true;
}

bool BackAdjustBars(std::u16string_view symbol, PodArray<contracts::series::_KBAR2>& bars, int dataType) {
  if (bars.empty()) return false;
  auto routine = Routine(&BackAdjuster::bars);
  if (!routine) return false;
  routine(symbol, bars, dataType);
  return true;
}

bool BackAdjustBarTable(std::u16string_view symbol, ValueTable& bars, int dataType) {
  if (bars.Rows() <= 0) return false;
  auto routine = Routine(&BackAdjuster::barTable);
  if (!routine) return false;
  routine(symbol, bars, dataType);
  return true;
}

}  // namespace qx::data::series
