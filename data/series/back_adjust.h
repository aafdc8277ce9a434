// The back-adjustment hook of the series objects. A series that a continuous
// contract joins from several contract months ("/Q" symbols) is rewritten
// in place after the segments are joined: the series object receives the
// back-adjust command (DataCookie -3) and hands each non-empty form of its
// series to the routines installed here, under its data lock. The routines
// belong to the user-defined hot month engine, which data/ cannot see; that
// engine installs them once it exists. Without an installed routine the
// command changes nothing.
//
// Threads: SetBackAdjuster and the calls may run concurrently on any thread.
// A routine runs on the caller's thread with the caller's data lock held: it
// must not call back into the series object.
#pragma once

#include <functional>
#include <string_view>

#include "contracts/series.h"
#include "data/payload.h"
#include "data/pod_array.h"

namespace qx::data::series {

// Each routine receives the series' symbol identifier (copy it to keep it),
// the series to rewrite in place, and one integer: the trade time format of
// the ticks, or the data type of the bars.
struct BackAdjuster {
  std::function<void(std::u16string_view symbol, PodArray<contracts::series::Ticker3>& ticks, int timeFormat)> ticks;
  std::function<void(std::u16string_view symbol, ValueTable& ticks, int timeFormat)> tickTable;
  std::function<void(std::u16string_view symbol, PodArray<contracts::series::_KBAR2>& bars, int dataType)> bars;
  std::function<void(std::u16string_view symbol, ValueTable& bars, int dataType)> barTable;
};

// Installs the routines (empty members: none for that form), replacing the
// previous ones. A call already running finishes with the routine it took.
void SetBackAdjuster(BackAdjuster adjuster);

// Hand one series to the installed routine; false when there is none for
// that form (the series is left as it is). An empty series is not handed on.
bool BackAdjustTicks(std::u16string_view symbol, PodArray<contracts::series::Ticker3>& ticks, int timeFormat);
bool BackAdjustTickTable(std::u16string_view symbol, ValueTable& ticks, int timeFormat);
bool BackAdjustBars(std::u16string_view symbol, PodArray<contracts::series::_KBAR2>& bars, int dataType);
bool BackAdjustBarTable(std::u16string_view symbol, ValueTable& bars, int dataType);

}  // namespace qx::data::series
