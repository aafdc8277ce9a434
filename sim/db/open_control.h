// A control of the simulated database component for tests: opens that it
// refuses. A refused DbOpen answers 0 and logs why without touching the
// file, as a component that cannot open it would; the database open before
// stays open. The control is process-wide (a shared library of its own, so
// the component module and the test that drives it see one state), and its
// functions are thread-safe.
#pragma once

#include <string_view>

namespace sim::db {

// RefuseOpens count: every open of the prefix until ClearOpenRefusals.
constexpr int kRefuseAlways = -1;

// The next `count` opens of a database whose name, as DbOpen is given it
// ("Plumtart_QX", "OBHoliday", "*/path/CQYZ.db"), begins with `prefix` are
// refused (an empty prefix matches every open). A prefix given again gets
// the new count; a count of 0 removes it.
void RefuseOpens(std::string_view prefix, int count);
void ClearOpenRefusals();
// Refusals still due for `prefix` (kRefuseAlways when unbounded).
int OpenRefusalsLeft(std::string_view prefix);

// For the component: true when this open of `database` is refused (and one
// refusal of its first matching prefix, in the order given, is used up).
bool TakeOpenRefusal(std::string_view database);

}  // namespace sim::db
