/*
 * Turns marked text into a one-dimensional SAFEARRAY and copies any other variant as it is.
 * TextToVariant looks for a marker, BuildArray reads the type and count from the header and
 * allocates the array, and FillTyped, FillVariants or FillChars writes the elements from the text
 * after the first "|". The text has the form "API_I4ARRAY=8195,3|0,10|2,30": a header, then items
 * that carry their own index, except for character arrays, whose data is raw. Elements that no
 * item names keep the zero they were created with.
 */
#include "host/text_to_variant.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "com/oleauto.h"
#include "common/utf.h"
#include "host/decimal_text.h"

namespace {

using qx::host::ReadDouble;
using qx::host::ReadInt32;
using qx::host::ReadInt64;

enum class ArrayKind { kVariant, kChar, kI2, kI4, kR4, kR8, kBstr };

// Ties a text marker to the fill routine and to the element type of the array; elementVt also
// decides the final type, whatever the header says.
struct Marker {
  std::u16string_view text;
  ArrayKind kind;
  VARTYPE elementVt;
};

// In the order in which the markers are tested.
constexpr Marker kMarkers[] = {
    {u"API_VARIANTARRAY=", ArrayKind::kVariant, VT_VARIANT},
    {u"API_CHARARRAY=", ArrayKind::kChar, VT_UI1},
    {u"API_I2ARRAY=", ArrayKind::kI2, VT_I2},
    {u"API_I4ARRAY=", ArrayKind::kI4, VT_I4},
    {u"API_R4ARRAY=", ArrayKind::kR4, VT_R4},
    {u"API_R8ARRAY=", ArrayKind::kR8, VT_R8},
    {u"API_BSTRARRAY=", ArrayKind::kBstr, VT_BSTR},
};

// A 16-bit integer keeps the low 16 bits of the 32-bit reading, as storing
// the number into a 16-bit field would.
std::int16_t ReadInt16(std::u16string_view s) { return static_cast<std::int16_t>(ReadInt32(s)); }

// A double beyond float's range becomes an infinity explicitly, because converting it with a plain
// cast is undefined behaviour in C++.
float ReadFloat(std::u16string_view s) {
  const double d = ReadDouble(s);
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (d < std::numeric_limits<float>::lowest()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// Splits `s` at the first ","; `rest` is empty when there is none.
void SplitFirst(std::u16string_view s, std::u16string_view* head, std::u16string_view* rest) {
  // Only the first comma separates, so a value may contain commas: "2,a,b" gives "2" and "a,b".
  const std::size_t comma = s.find(u',');
  *head = s.substr(0, comma);
  *rest = comma == std::u16string_view::npos ? std::u16string_view() : s.substr(comma + 1);
}

// The items after the header, one at a time.
class ItemReader {
 public:
  explicit ItemReader(std::u16string_view text) {
    const std::size_t bar = text.find(u'|');
    rest_ = bar == std::u16string_view::npos ? std::u16string_view() : text.substr(bar + 1);
    done_ = bar == std::u16string_view::npos;
  }
  bool Next(std::u16string_view* item) {
    if (done_) return false;
    const std::size_t bar = rest_.find(u'|');
    *item = rest_.substr(0, bar);
    if (bar == std::u16string_view::npos)
      done_ = true;
    else
      rest_ = rest_.substr(bar + 1);
    return true;
  }

 private:
  std::u16string_view rest_;
  bool done_ = true;
};

// Index of an item, or -1 when it lies outside 0..n-1.
LONG ItemIndex(std::u16string_view text, LONG n) {
  // Read as 64 bits so that an index such as 4294967296 is rejected instead of wrapping to 0.
  const std::int64_t index = ReadInt64(text);
  return index >= 0 && index < n ? static_cast<LONG>(index) : -1;
}

BSTR AllocText(std::u16string_view s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

HRESULT FillTyped(ArrayKind kind, std::u16string_view text, LONG n, void* data) {
  ItemReader items(text);
  std::u16string_view item;
  while (items.Next(&item)) {
    std::u16string_view indexText, value;
    SplitFirst(item, &indexText, &value);
    const LONG i = ItemIndex(indexText, n);
    if (i < 0) continue;
    switch (kind) {
      case ArrayKind::kI2:
        static_cast<SHORT*>(data)[i] = ReadInt16(value);
        break;
      case ArrayKind::kI4:
        static_cast<LONG*>(data)[i] = ReadInt32(value);
        break;
      case ArrayKind::kR4:
        static_cast<FLOAT*>(data)[i] = ReadFloat(value);
        break;
      case ArrayKind::kR8:
        static_cast<DOUBLE*>(data)[i] = ReadDouble(value);
        break;
      case ArrayKind::kBstr: {
        BSTR b = AllocText(value);
        if (!b) return E_OUTOFMEMORY;
        BSTR& slot = static_cast<BSTR*>(data)[i];
        // When an index occurs twice the later item wins and the earlier string is freed here.
        // SysFreeString accepts the null of an unused slot.
        SysFreeString(slot);
        slot = b;
        break;
      }
      default:
        break;
    }
  }
  return S_OK;
}

// Items read "index,type,value": "1,8,a,b" puts the string "a,b" into element 1. A type without a
// case below is still set, with a zero payload.
HRESULT FillVariants(std::u16string_view text, LONG n, VARIANT* data) {
  ItemReader items(text);
  std::u16string_view item;
  while (items.Next(&item)) {
    std::u16string_view indexText, rest, vtText, value;
    SplitFirst(item, &indexText, &rest);
    SplitFirst(rest, &vtText, &value);
    const LONG i = ItemIndex(indexText, n);
    if (i < 0) continue;
    VARIANT& e = data[i];
    VariantClear(&e);
    std::memset(&e, 0, sizeof e);  // a type set without a value carries a zero payload
    const VARTYPE vt = static_cast<VARTYPE>(ReadInt32(vtText));
    switch (vt) {
      case VT_I2:
      case VT_BOOL:
        e.iVal = ReadInt16(value);
        break;
      case VT_I4:
        e.lVal = ReadInt32(value);
        break;
      case VT_R4:
        e.fltVal = ReadFloat(value);
        break;
      case VT_R8:
        e.dblVal = ReadDouble(value);
        break;
      case VT_BSTR:
        e.bstrVal = AllocText(value);
        // The element is still VT_EMPTY here, since vt is written last, so destroying the array
        // after this failure finds nothing half set.
        if (!e.bstrVal) return E_OUTOFMEMORY;
        break;
      default:
        break;
    }
    e.vt = vt;
  }
  return S_OK;
}

// Copies the UTF-8 bytes after the first bar, later bars included. With n = 5, "abcdefg" is cut to
// "abcde" and "abc" leaves two zero bytes.
void FillChars(std::u16string_view text, LONG n, BYTE* data) {
  std::string bytes;
  // Caught here because TextToVariant is noexcept and an escaping exception would end the process.
  try {
    bytes = qx::Utf16ToUtf8(text);
  } catch (const std::bad_alloc&) {
    return;
  }
  const std::size_t bar = bytes.find('|');
  if (bar == std::string::npos) return;
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(n), bytes.size() - bar - 1);
  std::memcpy(data, bytes.data() + bar + 1, count);
}

HRESULT BuildArray(const Marker& marker, std::u16string_view text, VARIANT* out) {
  // Header: the first item; after its first "=" the type and the count.
  const std::u16string_view header = text.substr(0, text.find(u'|'));
  const std::size_t eq = header.find(u'=');
  std::u16string_view numbers = eq == std::u16string_view::npos ? std::u16string_view() : header.substr(eq + 1);
  std::u16string_view vtText, countText;
  SplitFirst(numbers, &vtText, &countText);
  const VARTYPE arrayVt = static_cast<VARTYPE>(VT_ARRAY | marker.elementVt);
  VARTYPE vt = static_cast<VARTYPE>(ReadInt32(vtText));
  // The marker wins over a differing type in the header, so vt matches the elements really
  // allocated.
  if (vt != arrayVt) vt = arrayVt;
  std::int64_t n = ReadInt64(countText);
  // A count that is negative or too large gives an empty array, not an error.
  if (n < 0 || n > kTextToVariantMaxElements) n = 0;

  SAFEARRAY* psa = SafeArrayCreateVector(marker.elementVt, 0, static_cast<ULONG>(n));
  if (!psa) return E_OUTOFMEMORY;
  HRESULT hr = S_OK;
  if (n > 0) {
    void* data = nullptr;
    hr = SafeArrayAccessData(psa, &data);
    if (SUCCEEDED(hr)) {
      switch (marker.kind) {
        case ArrayKind::kVariant:
          hr = FillVariants(text, static_cast<LONG>(n), static_cast<VARIANT*>(data));
          break;
        case ArrayKind::kChar:
          FillChars(text, static_cast<LONG>(n), static_cast<BYTE*>(data));
          break;
        default:
          hr = FillTyped(marker.kind, text, static_cast<LONG>(n), data);
          break;
      }
      // Must come before SafeArrayDestroy, which refuses an array that is still locked.
      SafeArrayUnaccessData(psa);
    }
  }
  if (FAILED(hr)) {
    SafeArrayDestroy(psa);
    return hr;
  }
  out->vt = vt;
  out->parray = psa;
  return S_OK;
}

}  // namespace

HRESULT TextToVariant(const VARIANT& in, VARIANT* out) noexcept {
  if (!out) return E_POINTER;
  // in and out must be different variants, as this wipes *out before in is read.
  VariantInit(out);
  if (in.vt == VT_BSTR) {
    const std::u16string_view text = BstrView(in.bstrVal);
    // A marker counts anywhere in the text, and the first in table order wins, not the first in
    // the text.
    for (const Marker& m : kMarkers)
      if (text.find(m.text) != std::u16string_view::npos) return BuildArray(m, text, out);
  }
  const HRESULT hr = VariantCopy(out, &in);
  if (FAILED(hr)) VariantInit(out);
  return hr;
}
