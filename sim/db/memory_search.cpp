/*
 * Answers structured queries from in-memory column copies instead of SQL. ColumnBuilder takes a
 * column's values row by row and turns them into a ColumnImage: each distinct text once, an id per
 * row, sorted orders with ranks, and the rows of each value. EvaluateInMemory tests each condition
 * on the distinct values, spreads the hits over bit sets of rows, combines those with SQL's
 * three-valued logic, then sorts and pages by rank. A false result means that the query has to run
 * as SQL, and it is returned wherever a column or pattern cannot be handled exactly.
 */
#include "sim/db/memory_search.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/text.h"

namespace sim::db {

namespace {

using platform::AsciiLower;
using platform::EqualsAsciiNoCase;

// ---- row sets --------------------------------------------------------------

// One bit per row.
class Bits {
 public:
  Bits() = default;
  // Rounds up to whole words: 70 rows take two, of which the last uses 6 bits. Trim clears the
  // other 58, because Count and ForEach would take them for rows.
  Bits(std::size_t rows, bool set) : rows_(rows), words_((rows + 63) / 64, set ? ~std::uint64_t{0} : 0) { Trim(); }
  void Set(std::size_t row) { words_[row >> 6] |= std::uint64_t{1} << (row & 63); }
  // Does not trim, so the caller must leave the bits past the last row zero.
  void SetWord(std::size_t i, std::uint64_t w) { words_[i] = w; }
  std::size_t Count() const {
    std::size_t n = 0;
    for (std::uint64_t w : words_) n += static_cast<std::size_t>(__builtin_popcountll(w));
    return n;
  }
  // Both sets must cover the same number of rows, here and in the two operations below.
  Bits& operator&=(const Bits& o) {
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] &= o.words_[i];
    return *this;
  }
  Bits& operator|=(const Bits& o) {
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] |= o.words_[i];
    return *this;
  }
  // this &= ~o
  Bits& Clear(const Bits& o) {
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] &= ~o.words_[i];
    return *this;
  }
  Bits Not() const {
    Bits out = *this;
    for (std::uint64_t& w : out.words_) w = ~w;
    // Flipping also set the unused bits of the last word.
    out.Trim();
    return out;
  }
  template <class F>
  void ForEach(F f) const {
    // Visits the rows in ascending order; w & (w - 1) removes the lowest set bit after each call.
    for (std::size_t i = 0; i < words_.size(); ++i)
      for (std::uint64_t w = words_[i]; w; w &= w - 1) f(i * 64 + static_cast<std::size_t>(__builtin_ctzll(w)));
  }

 private:
  void Trim() {
    // With a multiple of 64 rows the last word is fully used, and the mask would be (1 << 0) - 1 =
    // 0 and wipe it.
    if (rows_ % 64 && !words_.empty()) words_.back() &= (std::uint64_t{1} << (rows_ % 64)) - 1;
  }
  std::size_t rows_ = 0;
  std::vector<std::uint64_t> words_;
};

// A condition's value on every row: true, or NULL (SQL's unknown); the rest
// are false.
struct Truth {
  // A row is never in both sets. False is derived as "in neither", so each operation must keep
  // them apart.
  Bits t, n;
};

// ---- text ------------------------------------------------------------------

// Length of the UTF-8 character that begins with `lead` (text is strict UTF-8).
std::size_t CharLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Counts characters, not bytes, by skipping UTF-8 continuation bytes (10xxxxxx); a two-byte letter
// counts once.
std::int64_t CharCount(std::string_view s) {
  std::int64_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// `s` without its first `chars` characters (empty when it has fewer).
std::string_view DropChars(std::string_view s, std::int64_t chars) {
  std::size_t i = 0;
  // Steps over whole characters, so the cut never falls inside one.
  for (std::int64_t k = 0; k < chars && i < s.size(); ++k) i += CharLength(static_cast<unsigned char>(s[i]));
  return i >= s.size() ? std::string_view() : s.substr(i);
}

// A compiled LIKE pattern, lower-cased: literal bytes and two markers that
// strict UTF-8 never holds.
constexpr char kOne = static_cast<char>(0xFE);  // "_": one character
constexpr char kAny = static_cast<char>(0xFF);  // "%": any characters

// Compiles the pattern SQLite would see; false when it matches nothing (a
// trailing escape character).
bool Compile(std::string_view pattern, bool escaped, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // Without an escape character a backslash is an ordinary literal. With one, the next character
    // is copied as it is: the pattern 50\%% becomes the literal "50%" followed by the kAny marker.
    if (escaped && c == '\\') {
      if (++i == pattern.size()) return false;
      const std::size_t n = CharLength(static_cast<unsigned char>(pattern[i]));
      for (std::size_t k = 0; k < n; ++k) out += AsciiLower(pattern[i + k]);
      i += n - 1;
    } else if (c == '%') {
      // A run of "%" means the same as one; collapsing it lets "es%%" still take the fast prefix
      // path in MatchValues.
      if (out.empty() || out.back() != kAny) out += kAny;
    } else if (c == '_') {
      out += kOne;
    } else {
      out += AsciiLower(c);
    }
  }
  return true;
}

// Glob matching of a compiled pattern on a lower-cased value; "%" backtracks
// to the latest one, by whole characters.
bool Matches(std::string_view p, std::string_view s) {
  // starP is the pattern position after the latest "%", starS the value position where its
  // remainder was last tried. For "%ab" on "aab" the first try fails at the second "a"; starS
  // moves to 1 and "ab" matches there.
  std::size_t pi = 0, si = 0, starP = std::string_view::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == kAny) {
      starP = ++pi;
      starS = si;
    } else if (pi < p.size() && p[pi] == kOne) {
      // "_" takes a whole character, however many bytes it has.
      si += CharLength(static_cast<unsigned char>(s[si]));
      ++pi;
    } else if (pi < p.size() && p[pi] == s[si]) {
      ++pi;
      ++si;
    } else if (starP != std::string_view::npos) {
      // Lets the "%" swallow one more character and tries the remainder again. Earlier "%" need no
      // retry, since the latest one can absorb whatever they could.
      pi = starP;
      starS += CharLength(static_cast<unsigned char>(s[starS]));
      si = starS;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == kAny) ++pi;
  // The value is used up, so what is left of the pattern had to be "%" only.
  return pi == p.size();
}

bool HasMarker(std::string_view s) {
  return s.find_first_of(std::string_view("\xFE\xFF", 2)) != std::string_view::npos;
}

// The longest run of literal bytes of a compiled pattern.
std::string_view LongestLiteral(std::string_view p) {
  std::string_view best;
  std::size_t start = 0;
  // Runs one step past the end so that a run reaching the end is closed too. Of equally long runs
  // the first is kept; a pattern of markers alone gives an empty view.
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == kOne || p[i] == kAny) {
      if (i - start > best.size()) best = p.substr(start, i - start);
      start = i + 1;
    }
  }
  return best;
}

// The first occurrence of `needle` (not empty) in [from, end), or null.
// Compares the needle's first and last bytes sixteen positions at a time and
// checks the bytes between where both match, which keeps short needles fast.
const char* FindNext(const char* from, const char* end, std::string_view needle) {
  const std::size_t k = needle.size();
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[k - 1]);
  const char* p = from;
  // The second load reads up to p + k + 14, so k + 15 bytes must remain.
  for (; end - p >= static_cast<std::ptrdiff_t>(k + 15); p += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k - 1));
    unsigned mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    // Bits are taken from the lowest up, so the first hit returned is the leftmost.
    for (; mask; mask &= mask - 1) {
      const char* at = p + __builtin_ctz(mask);
      // One or two bytes are fully checked by the masks; for k = 1 the length k - 2 would wrap
      // around.
      if (k <= 2 || std::memcmp(at + 1, needle.data() + 1, k - 2) == 0) return at;
    }
  }
  // The tail too short for a full step is left to memmem, which does the whole search when SSE2 is
  // absent.
  from = p;
#endif
  if (end - from < static_cast<std::ptrdiff_t>(k)) return nullptr;
  return static_cast<const char*>(memmem(from, static_cast<std::size_t>(end - from), needle.data(), k));
}

// ---- conditions ------------------------------------------------------------

class Evaluator {
 public:
  Evaluator(const TableImage& image, std::int64_t likeLimit)
      : image_(image), rows_(image.rowids.size()), likeLimit_(likeLimit) {}

  // Fills `out` with the condition's value on every row. False means that it cannot be decided
  // here, not that no row matches; `out` is then not to be used.
  bool Eval(const Condition& c, Truth& out) {
    switch (c.kind) {
      case Condition::Kind::Any:
      case Condition::Kind::All: {
        if (c.children.empty()) return false;
        const bool any = c.kind == Condition::Kind::Any;
        if (!Eval(c.children[0], out)) return false;
        for (std::size_t i = 1; i < c.children.size(); ++i) {
          Truth o;
          if (!Eval(c.children[i], o)) return false;
          if (any) {
            // true if either is; unknown if neither is and one is unknown.
            out.t |= o.t;
            out.n |= o.n;
            out.n.Clear(out.t);
          } else {
            // false if either is false; else unknown if one is unknown.
            Bits falseA = out.t.Not().Clear(out.n);
            Bits falseB = o.t.Not().Clear(o.n);
            // The two false sets above are computed from the operands as they were, so they must
            // be taken before this line narrows out.t.
            out.t &= o.t;
            Bits unknown = out.n;
            unknown |= o.n;
            unknown.Clear(falseA).Clear(falseB);
            out.n = std::move(unknown);
          }
        }
        return true;
      }
      case Condition::Kind::Not: {
        if (c.children.size() != 1 || !Eval(c.children[0], out)) return false;
        // Only true and false change places. Unknown rows stay in out.n, because NOT NULL is NULL
        // in SQL.
        out.t = out.t.Not().Clear(out.n);
        return true;
      }
      case Condition::Kind::Compare:
        return Compare(c, out);
    }
    return false;
  }

 private:
  // Null for an absent or unusable column, which makes Eval fail and leaves the query to SQL.
  const ColumnImage* Column(const std::string& name) const {
    const auto it = image_.columns.find(name);
    return it == image_.columns.end() || !it->second.usable ? nullptr : &it->second;
  }

  // Distinct values a condition holds for, and how many rows carry them.
  struct Hits {
    explicit Hits(const ColumnImage& c) : col(c), flag(c.Distinct() + 1, 0) {}
    void Mark(std::uint32_t id) {
      // Each value is listed once, or Rows would count its rows twice.
      if (flag[id + 1]) return;
      flag[id + 1] = 1;
      ids.push_back(id);
    }
    // The rows the values carry, counted up to `cap`.
    std::size_t Rows(std::size_t cap) const {
      std::size_t n = 0;
      for (std::uint32_t id : ids) {
        n += col.postStart[id + 1] - col.postStart[id];
        // Callers only ask whether the count reaches `cap`, so counting further is wasted.
        if (n >= cap) break;
      }
      return n;
    }
    const ColumnImage& col;
    std::vector<std::uint8_t> flag;  // by distinct value + 1, so that NULL (kNull + 1) reads 0
    std::vector<std::uint32_t> ids;
  };

  // Rows whose value is one of `hits`; NULL rows unknown. Few rows are set
  // from the values' row lists, many by one pass over the column.
  Truth FromValues(const Hits& hits) const {
    const ColumnImage& col = hits.col;
    Truth out{Bits(rows_, false), Bits(rows_, false)};
    // NULL rows are unknown even when no value was hit, so a Not around the condition does not
    // select them.
    for (std::uint32_t row : col.nullRows) out.n.Set(row);
    if (hits.ids.empty()) return out;
    // The lists are used when both the values and their rows number under an eighth of all rows:
    // with 8,000 rows, under 1,000 each. The cheap test on the values comes first and bounds the
    // counting loop.
    if (hits.ids.size() < rows_ / 8 && hits.Rows(rows_ / 8) < rows_ / 8) {
      for (std::uint32_t id : hits.ids)
        for (std::uint32_t i = col.postStart[id]; i < col.postStart[id + 1]; ++i) out.t.Set(col.postRows[i]);
      return out;
    }
    const std::uint32_t* ids = col.ids.data();
    const std::uint8_t* flag = hits.flag.data();
    for (std::size_t base = 0; base < rows_; base += 64) {
      // In the last word only the remaining rows are visited, which leaves its upper bits zero as
      // SetWord requires.
      const std::size_t n = std::min<std::size_t>(64, rows_ - base);
      std::uint64_t t = 0;
      // The cast keeps the sum in 32 bits, so kNull + 1 wraps to index 0, a flag that Mark never
      // sets.
      for (std::size_t j = 0; j < n; ++j) t |= std::uint64_t{flag[static_cast<std::uint32_t>(ids[base + j] + 1)]} << j;
      out.t.SetWord(base / 64, t);
    }
    return out;
  }

  // The distinct value equal to `value`, or kNull.
  static std::uint32_t Find(const ColumnImage& col, std::string_view value) {
    // byValue is sorted by the bytes of the unchanged text, so this is an exact, case-sensitive
    // lookup.
    const auto it = std::lower_bound(col.byValue.begin(), col.byValue.end(), value,
                                     [&](std::uint32_t id, std::string_view v) { return col.Value(id) < v; });
    return it != col.byValue.end() && col.Value(*it) == value ? *it : ColumnImage::kNull;
  }

  bool Compare(const Condition& c, Truth& out) {
    const ColumnImage* col = Column(c.column);
    if (!col) return false;
    if (c.op == Condition::Op::Eq || c.op == Condition::Op::Ne) {
      Hits hits(*col);
      const std::uint32_t id = Find(*col, c.value);
      // A value that the column lacks leaves `hits` empty: Eq then selects no row and Ne every
      // row.
      if (id != ColumnImage::kNull) hits.Mark(id);
      out = FromValues(hits);
      if (c.op == Condition::Op::Ne) {
        // "IS NOT": NULL differs from every text.
        out.t = out.t.Not();
        // The NULL rows were not in out.t, so the Not above already made them true; they must
        // leave out.n.
        out.n = Bits(rows_, false);
      }
      return true;
    }
    std::string pattern;
    bool escaped = false;
    switch (c.op) {
      case Condition::Op::Prefix:
        // The value 50% becomes the pattern 50\%%, in which only the last sign is a wildcard.
        pattern = Escape(c.value) + "%";
        escaped = true;
        break;
      case Condition::Op::Contains:
        pattern = "%" + Escape(c.value) + "%";
        escaped = true;
        break;
      case Condition::Op::Suffix:
        pattern = "%" + Escape(c.value);
        escaped = true;
        break;
      case Condition::Op::LikePrefix:
        // Not escaped, so "%" and "_" of the value act as wildcards and a backslash stands for
        // itself.
        pattern = c.value + "%";
        break;
      case Condition::Op::LikeContains:
        pattern = "%" + c.value + "%";
        break;
      default:
        return false;
    }
    // SQLite refuses a longer pattern; text it would read otherwise is left to it.
    if (static_cast<std::int64_t>(pattern.size()) > likeLimit_ || !IsExactText(pattern)) return false;
    std::string p;
    Hits hits(*col);
    // If the pattern cannot match, `hits` stays empty: text rows become false and NULL rows
    // unknown.
    if (Compile(pattern, escaped, p)) MatchValues(*col, p, hits);
    out = FromValues(hits);
    return true;
  }

  static std::string Escape(std::string_view text) {
    std::string out;
    for (char ch : text) {
      // The backslash must be escaped as well, or one in the value would act on the character
      // after it.
      if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
      out += ch;
    }
    return out;
  }

  // Marks the distinct values the compiled pattern matches.
  static void MatchValues(const ColumnImage& col, std::string_view p, Hits& hits) {
    const std::size_t distinct = col.Distinct();
    auto mark = [&](std::uint32_t id) { hits.Mark(id); };
    // "lit%": a range of the values in lower-cased order.
    if (p.size() >= 1 && p.back() == kAny && !HasMarker(p.substr(0, p.size() - 1))) {
      const std::string_view lit = p.substr(0, p.size() - 1);
      // Values that share a prefix are adjacent in byLower, so the scan starts at the first value
      // not below `lit` and stops at the first without it. A bare "%" has an empty `lit` and marks
      // all values.
      auto it = std::lower_bound(col.byLower.begin(), col.byLower.end(), lit,
                                 [&](std::uint32_t id, std::string_view v) { return col.Lower(id) < v; });
      for (; it != col.byLower.end() && col.Lower(*it).starts_with(lit); ++it) mark(*it);
      return;
    }
    // Values holding the longest literal run, then the whole pattern on those.
    const std::string_view run = LongestLiteral(p);
    // For "%run%" finding the run is the whole match, so Matches can be skipped below.
    const bool containsOnly = p.size() == run.size() + 2 && p.front() == kAny && p.back() == kAny;
    // One common byte anywhere: the values that hold it are known.
    const int bit = run.size() == 1 && containsOnly ? SeenBit(run[0]) : -1;
    if (bit >= 0) {
      // Reads one bit per value and no text. A byte without a bit of its own goes through the
      // search below.
      for (std::uint32_t id = 0; id < distinct; ++id)
        if ((col.bytesSeen[id] >> bit) & 1) mark(id);
      return;
    }
    if (run.empty()) {
      // There is no literal to look for, as in "_%", so each value is matched.
      for (std::uint32_t id = 0; id < distinct; ++id)
        if (Matches(p, col.Lower(id))) mark(id);
      return;
    }
    // Searches the text of all values in one pass. A hit cannot span two values, because a NUL
    // lies between them and IsExactText keeps NUL out of the pattern.
    const char* base = col.lower.data();
    const std::size_t size = col.lower.size();
    std::size_t pos = 0;
    std::uint32_t id = 0;
    while (pos < size) {
      const char* found = FindNext(base + pos, base + size, run);
      if (!found) break;
      const std::size_t at = static_cast<std::size_t>(found - base);
      // The value holding `at`: values are laid out in id order, each
      // followed by a NUL, so value id ends at starts[id + 1] + id.
      // A few steps ahead, else a binary search over the rest.
      auto before = [&](std::uint32_t i) { return col.starts[i + 1] + i < at; };
      // For values "es" and "nq" the text is es, NUL, nq, NUL and `starts` is 0, 2, 4. A hit at 3
      // lies past value 0, which ends at 2, but not past value 1, which ends at 5. `before` is
      // false for the last value, so id stays in range.
      for (int step = 0; step < 8 && before(id); ++step) ++id;
      if (before(id)) {
        std::uint32_t lo = id, hi = static_cast<std::uint32_t>(distinct) - 1;  // before(hi) is false
        while (lo < hi) {
          const std::uint32_t mid = lo + (hi - lo) / 2;
          if (before(mid))
            lo = mid + 1;
          else
            hi = mid;
        }
        id = lo;
      }
      if (containsOnly || Matches(p, col.Lower(id))) mark(id);
      // Continues after this value's NUL, so a value is looked at once however often it holds the
      // run. After the last value pos equals size, and the loop ends before id is used again.
      pos = col.starts[id + 1] + id + 1;
      ++id;
    }
  }

  const TableImage& image_;
  std::size_t rows_;
  std::int64_t likeLimit_;
};

// ---- ordering --------------------------------------------------------------

struct SortKey {
  const ColumnImage* col;
  const ColumnImage* lengthOf;  // dropLengthOf, or null
  // `tail` marks a key that is only the end of the value; ranks order whole values, so such keys
  // are compared as text.
  bool lower, desc, tail;
  std::int64_t drop;
};

// -1, 0, 1 as a < b for one key on rows a and b; NULL first.
int CompareKey(const SortKey& k, std::uint32_t a, std::uint32_t b) {
  const std::uint32_t ia = k.col->ids[a], ib = k.col->ids[b];
  int r = 0;
  if (!k.tail) {
    const auto& rank = k.lower ? k.col->lowerRank : k.col->rank;
    // Ranks start at 1, which leaves 0 for NULL and sorts it first.
    const std::uint32_t ra = ia == ColumnImage::kNull ? 0 : rank[ia];
    const std::uint32_t rb = ib == ColumnImage::kNull ? 0 : rank[ib];
    r = ra < rb ? -1 : ra > rb ? 1 : 0;
  } else {
    // substr(value, length(other) + drop + 1): NULL when either is NULL.
    auto tail = [&](std::uint32_t id, std::uint32_t row, std::string_view& out) {
      if (id == ColumnImage::kNull) return false;
      std::int64_t skip = k.drop;
      if (k.lengthOf) {
        const std::uint32_t other = k.lengthOf->ids[row];
        if (other == ColumnImage::kNull) return false;
        // Lengths count characters. With "ES" in the other column and drop 1, three characters go
        // and "ES.202406" is compared as "202406".
        skip += CharCount(k.lengthOf->Value(other));
      }
      out = DropChars(k.lower ? k.col->Lower(id) : k.col->Value(id), skip);
      return true;
    };
    std::string_view va, vb;
    const bool ha = tail(ia, a, va), hb = tail(ib, b, vb);
    if (!ha || !hb)
      r = ha == hb ? 0 : ha ? 1 : -1;
    else
      r = va.compare(vb) < 0 ? -1 : va == vb ? 0 : 1;
  }
  // Reversing the result also moves NULL to the end for a descending key.
  return k.desc ? -r : r;
}

}  // namespace

// ---- building --------------------------------------------------------------

int SeenBit(char byte) {
  // The position in this list is the bit number in a 64-bit word, so it must not grow past 64
  // bytes: "a" is bit 0 and "0" is bit 26. Upper-case letters have no bit, because callers pass
  // lower-cased text.
  static constexpr std::string_view kBytes = "abcdefghijklmnopqrstuvwxyz0123456789 .-_%/&()+,#*':;=@!?$^~|[]\\";
  const std::size_t at = kBytes.find(byte);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// True for strict UTF-8 without NUL. The character stepping and the marker bytes used in matching
// rely on this, for values and patterns alike.
bool IsExactText(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // 0xC0 and 0xC1 could only begin overlong forms, so two-byte characters start at 0xC2.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The text ends inside a character.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses overlong forms and values above U+10FFFF: E0 80 AF decodes to 0x2F, which is below
    // 0x800 and belongs in one byte.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    // SQLite's own decoder reads surrogates, U+FFFE and U+FFFF as U+FFFD, so such text would
    // compare differently here.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return false;
    i += len;
  }
  return true;
}

// Each row needs exactly one Add call, in the order of the image's rows, because a row is known
// only by its position.
void ColumnBuilder::AddText(std::string_view value) {
  if (!usable_) return;
  if (!IsExactText(value)) {
    AddOther();
    return;
  }
  all_.append(value);
  ends_.push_back(static_cast<std::uint32_t>(all_.size()));
  null_.push_back(false);
}

void ColumnBuilder::AddNull() {
  if (!usable_) return;
  // Repeats the previous end: the row takes no text, and the null_ flag tells it from an empty
  // string.
  ends_.push_back(static_cast<std::uint32_t>(all_.size()));
  null_.push_back(true);
}

void ColumnBuilder::AddOther() {
  // One such value rules out the whole column. Later Add calls do nothing, and Finish returns an
  // unusable image.
  usable_ = false;
  all_.clear();
  all_.shrink_to_fit();
  ends_.clear();
  ends_.shrink_to_fit();
  null_.clear();
}

ColumnImage ColumnBuilder::Finish() {
  ColumnImage col;
  // Offsets are kept in 32 bits; a text too long for them is refused here, before any cut-off
  // offset is read.
  if (!usable_ || all_.size() >= ColumnImage::kNull / 2) {
    col.usable = false;
    return col;
  }
  const std::size_t rows = ends_.size();
  col.ids.resize(rows);
  // The keys point into all_, which no longer changes; col.text grows in the loop and could move.
  std::unordered_map<std::string_view, std::uint32_t> seen;
  seen.reserve(rows / 4 + 16);
  col.starts.push_back(0);
  std::uint32_t begin = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    const std::uint32_t end = ends_[row];
    if (null_[row]) {
      col.ids[row] = ColumnImage::kNull;
      col.hasNull = true;
      continue;
    }
    const std::string_view v(all_.data() + begin, end - begin);
    begin = end;
    // Ids are given in order of first appearance, and a known text keeps its id. The rows ES, NQ,
    // ES get ids 0, 1, 0 and `starts` becomes 0, 2, 4.
    const auto [it, added] = seen.emplace(v, static_cast<std::uint32_t>(col.starts.size() - 1));
    if (added) {
      col.text.append(v);
      col.starts.push_back(static_cast<std::uint32_t>(col.text.size()));
    }
    col.ids[row] = it->second;
  }
  const std::size_t distinct = col.Distinct();
  col.lower.reserve(col.text.size() + distinct);
  for (std::uint32_t id = 0; id < distinct; ++id) {
    for (char c : col.Value(id)) col.lower += AsciiLower(c);
    // Lower-casing ASCII keeps every length, so value id begins at starts[id] + id in this text;
    // MatchValues depends on that layout.
    col.lower += '\0';
  }
  col.bytesSeen.assign(distinct, 0);
  for (std::uint32_t id = 0; id < distinct; ++id) {
    std::uint64_t seen = 0;
    for (char c : col.Lower(id)) {
      const int bit = SeenBit(c);
      if (bit >= 0) seen |= std::uint64_t{1} << bit;
    }
    col.bytesSeen[id] = seen;
  }
  auto ranks = [&](std::vector<std::uint32_t>& order, std::vector<std::uint32_t>& rank, bool lower) {
    order.resize(distinct);
    std::iota(order.begin(), order.end(), 0u);
    auto view = [&](std::uint32_t id) { return lower ? col.Lower(id) : col.Value(id); };
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return view(a) < view(b); });
    rank.assign(distinct, 0);
    std::uint32_t r = 0;
    for (std::size_t i = 0; i < distinct; ++i) {
      // Equal texts share a rank. ES, es and NQ have lowered ranks 1, 1 and 2, so the first two
      // tie and the next sort key decides.
      if (i == 0 || view(order[i]) != view(order[i - 1])) ++r;
      rank[order[i]] = r;
    }
  };
  ranks(col.byValue, col.rank, false);
  ranks(col.byLower, col.lowerRank, true);
  col.postStart.assign(distinct + 1, 0);
  // Counts the rows of each value one slot ahead, so that the running sum below turns counts into
  // start positions. Ids 0, 1, 0 give postStart 0, 2, 3 and postRows 0, 2, 1.
  for (std::uint32_t id : col.ids)
    if (id != ColumnImage::kNull) ++col.postStart[id + 1];
  for (std::size_t i = 1; i <= distinct; ++i) col.postStart[i] += col.postStart[i - 1];
  col.postRows.resize(col.postStart[distinct]);
  // A separate write position per value, since postStart itself must stay as built.
  std::vector<std::uint32_t> fill(col.postStart.begin(), col.postStart.end() - 1);
  for (std::size_t row = 0; row < rows; ++row) {
    const std::uint32_t id = col.ids[row];
    if (id == ColumnImage::kNull)
      col.nullRows.push_back(static_cast<std::uint32_t>(row));
    else
      col.postRows[fill[id]++] = static_cast<std::uint32_t>(row);
  }
  return col;
}

std::size_t ColumnImage::Bytes() const {
  // Counts reserved capacity, not used size, at 4 bytes for ids, offsets and row numbers.
  return ids.capacity() * 4 + starts.capacity() * 4 + text.capacity() + lower.capacity() +
         (byValue.capacity() + byLower.capacity() + rank.capacity() + lowerRank.capacity() + postStart.capacity() +
          postRows.capacity() + nullRows.capacity()) *
             4 +
         bytesSeen.capacity() * 8;
}

std::size_t TableImage::Bytes() const {
  // Map nodes and column names are not counted.
  std::size_t n = rowids.capacity() * 8;
  for (const auto& [name, col] : columns) n += col.Bytes();
  return n;
}

// Every column the request touches, each once whatever its letter case. EvaluateInMemory checks
// this list first, so its later lookups cannot yield null.
std::vector<std::string> ColumnsOf(const QueryRequest& r) {
  std::vector<std::string> out;
  auto add = [&](const std::string& name) {
    // Skips the unused names: a group's column, an absent dropLengthOf or distinct.
    if (name.empty()) return;
    for (const auto& n : out)
      if (EqualsAsciiNoCase(n, name)) return;
    out.push_back(name);
  };
  // The lambda receives itself as `self`, because it cannot otherwise recurse into nested
  // conditions.
  auto walk = [&](auto& self, const Condition& c) -> void {
    add(c.column);
    for (const Condition& child : c.children) self(self, child);
  };
  for (const Condition& c : r.where) walk(walk, c);
  for (const OrderTerm& t : r.order) {
    add(t.column);
    add(t.dropLengthOf);
  }
  add(r.distinct);
  return out;
}

// ---- answering -------------------------------------------------------------

bool EvaluateInMemory(const TableImage& image, const QueryRequest& r, std::int64_t likePatternLimit,
                      MemoryAnswer& out) {
  // `out` is filled only on the paths that return true, so a refusal leaves it empty.
  out = MemoryAnswer{};
  // Without an order SQLite hands rows over in its plan's order.
  if (r.order.empty()) return false;
  const std::size_t rows = image.rowids.size();
  auto column = [&](const std::string& name) -> const ColumnImage* {
    const auto it = image.columns.find(name);
    // A column with another row count than the image would put values on the wrong rows.
    return it == image.columns.end() || !it->second.usable || it->second.ids.size() != rows ? nullptr : &it->second;
  };
  for (const std::string& name : ColumnsOf(r))
    if (!column(name)) return false;

  Evaluator eval(image, likePatternLimit);
  Bits match(rows, true);
  for (const Condition& c : r.where) {
    Truth t;
    if (!eval.Eval(c, t)) return false;
    // Only true rows survive; unknown counts as no match, as in an SQL WHERE.
    match &= t.t;
  }

  const std::int64_t offset = r.offset;
  if (!r.distinct.empty()) {
    // Only the order by that column itself is the same in any plan.
    if (r.order.size() != 1 || r.order[0].lower || !r.order[0].dropLengthOf.empty() || r.order[0].drop != 0 ||
        !EqualsAsciiNoCase(r.order[0].column, r.distinct))
      return false;
    const ColumnImage& col = *column(r.distinct);
    std::vector<char> present(col.Distinct(), 0);
    bool null = false;
    match.ForEach([&](std::size_t row) {
      const std::uint32_t id = col.ids[row];
      if (id == ColumnImage::kNull)
        null = true;
      else
        present[id] = 1;
    });
    std::vector<std::pair<bool, std::string>> values;
    if (null) values.emplace_back(true, std::string());
    // byValue is already in sort order, so picking the present values needs no sort.
    for (std::uint32_t id : col.byValue)
      if (present[id]) values.emplace_back(false, std::string(col.Value(id)));
    // Also moves the NULL entry from first to last.
    if (r.order[0].desc) std::reverse(values.begin(), values.end());
    // Taken before paging, and NULL counts as one value.
    out.total = static_cast<std::int64_t>(values.size());
    const std::int64_t end = r.limit < 0 ? out.total : std::min(out.total, offset + r.limit);
    for (std::int64_t i = offset; i < end; ++i) out.distinct.push_back(std::move(values[static_cast<std::size_t>(i)]));
    return true;
  }

  std::vector<SortKey> keys;
  for (const OrderTerm& t : r.order) {
    SortKey k{column(t.column),
              t.dropLengthOf.empty() ? nullptr : column(t.dropLengthOf),
              t.lower,
              t.desc,
              !t.dropLengthOf.empty() || t.drop > 0,
              t.drop};
    keys.push_back(k);
  }
  // The leading keys that are whole values are packed into one word per
  // row (their ranks, in key order), so most comparisons are one compare.
  std::size_t packed = 0;
  std::vector<unsigned> widths;
  // Stops at the first key that is a tail or does not fit, even if a later one would: a later key
  // may only break ties left by the earlier ones.
  for (unsigned used = 0; packed < keys.size() && !keys[packed].tail; ++packed) {
    // Room for the ranks 0 to Distinct(): five values need 3 bits.
    const unsigned width = static_cast<unsigned>(std::bit_width(keys[packed].col->Distinct()));
    if (used + width > 64) break;
    used += width;
    widths.push_back(width);
  }
  struct Item {
    std::uint64_t key;
    std::uint32_t row;
  };
  std::vector<Item> list;
  list.reserve(match.Count());
  match.ForEach([&](std::size_t row) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < packed; ++i) {
      const SortKey& k = keys[i];
      const std::uint32_t id = k.col->ids[row];
      std::uint64_t r = id == ColumnImage::kNull ? 0 : (k.lower ? k.col->lowerRank : k.col->rank)[id];
      // Turns the order round within the same width. With five values rank 5 becomes 0, rank 1
      // becomes 4 and NULL becomes 5, so it sorts last.
      if (k.desc) r = k.col->Distinct() - r;
      // The first key ends up in the highest bits. Ranks 5 and 2 with a second width of 2 give 5 *
      // 4 + 2 = 22.
      key = (key << widths[i]) | r;
    }
    list.push_back({key, static_cast<std::uint32_t>(row)});
  });
  out.total = static_cast<std::int64_t>(list.size());
  // The final compare by row leaves no two items equal. Neither sort below is stable, so without
  // it tied rows could change places between pages.
  auto less = [&](const Item& a, const Item& b) {
    if (a.key != b.key) return a.key < b.key;
    for (std::size_t i = packed; i < keys.size(); ++i) {
      const int c = CompareKey(keys[i], a.row, b.row);
      if (c) return c < 0;
    }
    return a.row < b.row;  // ties keep rowid order
  };
  const std::int64_t end = r.limit < 0 ? out.total : std::min(out.total, offset + r.limit);
  // A page past the last match, or a limit of 0, has no rows, but total is still reported.
  if (offset >= end) return true;
  const auto last = list.begin() + end;
  // When the limit cuts the result, only the first `end` items are put in order and the rest stay
  // unsorted.
  if (last == list.end())
    std::sort(list.begin(), list.end(), less);
  else
    std::partial_sort(list.begin(), last, list.end(), less);
  // These are positions in the image, not rowids.
  for (auto it = list.begin() + offset; it != last; ++it) out.rows.push_back(it->row);
  return true;
}

}  // namespace sim::db
