// Fuzzes the hot-change file reader: the first line of the input is taken as
// an OpenCloseTime text (its reset time, with the US daylight-saving flag
// and today's date taken from the first bytes), the rest as the file. Nothing
// may crash; the entries must come out newest first with months above 0 and
// starts one second past a minute, and the lookup of any moment must agree
// with a plain scan of them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf.h"
#include "refdata/hot_months.h"

namespace {

// The entry a plain scan finds for `moment` (newest first).
std::ptrdiff_t Scan(const std::vector<std::int64_t>& starts, std::int64_t moment) {
  for (std::size_t i = 0; i < starts.size(); ++i)
    if (starts[i] <= moment) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  const std::string_view head = input.substr(0, eol);
  const std::string_view file = eol == std::string_view::npos ? std::string_view() : input.substr(eol + 1);
  const bool us = size > 0 && (data[0] & 1);
  const std::int32_t today = size > 1 && (data[1] & 1) ? 20240701 : 20240115;

  const qx::refdata::ResetTime reset = qx::refdata::ResetTimeOf(qx::Utf8ToUtf16(head), us, today);
  const std::vector<qx::refdata::HotChangeEntry> entries = qx::refdata::ParseHotChangeFile(file, reset);

  std::vector<std::int64_t> starts;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].month == 0 || entries[i].start % 100 != 1) std::abort();
    if (i > 0 && entries[i].start > entries[i - 1].start) std::abort();
    starts.push_back(entries[i].start);
  }
  std::vector<std::int64_t> moments = {0, -1, INT64_MAX, INT64_MIN};
  for (std::int64_t s : starts) moments.insert(moments.end(), {s - 1, s, s + 1});
  for (std::int64_t m : moments) {
    const std::optional<std::size_t> found = qx::refdata::FindHotChange(starts, m);
    const std::ptrdiff_t expected = Scan(starts, m);
    if (found ? static_cast<std::ptrdiff_t>(*found) != expected : expected != -1) std::abort();
  }
  return 0;
}
