// Series payload readers over hostile and well-formed bytes: the count
// encoding both ways, archive arrays widened into larger elements, every
// wide-string length prefix, text, value tables, and locating a payload
// through a store record (named sections and byte arrays).
#include "data/payload.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "host/base_data.h"
#include "sim/store/store_control.h"

namespace {

using qx::data::OpenPayload;
using qx::data::Payload;
using qx::data::PayloadKeys;
using qx::data::PayloadReader;
using qx::data::PodArray;
using qx::data::ReadArray;
using qx::data::ReadCount;
using qx::data::ReadText;
using qx::data::ReadWideStringArray;
using qx::data::ValueTable;
using qx::data::WriteCount;
using qx::data::WriteWideStringArray;
using Bytes = std::vector<std::uint8_t>;
namespace series = qx::contracts::series;

// A slot without a stored value holds this marker rather than 0, so the table tests can tell an
// unfilled slot from a real zero.
constexpr std::int64_t kAbsent = ValueTable::kAbsent;

// Joins the pieces in order. An empty piece adds nothing, so a case can leave out its characters
// with {} and still go through the same call.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Writes the low byte first: Le(7, 8) gives 07 followed by seven zero bytes. The width must not
// exceed 8, because a ninth byte would shift a 64-bit value by 64.
Bytes Le(std::uint64_t v, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

// Each value becomes eight little-endian bytes. The cast to unsigned keeps the two's complement
// pattern, so -1 turns into eight FF bytes and negative header values can be built as easily as
// positive ones.
Bytes Slots(std::initializer_list<std::int64_t> slots) {
  Bytes out;
  for (std::int64_t s : slots) {
    Bytes b = Le(static_cast<std::uint64_t>(s), 8);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

// ---- Count encoding -------------------------------------------------------

TEST(PayloadCount, WritesTheShortestFormAndReadsItBack) {
  struct Case {
    std::uint64_t count;
    Bytes bytes;
  };
  // A form whose bits are all ones announces the next wider form, so the largest value of a width
  // can't be written in that width. 65534 still fits two bytes, while 65535 needs FF FF plus four
  // bytes, and 0xFFFFFFFF needs six FF bytes plus eight. The 64-bit form is the last one, so
  // UINT64_MAX is an ordinary value there.
  const Case cases[] = {
      {0, {0x00, 0x00}},
      {65534, {0xFE, 0xFF}},
      {65535, {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
      {0xFFFFFFFEu, {0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}},
      {0xFFFFFFFFu, Cat({{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Le(0xFFFFFFFFu, 8)})},
      {std::uint64_t{1} << 40, Cat({{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Le(std::uint64_t{1} << 40, 8)})},
      {UINT64_MAX, Cat({{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Le(UINT64_MAX, 8)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    Bytes written;
    WriteCount(written, c.count);
    EXPECT_EQ(written, c.bytes);
    // The extra byte shows a reader that takes too much: without it, reading past the count would
    // hit the end of the buffer instead of leaving a wrong remainder.
    Bytes withTail = Cat({c.bytes, {0x5A}});
    PayloadReader in(withTail.data(), withTail.size());
    std::uint64_t got = 0;
    ASSERT_TRUE(ReadCount(in, &got));
    EXPECT_EQ(got, c.count);
    EXPECT_EQ(in.Remaining(), 1u);  // exactly the count was consumed
  }
}

TEST(PayloadCount, ReadsLongerFormsAndFailsOnTruncatedOnes) {
  struct Case {
    Bytes bytes;
    bool ok;
    std::uint64_t count;
  };
  // Each failing case stops inside a different form: no bytes, one of two, three of the four after
  // FF FF, and seven of the eight after six FF bytes.
  const Case cases[] = {
      {{0xFF, 0xFF, 0x05, 0x00, 0x00, 0x00}, true, 5},  // a writer need not be shortest
      {Cat({{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Le(7, 8)}), true, 7},
      {{}, false, 0},
      {{0x01}, false, 0},
      {{0xFF, 0xFF, 0x01, 0x00, 0x00}, false, 0},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    PayloadReader in(c.bytes.data(), c.bytes.size());
    std::uint64_t got = 0;
    EXPECT_EQ(ReadCount(in, &got), c.ok);
    // The reader keeps the failure as its own state, and that state has to agree with the result
    // of ReadCount in both directions.
    EXPECT_EQ(in.Failed(), !c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.count);
    }
  }
}

// ---- Archive arrays -------------------------------------------------------

// count elements of `size` bytes; byte j of element i is (i * 31 + j) % 251 + 1,
// never zero, so a byte left unwritten or zeroed by mistake shows.
Bytes ElementImages(std::uint64_t count, std::size_t size, std::uint64_t announced) {
  Bytes out;
  // The prefix carries `announced`, while `count` decides how many elements follow. Passing
  // different numbers builds a payload that promises more than it holds.
  WriteCount(out, announced);
  for (std::uint64_t i = 0; i < count; ++i)
    for (std::size_t j = 0; j < size; ++j) out.push_back(static_cast<std::uint8_t>((i * 31 + j) % 251 + 1));
  return out;
}

// Loads `count` elements stored as From into an array of To and compares raw bytes: the first
// sizeof(From) bytes of each element must match the payload, and the rest up to sizeof(To) must be
// zero. From can't be larger than To, and count must stay below 65535, because the comparison
// relies on a two-byte count prefix.
template <class From, class To>
void ExpectWidened(std::uint64_t count) {
  const Bytes bytes = ElementImages(count, sizeof(From), count);
  PayloadReader in(bytes.data(), bytes.size());
  // Dirty memory of the size about to be allocated, freed just before: the
  // zero bytes must be written, not found.
  PodArray<To> out;
  To dirty;
  std::memset(static_cast<void*>(&dirty), 0xEE, sizeof dirty);
  for (std::uint64_t i = 0; i < count; ++i) ASSERT_TRUE(out.PushBack(dirty));
  ASSERT_TRUE((ReadArray<From, To>(in, &out)));
  EXPECT_EQ(in.Remaining(), 0u);
  // The array already held `count` dirty elements, so a load that appended instead of replacing
  // would show 2 * count here.
  ASSERT_EQ(out.size(), count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto* got = reinterpret_cast<const std::uint8_t*>(&out[i]);
    // The 2 skips the count prefix. The source advances by sizeof(From) while out[i] advances by
    // sizeof(To), so a loader that mixed up the two strides would fail from the second element on.
    const std::uint8_t* want = bytes.data() + 2 + i * sizeof(From);
    EXPECT_EQ(std::memcmp(got, want, sizeof(From)), 0) << "element " << i;
    for (std::size_t j = sizeof(From); j < sizeof(To); ++j) ASSERT_EQ(got[j], 0) << "element " << i << " byte " << j;
  }
}

TEST(PayloadArray, WidensEachElementAndZeroesTheRest) {
  ExpectWidened<series::Ticker2, series::Ticker3>(3);
  ExpectWidened<series::_KBAR, series::_KBAR2>(3);
  // With the same type on both sides there is no tail to zero, so this covers the plain copy. The
  // next call covers a count of 0, where just the two prefix bytes are consumed.
  ExpectWidened<series::Ticker3, series::Ticker3>(2);
  ExpectWidened<series::_PRICE, series::_PRICE>(0);
}

TEST(PayloadArray, ALoadHoldsItsElementsAndAtMostOneGrowStepMore) {
  // Loads one after the other into the same array: the capacity after each.
  struct Case {
    std::uint64_t count, capacity;
  };
  // The order matters, because each load starts from the capacity the previous one left. Going
  // from 1001 to 3 gives up the large buffer. 240 after 250 keeps it, since the 10 spare elements
  // are within a step of 240 / 10 = 24. 200 would leave 50 spare against a step of 20, so the
  // capacity drops to 200.
  const Case cases[] = {{1001, 1001}, {3, 3}, {3, 3}, {250, 250}, {240, 250}, {200, 200}, {0, 0}};
  PodArray<series::Ticker3> out;
  for (const auto [count, capacity] : cases) {
    SCOPED_TRACE(count);
    const Bytes bytes = ElementImages(count, sizeof(series::Ticker2), count);
    PayloadReader in(bytes.data(), bytes.size());
    ASSERT_TRUE((ReadArray<series::Ticker2, series::Ticker3>(in, &out)));
    EXPECT_EQ(out.size(), count);
    EXPECT_EQ(out.capacity(), capacity);
    // The step follows the latest load at a tenth of its count, but never falls to 0: 1001 gives
    // 100, and 3 gives 1 instead of 3 / 10 = 0.
    EXPECT_EQ(out.GrowStep(), std::max<std::uint64_t>(count / 10, 1));
    if (count) {
      // The 88 has to equal sizeof(series::Ticker2), the stride ElementImages used for these
      // bytes. If that struct changes size, this offset and the overflow case in the next test
      // must change with it.
      EXPECT_EQ(std::memcmp(&out[count - 1], bytes.data() + 2 + (count - 1) * 88, 88), 0);
    }
  }
}

TEST(PayloadArray, ACountBeyondTheBytesLoadsNothing) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"three announced, two present", ElementImages(2, sizeof(series::Ticker2), 3)},
      {"one byte short",
       [] {
         Bytes b = ElementImages(2, sizeof(series::Ticker2), 2);
         b.pop_back();
         return b;
       }()},
      {"a 64-bit count", ElementImages(2, sizeof(series::Ticker2), UINT64_MAX)},
      {"a count that overflows count * size", ElementImages(1, sizeof(series::Ticker2), (UINT64_MAX / 88) + 2)},
      {"no count", {0x03}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PodArray<series::Ticker3> out;
    series::Ticker3 old{};
    ASSERT_TRUE(out.PushBack(old));  // what was held before is not kept either
    PayloadReader in(c.bytes.data(), c.bytes.size());
    EXPECT_FALSE((ReadArray<series::Ticker2, series::Ticker3>(in, &out)));
    EXPECT_TRUE(out.empty());
    // In the first four cases the count itself can be read, so the failed state must come from
    // checking the elements against the bytes left, not from the prefix.
    EXPECT_TRUE(in.Failed());
  }
}

// ---- Wide-string arrays and text -------------------------------------------

TEST(PayloadStrings, ReadsEveryLengthPrefixForm) {
  const Bytes abc8 = {'a', 'b', 'c'};
  // Two little-endian units: 78 00 is 'x' and AC 20 is U+20AC. Neither value depends on a narrow
  // code page.
  const Bytes xy16 = {'x', 0, 0xAC, 0x20};  // "x€"
  struct Case {
    const char* what;
    Bytes prefix;
    Bytes chars;
    std::u16string want;
  };
  // The length widens in steps: one byte, then FF and 16 bits, then FF FF and 32 bits, then four
  // FF bytes and 64 bits. A leading FF FE FF marks UTF-16, after which the same steps start again.
  // 8-bit lengths count bytes, so C3 A9 has length 2 and yields one character; UTF-16 lengths
  // count units, so xy16 has length 2 for its four bytes.
  const Case cases[] = {
      {"8-bit, byte length", {0x03}, abc8, u"abc"},
      {"8-bit, empty", {0x00}, {}, u""},
      {"8-bit, UTF-8 converted", {0x02}, {0xC3, 0xA9}, u"\u00e9"},
      {"8-bit, 16-bit length", {0xFF, 0x03, 0x00}, abc8, u"abc"},
      {"8-bit, 32-bit length", {0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x00, 0x00}, abc8, u"abc"},
      {"8-bit, 64-bit length", Cat({{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Le(3, 8)}), abc8, u"abc"},
      {"UTF-16, byte length", {0xFF, 0xFE, 0xFF, 0x02}, xy16, u"x\u20ac"},
      {"UTF-16, empty", {0xFF, 0xFE, 0xFF, 0x00}, {}, u""},
      {"UTF-16, 16-bit length", {0xFF, 0xFE, 0xFF, 0xFF, 0x02, 0x00}, xy16, u"x\u20ac"},
      {"UTF-16, 32-bit length", {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00}, xy16, u"x\u20ac"},
      {"UTF-16, 64-bit length", Cat({{0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Le(2, 8)}), xy16,
       u"x\u20ac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each form between two plain strings, so a prefix that consumes one byte
    // too many or too few breaks its neighbour.
    const Bytes bytes = Cat({{0x03, 0x00}, {0x01, 'L'}, c.prefix, c.chars, {0x01, 'R'}});
    PayloadReader in(bytes.data(), bytes.size());
    std::vector<std::u16string> out;
    ASSERT_TRUE(ReadWideStringArray(in, &out));
    EXPECT_EQ(out, (std::vector<std::u16string>{u"L", c.want, u"R"}));
    EXPECT_EQ(in.Remaining(), 0u);
  }
}

TEST(PayloadStrings, WritesTheShortestUnicodePrefix) {
  struct Case {
    std::size_t length;
    Bytes prefix;
  };
  // 254 is the last length that fits the single byte, since FF there announces 16 bits. In the
  // 16-bit form 0xFFFD is the last one: 0xFFFE is the value that marks UTF-16 and 0xFFFF announces
  // 32 bits, so a length of 0xFFFE already moves to the 32-bit form. The empty string gets the
  // UTF-16 mark as well.
  const Case cases[] = {
      {0, {0xFF, 0xFE, 0xFF, 0x00}},
      {254, {0xFF, 0xFE, 0xFF, 0xFE}},
      {255, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0x00}},
      {0xFFFD, {0xFF, 0xFE, 0xFF, 0xFF, 0xFD, 0xFF}},
      {0xFFFE, {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::u16string s(c.length, u'\0');
    // The characters run from 0x4E00 to 0x4FF3, so none is NUL, ASCII or a surrogate, and the
    // repeat after 500 makes a shifted or shortened string visible.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char16_t>(0x4E00 + i % 500);
    Bytes bytes;
    WriteWideStringArray(bytes, {s, u"z"});
    ASSERT_GE(bytes.size(), 2 + c.prefix.size());
    // The first two bytes are the array's own count, 2, so the prefix of the long string starts at
    // offset 2.
    EXPECT_EQ(Bytes(bytes.begin() + 2, bytes.begin() + 2 + static_cast<std::ptrdiff_t>(c.prefix.size())), c.prefix);
    PayloadReader in(bytes.data(), bytes.size());
    std::vector<std::u16string> out;
    ASSERT_TRUE(ReadWideStringArray(in, &out));
    EXPECT_EQ(out, (std::vector<std::u16string>{s, u"z"}));
  }
}

TEST(PayloadStrings, AStringOrCountPastTheEndLoadsNothing) {
  struct Case {
    const char* what;
    Bytes bytes;
  };
  // In the overflow case the length is 2^63 units, and doubling it to get bytes wraps to 0 in 64
  // bits, so the check has to be made before multiplying. The last case announces 2^64 - 1 strings
  // over a single byte that forms one empty string, so the count can't be used to reserve memory.
  const Case cases[] = {
      {"8-bit characters short", {0x01, 0x00, 0x05, 'a', 'b', 'c'}},
      {"UTF-16 characters short", {0x01, 0x00, 0xFF, 0xFE, 0xFF, 0x03, 'a', 0, 'b', 0, 'c'}},
      {"64-bit length",
       Cat({{0x01, 0x00, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Le(UINT64_MAX, 8)})},
      {"64-bit length, twice the units overflows",
       Cat({{0x01, 0x00, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
            Le(UINT64_MAX / 2 + 1, 8),
            {'a', 0}})},
      {"prefix cut", {0x01, 0x00, 0xFF, 0xFE}},
      {"second string missing", {0x02, 0x00, 0x01, 'a'}},
      {"count beyond the bytes", Cat({{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, Le(UINT64_MAX, 8), {0x00}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PayloadReader in(c.bytes.data(), c.bytes.size());
    std::vector<std::u16string> out{u"held before"};
    EXPECT_FALSE(ReadWideStringArray(in, &out));
    // A string read before the failure is dropped too: in "second string missing" the 'a' is
    // complete, yet the result is empty.
    EXPECT_TRUE(out.empty());
  }
}

TEST(PayloadText, EndsAtTheFirstNulOrTheLastWholeUnit) {
  struct Case {
    Bytes bytes;
    std::u16string want;
  };
  // The text has no length prefix; the size is given in bytes and the units are little-endian.
  // Just a whole zero unit ends it, so in the second case the bytes 00 4E stay one character.
  const Case cases[] = {
      {{'a', 0, 'b', 0, 0, 0, 'c', 0}, u"ab"},
      {{'a', 0, 0x00, 0x4E}, u"a\u4e00"},  // a unit with a zero low byte is no NUL
      {{'a', 0, 'b'}, u"a"},               // odd last byte dropped
      {{0, 0, 'a', 0}, u""},
      {{}, u""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadText(c.bytes.data(), c.bytes.size()), c.want);
  // A null pointer counts as no text even when a size comes with it.
  EXPECT_EQ(ReadText(nullptr, 10), u"");
}

// ---- Value tables ---------------------------------------------------------

int LoadBytes(ValueTable& t, const Bytes& b) { return t.Load(b.data(), b.size()); }

// A table of `fields` per row with `rows` rows present; slot value 100 * r + f.
Bytes Table(std::int64_t fields, std::int64_t rowsAnnounced, std::int64_t capacity, std::int64_t rowsPresent) {
  // The header slots are, in order, the number of header slots, the fields per row, the rows in
  // use and the row capacity. Rows announced, capacity and rows present are separate arguments so
  // that a test can make them contradict each other.
  Bytes out = Slots({4, fields, rowsAnnounced, capacity});
  for (std::int64_t r = 0; r < rowsPresent; ++r)
    for (std::int64_t f = 0; f < fields; ++f) out = Cat({out, Slots({100 * r + f})});
  return out;
}

// Checks `count` rows starting at `from`, expecting the values Table gave to row firstValueRow and
// those after it. The two starts differ once rows have moved: after Slice(1, 3), row 0 must hold
// the values of source row 1, which are 100 and 101.
void ExpectRows(const ValueTable& t, std::int64_t from, std::int64_t count, std::int64_t firstValueRow) {
  for (std::int64_t r = 0; r < count; ++r) {
    const std::int64_t* row = t.RowAt(from + r);
    ASSERT_NE(row, nullptr) << "row " << from + r;
    for (std::int64_t f = 0; f < t.Fields(); ++f) EXPECT_EQ(row[f], 100 * (firstValueRow + r) + f);
  }
}

TEST(ValueTableLoad, CopiesTheRowsAndKeepsTheCapacity) {
  ValueTable t;
  ASSERT_EQ(LoadBytes(t, Table(3, 2, 5, 2)), 0);
  EXPECT_EQ(t.Fields(), 3);
  EXPECT_EQ(t.Rows(), 2);
  EXPECT_EQ(t.Capacity(), 5);
  ExpectRows(t, 0, 2, 0);
  // RowAt just looks and gives null past the rows in use, even though the capacity is 5. Row, used
  // below, extends the rows in use to reach the index.
  EXPECT_EQ(t.RowAt(2), nullptr);
  const std::int64_t* buf = t.Buffer();
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(std::vector<std::int64_t>(buf, buf + 4), (std::vector<std::int64_t>{4, 3, 2, 5}));
  // Slots 10 to 18 are rows 2 to 4, which the payload didn't supply. They must hold the marker
  // already, because Row hands them out later without growing the buffer.
  for (std::int64_t s = 4 + 2 * 3; s < 4 + 5 * 3; ++s) EXPECT_EQ(buf[s], kAbsent) << "slot " << s;
  // Rows within the capacity come without growth.
  std::int64_t* row4 = t.Row(4);
  ASSERT_NE(row4, nullptr);
  EXPECT_EQ(t.Buffer(), buf);
  EXPECT_EQ(t.Rows(), 5);
  EXPECT_EQ(row4[2], kAbsent);

  // The table's own buffer is a valid payload to load from.
  row4[0] = 7;
  // The source here is the buffer that the load replaces, so Load has to take the rows from it
  // before freeing or overwriting it. Row(4) raised the rows in use to 5, so row 4 with its 7 is
  // loaded as well.
  ASSERT_EQ(t.Load(reinterpret_cast<const std::uint8_t*>(t.Buffer()), (4 + 5 * 3) * 8), 0);
  EXPECT_EQ(t.Rows(), 5);
  ExpectRows(t, 0, 2, 0);
  EXPECT_EQ(t.RowAt(4)[0], 7);
}

TEST(ValueTableLoad, AnEmptyHeaderGetsOneQuantumOnItsFirstRow) {
  ValueTable t;
  t.SetQuantum(1000);
  ASSERT_EQ(LoadBytes(t, Slots({4, 15, 0, 0})), 0);
  EXPECT_EQ(t.Rows(), 0);
  EXPECT_EQ(t.RowAt(0), nullptr);
  std::int64_t* row = t.Row(0);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(t.Rows(), 1);
  // Row 0 needs (0 / 1000 + 1) * 1000 rows, so the first row already brings the whole quantum.
  EXPECT_EQ(t.Capacity(), 1000);
  for (int f = 0; f < 15; ++f) EXPECT_EQ(row[f], kAbsent);
}

TEST(ValueTableLoad, LoadsOnlyTheRowsTheBytesAndCapacityHold) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::int64_t rows;
    std::int64_t capacity;
  };
  // The rows loaded are the smallest of the rows announced, the whole rows present and the
  // capacity. Three rows of 2 fields plus one stray slot give 3, and a capacity of 3 cuts four
  // rows to 3. With the six-slot header the rows begin after slot 5, so the two 77s must not be
  // taken for row 0.
  const Case cases[] = {
      {"more rows announced than present", Table(2, 10, 10, 3), 3, 10},
      {"a partial last row", Cat({Table(2, 4, 4, 3), Slots({7})}), 3, 4},
      {"more rows than the capacity", Table(2, 4, 3, 4), 3, 3},
      {"no capacity: one quantum (1)", Table(2, 4, 0, 4), 1, 1},
      {"no fields: no rows", Table(0, 4, 4, 0), 0, 1},
      {"header value read as its low 32 bits", Slots({4, (std::int64_t{1} << 32) | 2, 1, 1, 0, 1}), 1, 1},
      {"a header of more than four slots", Cat({Slots({6, 2, 1, 1, 77, 77}), Slots({0, 1})}), 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ValueTable t;
    ASSERT_EQ(LoadBytes(t, c.bytes), 0);
    EXPECT_EQ(t.Rows(), c.rows);
    EXPECT_EQ(t.Capacity(), c.capacity);
    if (t.Fields() > 0) ExpectRows(t, 0, c.rows, 0);
  }
}

TEST(ValueTableLoad, AHostileCapacityOrWidthDoesNotAllocateWhatTheBytesDoNotJustify) {
  const std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
  ValueTable t;
  ASSERT_EQ(LoadBytes(t, Table(15, kMax32, kMax32, 2)), 0);
  EXPECT_EQ(t.Rows(), 2);
  ExpectRows(t, 0, 2, 0);
  // The header asks for about 2^31 rows of 15 fields, but the bytes hold two rows, which are the
  // 30 slots in this bound. Beyond those, the table may set aside at most 65536 slots on the
  // header's word.
  EXPECT_LE(t.Capacity() * t.Fields(), (std::int64_t{1} << 16) + 30);
  EXPECT_GE(t.Capacity(), 2);

  // Rows of 2^31 - 1 fields: one row could never be filled from these bytes.
  ValueTable wide;
  // The header values are well formed here, so the result is -1 and not the -2 given for a bad
  // header.
  EXPECT_EQ(LoadBytes(wide, Slots({4, kMax32, kMax32, kMax32, 1, 2})), -1);
  EXPECT_EQ(wide.Buffer(), nullptr);
}

TEST(ValueTableLoad, RejectsABadHeaderAndEmptiesTheTable) {
  struct Case {
    const char* what;
    Bytes bytes;
    int result;
  };
  // 0xFFFFFFFF is positive as a 64-bit slot, but header values are read as their low 32 bits,
  // which makes it -1. The header count is checked from both sides: 3 is below the four required
  // slots, and 9 is more than the five slots supplied.
  const Case cases[] = {
      {"negative header count", Slots({-1, 2, 0, 0}), -2},
      {"negative fields", Slots({4, -2, 0, 0}), -2},
      {"negative rows", Slots({4, 2, -1, 0}), -2},
      {"negative capacity", Slots({4, 2, 0, -5}), -2},
      {"negative in the low 32 bits only", Slots({4, 0x00000000FFFFFFFF, 0, 0}), -2},
      {"header count below four", Slots({3, 2, 0, 0}), -2},
      {"header beyond the bytes", Slots({9, 2, 0, 0, 0}), -2},
      {"not even the header", Slots({4, 2, 0}), -2},
      {"nothing", {}, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ValueTable t;
    // A good table is loaded first, so the checks after the bad load prove that the old rows and
    // buffer are gone rather than that there never were any.
    ASSERT_EQ(LoadBytes(t, Table(2, 2, 2, 2)), 0);
    EXPECT_EQ(LoadBytes(t, c.bytes), c.result);
    EXPECT_EQ(t.Rows(), 0);
    EXPECT_EQ(t.Buffer(), nullptr);
  }
}

TEST(ValueTableRows, GrowToAMultipleOfTheQuantumKeepingTheRows) {
  ValueTable t;
  t.SetQuantum(4);
  ASSERT_EQ(LoadBytes(t, Table(3, 2, 2, 2)), 0);
  // Only two rows are allocated, so this call has to move them to a larger buffer. Row pointers
  // obtained before such a call can't be relied on afterwards.
  std::int64_t* row = t.Row(9);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(t.Capacity(), 12);  // (9 / 4 + 1) * 4
  EXPECT_EQ(t.Rows(), 10);
  ExpectRows(t, 0, 2, 0);
  // The loop runs to the capacity of 12, not to the 10 rows in use, because rows 10 and 11 are
  // handed out later without another fill.
  for (std::int64_t r = 2; r < 12; ++r)
    for (int f = 0; f < 3; ++f) EXPECT_EQ(t.Buffer()[4 + r * 3 + f], kAbsent);
  row[1] = 42;
  EXPECT_EQ(t.RowAt(9)[1], 42);
  // A lower row does not shrink the rows in use.
  ASSERT_NE(t.Row(3), nullptr);
  EXPECT_EQ(t.Rows(), 10);

  EXPECT_EQ(t.Row(-1), nullptr);
  EXPECT_EQ(t.Row(std::numeric_limits<std::int64_t>::max()), nullptr);
  EXPECT_EQ(t.Row(std::numeric_limits<std::int64_t>::max() / 3), nullptr);  // rows * fields overflows
  // The refused indexes left the rows in use alone; a failed Row must not change the table.
  EXPECT_EQ(t.Rows(), 10);
  ValueTable noFields;
  EXPECT_EQ(noFields.Row(0), nullptr);
  EXPECT_EQ(t.Quantum(), 4);
  // The growth formula divides by the quantum, so 0 is raised to 1.
  t.SetQuantum(0);
  EXPECT_EQ(t.Quantum(), 1);
}

TEST(ValueTableRows, ClearAndResetValues) {
  ValueTable t;
  t.SetQuantum(4);
  ASSERT_EQ(LoadBytes(t, Table(3, 3, 4, 3)), 0);
  // ResetValues keeps the buffer's capacity but drops the rows in use and puts the marker back, so
  // the rows handed out below don't show old values. Clear, further down, gives up the buffer as
  // well.
  t.ResetValues();
  EXPECT_EQ(t.Rows(), 0);
  EXPECT_EQ(t.Capacity(), 4);
  EXPECT_EQ(t.RowAt(0), nullptr);
  const std::int64_t* row = t.Row(1);
  ASSERT_NE(row, nullptr);
  for (int f = 0; f < 3; ++f) EXPECT_EQ(row[f], kAbsent);
  // The count in the buffer's header has to move together with Rows(), since the buffer itself can
  // serve as a payload.
  EXPECT_EQ(t.Buffer()[series::kTableRowsSlot], 2);

  t.Clear();
  EXPECT_EQ(t.Rows(), 0);
  EXPECT_EQ(t.Buffer(), nullptr);
  ASSERT_NE(t.Row(0), nullptr);  // the fields per row stay; a new buffer of one quantum
  EXPECT_EQ(t.Capacity(), 4);
}

TEST(ValueTableSlice, CopiesTheClampedRange) {
  ValueTable t;
  ASSERT_EQ(LoadBytes(t, Table(2, 5, 8, 5)), 0);
  struct Case {
    std::int64_t first, last;
    std::int64_t rows, firstRow;
  };
  // Both ends are inclusive, so 1..3 is three rows, and -5..100 is clamped to 0..4. A reversed
  // range, or one starting past the last row, is empty. The slice's capacity is its own row count,
  // not the source's 8.
  const Case cases[] = {{1, 3, 3, 1}, {-5, 100, 5, 0}, {4, 4, 1, 4}, {3, 1, 0, 0}, {5, 9, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << ".." << c.last);
    ValueTable s = t.Slice(c.first, c.last);
    EXPECT_EQ(s.Rows(), c.rows);
    EXPECT_EQ(s.Capacity(), c.rows);
    EXPECT_EQ(s.Fields(), 2);
    ExpectRows(s, 0, c.rows, c.firstRow);
    if (c.rows) {
      EXPECT_EQ(s.Buffer()[series::kTableCapacitySlot], c.rows);
    }
  }
  ExpectRows(t, 0, 5, 0);  // the source is untouched
}

TEST(ValueTableAppend, JoinsTablesOfTheSameWidth) {
  ValueTable a, b;
  a.SetQuantum(10);
  ASSERT_EQ(LoadBytes(a, Table(2, 3, 3, 3)), 0);
  ASSERT_EQ(LoadBytes(b, Table(2, 4, 4, 4)), 0);
  a.Append(b);
  EXPECT_EQ(a.Rows(), 7);
  // Seven rows round up to one quantum of 10; the 14 rows after the next append round up to 20.
  EXPECT_EQ(a.Capacity(), 10);
  ExpectRows(a, 0, 3, 0);
  ExpectRows(a, 3, 4, 0);
  EXPECT_EQ(b.Rows(), 4);

  // Appending to itself doubles the rows.
  a.Append(a);
  EXPECT_EQ(a.Rows(), 14);
  EXPECT_EQ(a.Capacity(), 20);
  ExpectRows(a, 7, 3, 0);
  ExpectRows(a, 10, 4, 0);

  // A table without fields adopts the other's, with or without a buffer.
  ValueTable none, noFieldsBuffer;
  ASSERT_EQ(LoadBytes(noFieldsBuffer, Table(0, 0, 0, 0)), 0);
  // One table was never loaded, while the other loaded a header with zero fields. Both must take
  // the width of b instead of being treated as a width mismatch.
  for (ValueTable* t : {&none, &noFieldsBuffer}) {
    t->Append(b);
    EXPECT_EQ(t->Fields(), 2);
    EXPECT_EQ(t->Rows(), 4);
    ExpectRows(*t, 0, 4, 0);
  }

  // Rows of a table with a longer header are found after its header.
  ValueTable longHeader, joined;
  ASSERT_EQ(LoadBytes(longHeader, Cat({Slots({6, 2, 1, 1, 77, 77}), Slots({0, 1})})), 0);
  ASSERT_EQ(LoadBytes(joined, Table(2, 1, 1, 1)), 0);
  // The source rows start after six header slots and the target's after four, so each side needs
  // its own header size to find them.
  joined.Append(longHeader);
  EXPECT_EQ(joined.Rows(), 2);
  ExpectRows(joined, 0, 1, 0);
  ExpectRows(joined, 1, 1, 0);

  // Different widths, or nothing to append: unchanged.
  ValueTable wide, empty;
  ASSERT_EQ(LoadBytes(wide, Table(3, 1, 1, 1)), 0);
  ASSERT_EQ(LoadBytes(empty, Table(2, 0, 0, 0)), 0);
  a.Append(wide);
  a.Append(empty);
  EXPECT_EQ(a.Rows(), 14);
  EXPECT_EQ(a.Fields(), 2);
}

// ---- Locating a payload through a store record ------------------------------

std::u16string UniqueSectionName() {
  // Section names are shared between processes, so the process id keeps parallel test runs apart,
  // and the counter separates names within one run.
  static std::atomic<int> next{0};
  const std::string s = "qx.payload_test." + std::to_string(getpid()) + "." + std::to_string(next++);
  return std::u16string(s.begin(), s.end());
}

Variant ByteArray(const Bytes& b) { return Variant::FromArray(SafeArrayFromVector(b)); }

// A payload that found nothing converts to false and yields no bytes, so a case can state failure
// as an empty `want`.
Bytes Contents(const Payload& p) { return p ? Bytes(p.Data(), p.Data() + p.Size()) : Bytes{}; }

TEST(OpenPayload, FindsTheNamedSectionOrTheByteArray) {
  const Bytes bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::u16string name = UniqueSectionName();
  platform::SharedSection host = platform::SharedSection::Create(name, bytes.size());
  ASSERT_TRUE(host.Valid());
  ASSERT_TRUE(host.Write(0, bytes.data(), bytes.size()));

  struct Case {
    const char* what;
    Variant value;
    std::int64_t length;  // the length key; < -1: absent
    Bytes want;
    bool fromSection;
  };
  // A named section needs a length of 1 up to its own size; 11 bytes of a 10-byte section are
  // refused rather than cut to 10. A byte array knows its size, so a length key of 100 makes no
  // difference to its three bytes.
  const Case cases[] = {
      {"the whole section", Variant(name), 10, bytes, true},
      {"the first bytes of the section", Variant(name), 4, {1, 2, 3, 4}, true},
      {"a length beyond the section", Variant(name), 11, {}, false},
      {"a zero length", Variant(name), 0, {}, false},
      {"a negative length", Variant(name), -1, {}, false},
      {"no length", Variant(name), -100, {}, false},
      {"a section that does not exist", Variant(UniqueSectionName()), 10, {}, false},
      {"a byte array, its length key ignored", ByteArray({9, 8, 7}), 100, {9, 8, 7}, false},
      {"a byte array without a length key", ByteArray({9, 8, 7}), -100, {9, 8, 7}, false},
      {"an empty byte array", ByteArray({}), 10, {}, false},
      {"a number", Variant(std::int32_t{10}), 10, {}, false},
      {"an array of another type",
       Variant::FromArray(SafeArrayFromVector(std::vector<std::int32_t>{1, 2})),
       8,
       {},
       false},
      {"nothing", Variant(), 10, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::store::StoreRecord rec(u"KS.TEST");
    if (!c.value.IsEmpty()) {
      ASSERT_EQ(rec->SetHash(series::kKeyHistoryData, c.value), S_OK);
    }
    // -100 stands for an absent key, because -1 has to be stored as a real, negative length.
    if (c.length > -100) {
      ASSERT_EQ(rec->SetHashInt64(series::kKeyHistoryDataLen, c.length), S_OK);
    }
    std::unique_ptr<CBaseData> record = CBaseData::FromCookie(rec.Cookie(), nullptr);
    ASSERT_NE(record, nullptr);
    const Payload p = OpenPayload(*record, PayloadKeys::kHistory);
    EXPECT_EQ(Contents(p), c.want);
    EXPECT_EQ(static_cast<bool>(p), !c.want.empty());
    // A refused payload reports no section either, even when the record names an existing one, as
    // with the length of 11.
    EXPECT_EQ(p.FromSection(), c.fromSection);
    // The other key pair names nothing here.
    EXPECT_FALSE(OpenPayload(*record, PayloadKeys::kGreeks));
  }
}

TEST(OpenPayload, GreeksKeysAndBytesThatOutliveTheirSource) {
  const Bytes bytes = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  const std::u16string name = UniqueSectionName();
  platform::SharedSection host = platform::SharedSection::Create(name, bytes.size());
  ASSERT_TRUE(host.Write(0, bytes.data(), bytes.size()));

  sim::store::StoreRecord rec(u"OPT.TEST");
  ASSERT_EQ(rec->SetHashString(series::kKeyGreeksData, name), S_OK);
  ASSERT_EQ(rec->SetHashInt32(series::kKeyGreeksDataLen, 8), S_OK);
  ASSERT_EQ(rec->SetHash(series::kKeyHistoryData, ByteArray({5, 6})), S_OK);
  std::unique_ptr<CBaseData> record = CBaseData::FromCookie(rec.Cookie(), nullptr);
  ASSERT_NE(record, nullptr);
  Payload greeks = OpenPayload(*record, PayloadKeys::kGreeks);
  Payload history = OpenPayload(*record, PayloadKeys::kHistory);
  EXPECT_TRUE(greeks.FromSection());

  // The host closes its section and replaces the record's values; what was
  // opened keeps its bytes.
  host.Close();
  ASSERT_EQ(rec->SetHash(series::kKeyHistoryData, ByteArray({0, 0, 0})), S_OK);
  ASSERT_EQ(rec->SetHashString(series::kKeyGreeksData, u""), S_OK);
  record.reset();
  Payload moved = std::move(greeks);
  EXPECT_EQ(Contents(moved), bytes);
  EXPECT_EQ(Contents(history), (Bytes{5, 6}));
}

}  // namespace
