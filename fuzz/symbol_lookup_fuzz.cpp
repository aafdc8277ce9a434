// Fuzzes SymbolLookup's keyword forms (plain, paged "P||S||K", condition
// "K##Column##Value", hot month "QX....HOT") and symbol types over a small
// generated symbol database reached through the database component of a
// private installation layout. The first byte picks the symbol type; the
// rest is the keyword, as UTF-8 when it is valid, else as raw UTF-16 units.
// Nothing may crash; a keyword searched whole must answer what the plain
// LIKE queries on the file answer; a paged answer is empty or starts with
// its total and holds at most a page of entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf.h"
#include "refdata/symbol_lookup.h"
#include "tests/refdata/layout.h"
#include "tests/refdata/refdata_fixture.h"

namespace {

using qx::refdata::LocalDatabases;
using qx::refdata::NameSource;
using qx::refdata::SymbolLookup;

// The hot month of "QX.F.<exchange>.<product>.HOT..." is the product itself
// (a keyword the database knows), except for products beginning with "Z".
class HotNames : public NameSource {
 public:
  std::u16string GetSymbolName(std::u16string_view) override { return {}; }
  std::u16string GetDisplayName(std::u16string_view identifier) override { return std::u16string(identifier); }
  std::u16string GetInstrumentInfo(std::u16string_view, std::u16string_view symbol) override {
    const std::size_t hot = symbol.find(u".HOT");
    if (hot == std::u16string_view::npos) return {};
    const std::u16string_view head = symbol.substr(0, hot);
    const std::size_t dot = head.rfind(u'.');
    const std::u16string_view product = dot == std::u16string_view::npos ? head : head.substr(dot + 1);
    return product.starts_with(u"Z") ? std::u16string() : std::u16string(product);
  }
};

struct World {
  refdatatest::RecordingHost host;
  HotNames names;
  std::string file;
  LocalDatabases databases{host, 0};
  SymbolLookup lookup{host, databases, names};
  World() {
    const std::string system = refdatatest::UniqueSystemName("FZ");
    file = refdatatest::TheLayout().DataApi() + "/Plumtart_" + system + ".db";
    // Large enough that the component answers from its column copies.
    refdatatest::WriteGeneratedSymbolDb(file, 1500);
    host.moduleFolder = refdatatest::TheLayout().ModuleFolder();
    host.SetSystemName(qx::Utf8ToUtf16(system));
    databases.Open();
    if (!databases.SymbolOpen()) std::abort();
  }
};

World& TheWorld() {
  static World* world = new World;  // kept for the whole run
  return *world;
}

constexpr LONG kTypes[] = {-5, -4, -3, -2, -1, 0, 1, 2, 3, 7, 11, 12, 13, 14, 15, 16, 17};

bool Contains(std::u16string_view text, std::u16string_view part) {
  return text.find(part) != std::u16string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 512) return 0;
  World& w = TheWorld();
  const LONG type = kTypes[data[0] % std::size(kTypes)];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::u16string keyword;
  const bool utf8 = qx::TryUtf8ToUtf16(bytes, keyword);
  if (!utf8) {
    keyword.clear();
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
      keyword +=
          static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  const std::u16string answer = w.lookup.Lookup(type, keyword);
  if (type < 0) return 0;

  // The paged form needs three non-empty pieces between "|"s; with fewer or
  // more the keyword is searched whole.
  std::size_t pieces = 0;
  for (std::size_t i = 0; i < keyword.size(); ++i)
    if (keyword[i] != u'|' && (i == 0 || keyword[i - 1] == u'|')) ++pieces;
  const bool paged = Contains(keyword, u"||") && pieces == 3;
  if (paged) {
    // "" (malformed) or the total, then at most a page of "|"-led entries.
    if (answer.empty()) return 0;
    std::size_t digits = 0;
    while (digits < answer.size() && answer[digits] >= u'0' && answer[digits] <= u'9') ++digits;
    if (digits == 0 || (digits < answer.size() && answer[digits] != u'|')) std::abort();
    std::size_t entries = 0;
    for (char16_t c : answer.substr(digits))
      if (c == u'|') ++entries;
    if (entries > static_cast<std::size_t>(SymbolLookup::kMaxPageSize)) std::abort();
    return 0;
  }
  if (!Contains(keyword, u"||") &&
      (Contains(keyword, u"##") || (Contains(keyword, u".HOT") && keyword.starts_with(u"QX."))))
    return 0;
  if (!utf8 || bytes.find('\0') != std::string_view::npos) return 0;
  const std::string expected = refdatatest::PlainAnswer(w.file, refdatatest::PlainSearch{std::string(bytes), type});
  if (qx::Utf16ToUtf8(answer) != expected) std::abort();
  return 0;
}
