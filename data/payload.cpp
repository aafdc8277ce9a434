// Locating a series payload and reading its count, wide-string and text
// encodings. Every read is bounded by the bytes given; nothing is allocated
// before the bytes have been checked to hold it.
#include "data/payload.h"

#include <algorithm>
#include <limits>

#include "contracts/store.h"
#include "host/base_data.h"
#include "platform/text.h"

namespace qx::data {

namespace {

namespace series = contracts::series;

// Read and write access to a section, as the host grants it; the module
// only ever reads (SharedSection::Open maps read-only whatever is asked).
constexpr std::uint32_t kSectionAllAccess = 0xF001F;

template <class T>
bool ReadLe(PayloadReader& in, T* out) noexcept {
  std::uint8_t b[sizeof(T)];
  if (!in.Read(b, sizeof b)) return false;
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(b[i]) << (8 * i));
  *out = v;
  return true;
}

template <class T>
void WriteLe(std::vector<std::uint8_t>& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length prefix of one string: its length in characters and whether the
// characters are UTF-16 units (else 8-bit).
bool ReadStringPrefix(PayloadReader& in, std::uint64_t* length, bool* unicode) noexcept {
  *unicode = false;
  std::uint8_t b = 0;
  if (!ReadLe(in, &b)) return false;
  if (b < 0xFF) {
    *length = b;
    return true;
  }
  std::uint16_t w = 0;
  if (!ReadLe(in, &w)) return false;
  if (w == 0xFFFE) {
    *unicode = true;
    if (!ReadLe(in, &b)) return false;
    if (b < 0xFF) {
      *length = b;
      return true;
    }
    if (!ReadLe(in, &w)) return false;
  }
  if (w < 0xFFFF) {
    *length = w;
    return true;
  }
  std::uint32_t d = 0;
  if (!ReadLe(in, &d)) return false;
  if (d < 0xFFFFFFFFu) {
    *length = d;
    return true;
  }
  return ReadLe(in, length);
}

}  // namespace

// ---- Counts

bool ReadCount(PayloadReader& in, std::uint64_t* count) noexcept {
  std::uint16_t c = 0;
  if (!ReadLe(in, &c)) return false;
  if (c != 0xFFFF) {
    *count = c;
    return true;
  }
  std::uint32_t d = 0;
  if (!ReadLe(in, &d)) return false;
  if (d != 0xFFFFFFFFu) {
    *count = d;
    return true;
  }
  return ReadLe(in, count);
}

void WriteCount(std::vector<std::uint8_t>& out, std::uint64_t count) {
  if (count < 0xFFFF) {
    WriteLe(out, static_cast<std::uint16_t>(count));
    return;
  }
  WriteLe(out, std::uint16_t{0xFFFF});
  if (count < 0xFFFFFFFFu) {
    WriteLe(out, static_cast<std::uint32_t>(count));
    return;
  }
  WriteLe(out, std::uint32_t{0xFFFFFFFFu});
  WriteLe(out, count);
}

// ---- Wide-string arrays and text

bool ReadWideString(PayloadReader& in, std::u16string* out) {
  std::uint64_t length = 0;
  bool unicode = false;
  if (!ReadStringPrefix(in, &length, &unicode)) return false;
  const std::size_t unit = unicode ? 2 : 1;
  if (length > in.Remaining() / unit) {
    in.Take(in.Remaining() + 1);
    return false;
  }
  const std::size_t n = static_cast<std::size_t>(length);
  const std::uint8_t* p = in.Take(n * unit);
  if (!p && n) return false;
  if (unicode) {
    out->assign(n, u'\0');
    if (n) std::memcpy(out->data(), p, n * 2);
  } else {
    *out = platform::MultiByteToUtf16(std::string_view(reinterpret_cast<const char*>(p), n));
  }
  return true;
}

bool ReadWideStringArray(PayloadReader& in, std::vector<std::u16string>* out) {
  out->clear();
  std::uint64_t count = 0;
  if (!ReadCount(in, &count)) return false;
  // Every string takes at least its one-byte prefix: a count beyond the bytes
  // left cannot be right, and is refused before anything is reserved.
  if (count > in.Remaining()) {
    in.Take(in.Remaining() + 1);
    return false;
  }
  out->reserve(static_cast<std::size_t>(count));
  std::u16string s;
  for (std::uint64_t i = 0; i < count && ReadWideString(in, &s); ++i) out->push_back(std::move(s));
  if (in.Failed()) {
    out->clear();
    return false;
  }
  return true;
}

void WriteWideStringArray(std::vector<std::uint8_t>& out, const std::vector<std::u16string>& strings) {
  WriteCount(out, strings.size());
  for (const std::u16string& s : strings) {
    const std::uint64_t n = s.size();
    WriteLe(out, std::uint8_t{0xFF});
    WriteLe(out, std::uint16_t{0xFFFE});
    if (n < 0xFF) {
      WriteLe(out, static_cast<std::uint8_t>(n));
    } else {
      WriteLe(out, std::uint8_t{0xFF});
      if (n < 0xFFFE) {
        WriteLe(out, static_cast<std::uint16_t>(n));
      } else {
        WriteLe(out, std::uint16_t{0xFFFF});
        if (n < 0xFFFFFFFFu) {
          WriteLe(out, static_cast<std::uint32_t>(n));
        } else {
          WriteLe(out, std::uint32_t{0xFFFFFFFFu});
          WriteLe(out, n);
        }
      }
    }
    for (char16_t c : s) WriteLe(out, static_cast<std::uint16_t>(c));
  }
}

std::u16string ReadText(const std::uint8_t* data, std::size_t size) {
  std::u16string text;
  if (!data) return text;
  const std::size_t units = size / 2;
  std::size_t n = 0;
  while (n < units && (data[2 * n] | data[2 * n + 1]) != 0) ++n;
  text.resize(n);
  if (n) std::memcpy(text.data(), data, n * 2);
  return text;
}

// ---- Locating a payload

Payload OpenPayload(const CBaseData& record, PayloadKeys keys) {
  const bool history = keys == PayloadKeys::kHistory;
  const char16_t* dataKey = history ? series::kKeyHistoryData : series::kKeyGreeksData;
  const char16_t* lengthKey = history ? series::kKeyHistoryDataLen : series::kKeyGreeksDataLen;

  Variant value;
  record.GetValue(contracts::store::kKindHash, Variant(dataKey), value.Receive());
  const LONGLONG length = value.vt == VT_BSTR ? record.GetI8ByKey(lengthKey, 0) : 0;
  return OpenPayload(std::move(value), length);
}

Payload OpenPayload(Variant value, std::int64_t length) {
  Payload payload;
  if (value.vt == VT_BSTR) {
    if (length < 1 || static_cast<std::uint64_t>(length) > std::numeric_limits<std::size_t>::max()) return payload;
    platform::SharedSection section = platform::SharedSection::Open(value.ToU16String(), kSectionAllAccess);
    if (!section) return payload;
    // A length beyond the section maps nothing.
    platform::SectionView view = section.MapView(static_cast<std::size_t>(length));
    if (!view || view.Size() < static_cast<std::size_t>(length)) return payload;
    payload.data_ = view.Data();
    payload.size_ = static_cast<std::size_t>(length);
    payload.fromSection_ = true;
    payload.section_ = std::move(section);
    payload.view_ = std::move(view);
    return payload;
  }

  if (value.vt == (VT_ARRAY | VT_UI1)) {
    SAFEARRAY* psa = value.parray;
    if (!psa || SafeArrayGetDim(psa) != 1 || SafeArrayGetElemsize(psa) != 1 || !psa->pvData) return payload;
    LONG lower = 0, upper = -1;
    if (FAILED(SafeArrayGetLBound(psa, 1, &lower)) || FAILED(SafeArrayGetUBound(psa, 1, &upper))) return payload;
    const std::int64_t length = static_cast<std::int64_t>(upper) - lower + 1;
    if (length < 1) return payload;
    // The value is the record's own copy: the bytes stay put while it is held.
    payload.data_ = static_cast<const std::uint8_t*>(psa->pvData);
    payload.size_ = static_cast<std::size_t>(length);
    payload.array_ = std::move(value);
    return payload;
  }
  return payload;
}

}  // namespace qx::data
