/*
 * Keeps one process-wide list of name prefixes, each with the number of opens still to refuse.
 * RefuseOpens updates an existing prefix in place, so prefixes stay unique and keep their order,
 * and TakeOpenRefusal uses the counts up. Every access to the list holds its mutex.
 */
#include "sim/db/open_control.h"

#include <string>
#include <vector>

#include "platform/lock.h"

namespace sim::db {

namespace {

struct Refusal {
  std::string prefix;
  int left = 0;  // kRefuseAlways: unbounded
};

struct Refusals {
  qx::Mutex mu;
  std::vector<Refusal> list QX_GUARDED_BY(mu);
};

Refusals& State() {
  static Refusals* const state = new Refusals;  // kept to the end of the process
  return *state;
}

}  // namespace

void RefuseOpens(std::string_view prefix, int count) {
  Refusals& s = State();
  qx::MutexLock lock(s.mu);
  for (auto it = s.list.begin(); it != s.list.end(); ++it) {
    if (it->prefix != prefix) continue;
    if (count == 0) {
      s.list.erase(it);
    } else {
      it->left = count < 0 ? kRefuseAlways : count;
    }
    return;
  }
  if (count != 0) s.list.push_back({std::string(prefix), count < 0 ? kRefuseAlways : count});
}

void ClearOpenRefusals() {
  Refusals& s = State();
  qx::MutexLock lock(s.mu);
  s.list.clear();
}

int OpenRefusalsLeft(std::string_view prefix) {
  Refusals& s = State();
  qx::MutexLock lock(s.mu);
  for (const Refusal& r : s.list)
    if (r.prefix == prefix) return r.left;
  return 0;
}

bool TakeOpenRefusal(std::string_view database) {
  Refusals& s = State();
  qx::MutexLock lock(s.mu);
  for (auto it = s.list.begin(); it != s.list.end(); ++it) {
    if (!database.starts_with(it->prefix)) continue;
    // An unbounded entry is negative, so it is neither decremented nor erased. A count of 2 drops
    // to 1 on the first match and is erased on the second, so no stored count is 0.
    if (it->left > 0 && --it->left == 0) s.list.erase(it);
    return true;
  }
  return false;
}

}  // namespace sim::db
