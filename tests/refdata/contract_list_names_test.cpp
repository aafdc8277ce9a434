// ContractListNames: the host's serialised name map read from a named
// section or a byte array of its record, and blocks that hold no whole map.
#include "refdata/contract_list_names.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/utf.h"
#include "data/payload.h"
#include "platform/shared_memory.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Names = std::map<std::string, std::string>;

// One string as the host's archive writes it: UTF-16 behind 0xFF 0xFFFE and
// a one-byte length, or (`narrow`) a one-byte length and 8-bit characters.
void AppendString(Bytes& out, const std::u16string& s, bool narrow = false) {
  // The low byte of each character is kept, so the narrow form suits only text whose characters
  // fit in 8 bits, such as the ASCII keys here.
  if (narrow) {
    out.push_back(static_cast<std::uint8_t>(s.size()));
    for (char16_t c : s) out.push_back(static_cast<std::uint8_t>(c));
    return;
  }
  // The length must stay below 0xFF to fit its single byte. Characters follow low byte first:
  // U+53F0 becomes F0 53.
  out.insert(out.end(), {0xFF, 0xFE, 0xFF, static_cast<std::uint8_t>(s.size())});
  for (char16_t c : s) out.insert(out.end(), {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8)});
}

// `count` is written as given and not taken from `entries`, so a test can promise more entries
// than follow.
Bytes MapBytes(const std::vector<std::pair<std::u16string, std::u16string>>& entries, std::uint64_t count) {
  Bytes out;
  qx::data::WriteCount(out, count);
  bool narrow = false;
  for (const auto& [key, value] : entries) {
    AppendString(out, key, narrow);
    AppendString(out, value);
    // Keys one and three are wide and key two is narrow, while values are always wide:
    // "TW.Futures" is written as 0x0A and ten bytes.
    narrow = !narrow;  // both prefix forms
  }
  return out;
}

const std::vector<std::pair<std::u16string, std::u16string>> kEntries = {
    {u"TW.Stock", u"台灣股票"}, {u"TW.Futures", u"Taiwan futures"}, {u"US.Futures", u""}};
const Names kNames = {{"TW.Stock", "台灣股票"}, {"TW.Futures", "Taiwan futures"}, {"US.Futures", ""}};

// Copies the names out inside the callback, as UTF-8 in a sorted map, so the comparison does not
// depend on the order in which ForEach visits them.
Names Read(const qx::refdata::ContractListNames& lists) {
  Names out;
  lists.WithNames([&](const qx::StringKeyMap<std::u16string>& names) {
    names.ForEach([&](std::u16string_view k, const std::u16string& v) {
      out[qx::Utf16ToUtf8(std::u16string(k))] = qx::Utf16ToUtf8(v);
    });
  });
  return out;
}

Variant ByteArray(const Bytes& bytes) {
  Variant v;
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
  // An empty vector may give a null data pointer, which memcpy must not be handed even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(v.parray->pvData, bytes.data(), bytes.size());
  return v;
}

class Host : public qx::refdata::RefDataHost {
 public:
  void WriteDebugLog(std::u16string_view) override {}
  std::u16string ModuleFolder() override { return {}; }
  std::u16string SystemName() override { return u"QX"; }
  LONG LoginType() override { return 0; }
  std::u16string GeneralServiceField(std::u16string_view) override { return {}; }
  bool ContractListNameValue(Variant* value, LONGLONG* length) override {
    // Without a record both outputs stay untouched, and the false return is all the caller has to
    // go by.
    if (!held) return false;
    *value = field;
    *length = fieldLength;
    return true;
  }
  bool held = true;
  Variant field;
  LONGLONG fieldLength = 0;
};

class ContractListNamesTest : public ::testing::Test {
 protected:
  // A section of the bytes under a name no other process uses.
  std::u16string Section(const Bytes& bytes) {
    // The process id separates test processes running side by side, and the count of sections
    // separates those of one test.
    const std::u16string name =
        qx::Utf8ToUtf16("qx_cln_" + std::to_string(::getpid()) + "_" + std::to_string(sections_.size()));
    platform::SharedSection s = platform::SharedSection::Create(name, bytes.size());
    EXPECT_TRUE(s && s.Write(0, bytes.data(), bytes.size()));
    // The fixture holds the section from here on, so that it is still there when Load looks it up
    // by name.
    sections_.push_back(std::move(s));
    return name;
  }
  void Fill() {
    const Bytes good = MapBytes(kEntries, kEntries.size());
    ASSERT_TRUE(lists.LoadBytes(good.data(), good.size()));
    ASSERT_EQ(Read(lists), kNames);
  }

  // `host` must be declared before `lists`, which is constructed from it.
  Host host;
  qx::refdata::ContractListNames lists{host};
  std::vector<platform::SharedSection> sections_;
};

TEST_F(ContractListNamesTest, TheHostsRecordNamesASectionOrHoldsTheBytes) {
  const Bytes good = MapBytes(kEntries, kEntries.size());
  host.field = Variant(Section(good));
  host.fieldLength = static_cast<LONGLONG>(good.size());
  lists.Load();
  EXPECT_EQ(Read(lists), kNames) << "from a section";
  std::u16string name;
  ASSERT_TRUE(lists.Lookup(u"TW.Stock", &name));
  EXPECT_EQ(name, u"台灣股票");

  // `fieldLength` still holds the 105 bytes of the section, while this array has 14, so the names
  // expected below cannot come from trusting that length.
  host.field = ByteArray(MapBytes({{u"A", u"a"}}, 1));
  lists.Load();
  EXPECT_EQ(Read(lists), (Names{{"A", "a"}})) << "from a byte array, replacing the names";
  EXPECT_FALSE(lists.Lookup(u"TW.Stock", &name));
}

TEST_F(ContractListNamesTest, ABlockThatHoldsNoWholeMapLeavesNoNames) {
  const Bytes good = MapBytes(kEntries, kEntries.size());
  Bytes cutString = good;
  // The last value is empty and takes four bytes, FF FE FF 00; cutting three leaves only the first
  // byte of its prefix.
  cutString.resize(good.size() - 3);
  Bytes longPrefix = MapBytes({}, 1);
  longPrefix.insert(longPrefix.end(), {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
  struct Case {
    const char* what;
    Variant field;
    LONGLONG length;
  };
  const std::u16string section = Section(good);
  // The key without its value ends after 22 bytes: 2 of count, 4 of prefix and 16 for the eight
  // characters of "TW.Stock". The 4096 added to a section length reaches past the section even if
  // its size is rounded up to a 4096-byte page.
  const Case cases[] = {
      {"a count larger than the data", ByteArray(MapBytes(kEntries, 4)), 0},
      {"a count far beyond the data", ByteArray(MapBytes(kEntries, 0xFFFFFFFFFull)), 0},
      {"a string cut short", ByteArray(cutString), 0},
      {"a key without its value", ByteArray(Bytes(good.begin(), good.begin() + 2 + 4 + 2 * 8)), 0},
      {"a length prefix of 2^63 characters", ByteArray(longPrefix), 0},
      {"half a count", ByteArray(Bytes{0x01}), 0},
      {"an empty byte array", ByteArray(Bytes{}), 0},
      {"a section length of 0", Variant(section), 0},
      {"a section length beyond the section", Variant(section), static_cast<LONGLONG>(good.size() + 4096)},
      {"a section length short of the map", Variant(section), static_cast<LONGLONG>(good.size() - 1)},
      {"a section that does not exist", Variant(u"qx_cln_missing_" + qx::Utf8ToUtf16(std::to_string(::getpid()))), 16},
      {"a number", Variant(std::int32_t{5}), 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Names are loaded before each case, so an empty result shows that Load dropped them and not
    // that there were none. A failed assertion in Fill leaves only Fill, and the case still runs.
    Fill();
    host.field = c.field;
    host.fieldLength = c.length;
    lists.Load();
    EXPECT_TRUE(Read(lists).empty());
  }
  Fill();
  host.held = false;
  lists.Load();
  EXPECT_TRUE(Read(lists).empty()) << "no record";

  // An empty map is a whole one.
  const Bytes none = MapBytes({}, 0);
  EXPECT_TRUE(lists.LoadBytes(none.data(), none.size()));
  // No bytes at all lack even the count, unlike the empty map above, which holds a count of 0.
  EXPECT_FALSE(lists.LoadBytes(nullptr, 0));
}

}  // namespace
