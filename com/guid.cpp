// GUID text functions: StringFromGUID2, CLSIDFromString, IIDFromString and
// the C++ conveniences of guid.h.
#include "com/guid.h"

#include "com/oleauto.h"

namespace {

void WriteHex(std::uint64_t v, int digits, OLECHAR* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<OLECHAR>(kDigits[v & 0xF]);
    v >>= 4;
  }
}

// Writes the 38 characters of the braced form (no terminator).
void FormatGuid(REFGUID g, OLECHAR* out) {
  out[0] = u'{';
  WriteHex(g.Data1, 8, out + 1);
  out[9] = u'-';
  WriteHex(g.Data2, 4, out + 10);
  out[14] = u'-';
  WriteHex(g.Data3, 4, out + 15);
  out[19] = u'-';
  WriteHex(g.Data4[0], 2, out + 20);
  WriteHex(g.Data4[1], 2, out + 22);
  out[24] = u'-';
  for (int i = 0; i < 6; ++i) WriteHex(g.Data4[2 + i], 2, out + 25 + 2 * i);
  out[37] = u'}';
}

HRESULT ParseTerminated(LPCOLESTR text, GUID* out) {
  if (!text || !out) return E_INVALIDARG;
  // Never read past the terminator, nor further than one character beyond
  // the braced form.
  std::size_t n = 0;
  while (n <= kGuidTextLength && text[n]) ++n;
  return ParseGuidText(std::u16string_view(text, n), out) ? S_OK : CO_E_CLASSSTRING;
}

}  // namespace

int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax) {
  constexpr int kNeeded = static_cast<int>(kGuidTextLength) + 1;
  if (!lpsz || cchMax < kNeeded) return 0;
  FormatGuid(rguid, lpsz);
  lpsz[kGuidTextLength] = 0;
  return kNeeded;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) { return ParseTerminated(lpsz, pclsid); }

HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid) { return ParseTerminated(lpsz, lpiid); }

std::u16string GuidToString(REFGUID guid) {
  std::u16string s(kGuidTextLength, u'\0');
  FormatGuid(guid, s.data());
  return s;
}

bool GuidFromString(std::u16string_view text, GUID* out) noexcept { return ParseGuidText(text, out); }
