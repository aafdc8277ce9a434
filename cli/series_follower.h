// SeriesFollower: what qxquote ticks and bars show of a series object each
// time it is delivered. It remembers how many items were shown and answers
// the items to show next: the history on the first delivery with data (only
// its newest items with a history limit), later the items beyond those shown,
// and, for bars, the last shown bar again when it changed (a forming bar
// rewritten in place). An item count that drops (a reset or a shorter
// reload) starts the series again; the acknowledgement count (-9999) shows
// nothing. A count of live items ends the run.
// Pure logic over a SeriesSource; used by one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "cli/series_format.h"

namespace qxcli {

// The item count a series reports when it was acknowledged without data.
inline constexpr std::int32_t kAcknowledgedCount = -9999;

// A delivered series as the follower reads it.
template <class Row>
class SeriesSource {
 public:
  virtual ~SeriesSource() = default;
  virtual std::int32_t Count() = 0;
  // Item i; nullopt when the series does not hold it (any more).
  virtual std::optional<Row> Item(std::int32_t i) = 0;
};

template <class Row>
class SeriesFollower {
 public:
  struct Options {
    std::int64_t history = -1;  // newest history items shown; -1: all
    std::uint64_t count = 0;    // live items after which the run ends; 0: no limit
    bool rewrites = false;      // the last item may change in place (bars)
  };
  struct Step {
    bool acknowledged = false;  // this delivery was an acknowledgement without data (first one only)
    bool reset = false;         // the series started again before `items`
    bool historyShown = false;  // this delivery was the history
    std::vector<std::pair<Row, ItemPhase>> items;
  };

  explicit SeriesFollower(Options options) : options_(options) {}

  Step Follow(SeriesSource<Row>& source) {
    Step step;
    std::int32_t n = source.Count();
    if (n == kAcknowledgedCount) {
      step.acknowledged = !acknowledged_;
      acknowledged_ = true;
      return step;
    }
    if (n < 0) n = 0;
    if (n < shown_) {
      step.reset = true;
      shown_ = 0;
      rows_.clear();
    }
    const bool first = !historyShown_;
    if (first && options_.history >= 0 && n - shown_ > options_.history)
      shown_ = n - static_cast<std::int32_t>(options_.history);
    if (options_.rewrites && !first && !rows_.empty() && shown_ > 0 && !CountReached()) {
      const std::optional<Row> last = source.Item(shown_ - 1);
      if (last && !(*last == rows_.back())) {
        rows_.back() = *last;
        Emit(step, *last, ItemPhase::Changed);
      }
    }
    while (shown_ < n && !CountReached()) {
      const std::optional<Row> row = source.Item(shown_);
      if (!row) break;
      if (options_.rewrites) rows_.push_back(*row);
      Emit(step, *row, first ? ItemPhase::History : ItemPhase::Live);
      ++shown_;
    }
    if (first) {
      historyShown_ = true;
      step.historyShown = true;
    }
    return step;
  }

  bool CountReached() const { return options_.count > 0 && live_ >= options_.count; }
  bool HistoryShown() const { return historyShown_; }
  // With rewrites: every item shown since the last start, newest last (the chart's bars).
  const std::vector<Row>& Rows() const { return rows_; }

 private:
  void Emit(Step& step, const Row& row, ItemPhase phase) {
    step.items.emplace_back(row, phase);
    if (phase != ItemPhase::History) ++live_;
  }

  const Options options_;
  std::int32_t shown_ = 0;  // items 0 .. shown_ - 1 are accounted for
  std::uint64_t live_ = 0;
  bool historyShown_ = false;
  bool acknowledged_ = false;
  std::vector<Row> rows_;
};

}  // namespace qxcli
