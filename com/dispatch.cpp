// Out-of-line parts of the dispatch tables: name lookup and the slow
// conversion paths of Invoke.
#include "com/dispatch.h"

#include <cstring>

#include "platform/text.h"

namespace qx::com {
namespace {

using platform::AsciiLower;

// Compares a declared (ASCII) name [begin, end) with a caller's name.
bool SameName(const char* begin, const char* end, const OLECHAR* name) {
  if (!name) return false;
  for (const char* p = begin; p != end; ++p, ++name) {
    if (*name == 0) return false;
    if (AsciiLower(static_cast<char16_t>(static_cast<unsigned char>(*p))) != AsciiLower(*name)) return false;
  }
  return *name == 0;
}

bool SameName(const char* declared, const OLECHAR* name) {
  return SameName(declared, declared + std::strlen(declared), name);
}

bool IsIdent(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Position of the parameter called `name` in a declared list such as
// "(LONG a, BSTR* pRet)": the last identifier of each comma-separated part.
bool FindParam(const char* params, const OLECHAR* name, DISPID* position) {
  if (!params) return false;
  const char* p = params;
  while (*p && *p != '(') ++p;
  if (*p == '(') ++p;
  DISPID index = 0;
  while (*p && *p != ')') {
    const char* partEnd = p;
    while (*partEnd && *partEnd != ',' && *partEnd != ')') ++partEnd;
    const char* nameEnd = partEnd;
    while (nameEnd > p && !IsIdent(nameEnd[-1])) --nameEnd;
    const char* nameBegin = nameEnd;
    while (nameBegin > p && IsIdent(nameBegin[-1])) --nameBegin;
    if (nameBegin != nameEnd && SameName(nameBegin, nameEnd, name)) {
      *position = index;
      return true;
    }
    p = partEnd;
    if (*p == ',') ++p;
    ++index;
  }
  return false;
}

}  // namespace

HRESULT LookupDispIds(const MemberEntry* members, std::size_t count, REFIID riid, LPOLESTR* names, UINT cNames,
                      DISPID* ids) noexcept {
  if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
  if (cNames == 0) return S_OK;
  if (!names || !ids) return E_POINTER;
  for (UINT i = 0; i < cNames; ++i) ids[i] = DISPID_UNKNOWN;

  const MemberEntry* member = nullptr;
  for (std::size_t i = 0; i < count && !member; ++i)
    if (SameName(members[i].name, names[0])) member = &members[i];
  if (!member) return DISP_E_UNKNOWNNAME;
  ids[0] = member->dispid;

  HRESULT hr = S_OK;
  for (UINT k = 1; k < cNames; ++k) {
    bool found = false;
    // Getter, setter and method of one DISPID may each name their parameters.
    for (std::size_t i = 0; i < count && !found; ++i)
      if (members[i].dispid == member->dispid) found = FindParam(members[i].params, names[k], &ids[k]);
    if (!found) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

namespace detail {

HRESULT CoerceArg(const VARIANT& src, VARTYPE vt, VARIANT* out) noexcept {
  VariantInit(out);
  const VARIANT* s = &src;
  if (s->vt == (VT_BYREF | VT_VARIANT)) {
    if (!s->pvarVal) return DISP_E_TYPEMISMATCH;
    s = s->pvarVal;
  }
  HRESULT hr = VariantChangeType(out, s, 0, vt);
  if (FAILED(hr)) {
    VariantInit(out);
    return hr == DISP_E_OVERFLOW ? hr : DISP_E_TYPEMISMATCH;
  }
  return S_OK;
}

HRESULT MemberFailed(HRESULT hr, EXCEPINFO* excepInfo) noexcept {
  if (!excepInfo) return hr;
  std::memset(excepInfo, 0, sizeof(*excepInfo));
  excepInfo->scode = hr;
  return DISP_E_EXCEPTION;
}

}  // namespace detail
}  // namespace qx::com
