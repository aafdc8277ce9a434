// Fuzzes the scenario parser: arbitrary bytes as the JSON text of a scenario.
// It must answer true or false (with a reason) and never crash, leak or read
// out of bounds; a scenario it accepts must parse the same way a second time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/host/scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  sim::host::Scenario scenario;
  std::string error;
  if (!sim::host::ParseScenario(json, &scenario, &error)) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  sim::host::Scenario again;
  if (!sim::host::ParseScenario(json, &again, &error) || again.records.size() != scenario.records.size() ||
      again.instruments.size() != scenario.instruments.size() || again.rules.size() != scenario.rules.size())
    std::abort();
  return 0;
}
