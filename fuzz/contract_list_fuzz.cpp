// Fuzzes the reader of the host's serialised contract-list names. A block
// that does not hold a whole map leaves no names; one that does holds no
// more entries than its count and no more characters than its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "refdata/contract_list_names.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qx::StringKeyMap<std::u16string> names;
  names.SetAt(u"stale", u"entry");
  const bool ok = qx::refdata::ContractListNames::Parse(data, size, &names);
  if (!ok && names.GetCount() != 0) std::abort();
  std::size_t characters = 0;
  names.ForEach([&](std::u16string_view key, const std::u16string& value) { characters += key.size() + value.size(); });
  if (characters > size || static_cast<std::size_t>(names.GetCount()) > size / 2) std::abort();
  return 0;
}
