// The automation runtime's data functions: BSTR, VARIANT, SAFEARRAY, GUID
// text and task memory, under their conventional names. Implemented in
// oleauto.cpp, guid.cpp and safearray.cpp. All functions are thread-safe for
// distinct arguments and never crash on null or malformed input: they answer
// a failure status instead.
#pragma once

#include <string>
#include <string_view>

#include "com/types.h"

// ---- BSTR: length-prefixed (byte count, 32-bit), NUL-terminated UTF-16 ----
// A null BSTR is the empty string everywhere.
BSTR SysAllocString(const OLECHAR* psz);
BSTR SysAllocStringLen(const OLECHAR* pch, UINT cch);  // pch may be null: zero-filled
BSTR SysAllocStringByteLen(const char* psz, UINT len);
int SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
int SysReAllocStringLen(BSTR* pbstr, const OLECHAR* psz, UINT len);
void SysFreeString(BSTR bstr);
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);
// The text of a BSTR, embedded NULs kept; a null BSTR gives the empty text.
// The view is valid while the BSTR lives.
inline std::u16string_view BstrView(BSTR bstr) noexcept { return {bstr ? bstr : u"", SysStringLen(bstr)}; }
inline std::u16string BstrText(BSTR bstr) { return std::u16string(BstrView(bstr)); }

// ---- VARIANT --------------------------------------------------------------
void VariantInit(VARIANT* pvarg);
HRESULT VariantClear(VARIANT* pvarg);
// Deep copy: strings duplicated, arrays copied element by element, interfaces
// AddRef'ed. The destination is cleared first.
HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc);
// As VariantCopy, but a VT_BYREF source is dereferenced.
HRESULT VariantCopyInd(VARIANT* pvarDest, const VARIANT* pvargSrc);

// wFlags for VariantChangeType(Ex)
constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
constexpr USHORT VARIANT_ALPHABOOL = 0x02;

// Converts to vt. Supported targets: VT_BSTR, VT_I2, VT_I4, VT_I8, VT_UI1,
// VT_R4, VT_R8, VT_BOOL; sources: every scalar type, VT_BSTR (decimal text,
// leading/trailing blanks allowed), VT_EMPTY (zero / empty string), VT_BYREF
// of those. Out-of-range values give DISP_E_OVERFLOW, unconvertible ones
// DISP_E_TYPEMISMATCH; on failure the destination is left unchanged.
// pvargDest may equal pvarSrc.
// Also accepted as targets: VT_I1, VT_UI2, VT_UI4, VT_UI8, VT_INT, VT_UINT,
// VT_CY, VT_DATE, VT_EMPTY, and VT_DISPATCH / VT_UNKNOWN from an interface
// (QueryInterface). Reals round half to even; text with a fraction or an
// exponent converts to integers the same way. An object source converts
// through its DISPID_VALUE property unless VARIANT_NOVALUEPROP is given. Text
// is C-locale whatever lcid says; dates read and write "YYYY-MM-DD HH:MM:SS".
HRESULT VariantChangeType(VARIANT* pvargDest, const VARIANT* pvarSrc, USHORT wFlags, VARTYPE vt);
HRESULT VariantChangeTypeEx(VARIANT* pvargDest, const VARIANT* pvarSrc, LCID lcid, USHORT wFlags, VARTYPE vt);

// ---- SAFEARRAY ------------------------------------------------------------
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
HRESULT SafeArrayDestroy(SAFEARRAY* psa);
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);
HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
UINT SafeArrayGetDim(SAFEARRAY* psa);
UINT SafeArrayGetElemsize(SAFEARRAY* psa);
HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
HRESULT SafeArrayLock(SAFEARRAY* psa);
HRESULT SafeArrayUnlock(SAFEARRAY* psa);
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData);
// rgIndices is in dimension order: rgIndices[0] indexes dimension 1 (the
// first bound given to SafeArrayCreate), which varies fastest in memory.
// Get copies out (BSTR duplicated, VARIANT deep-copied, interface AddRef'ed);
// Put copies in, freeing what the element held.
// Get treats its out slot as uninitialised; Put takes a BSTR or interface
// element as the value itself and any other element through a pointer.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);

// ---- GUID text: the braced form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX} -----
// Returns the number of characters written including the terminator (39), or
// 0 when cchMax is too small.
int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// Accepts exactly the braced form (hex digits in either case); anything else
// answers CO_E_CLASSSTRING (E_INVALIDARG for null arguments).
HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);
HRESULT IIDFromString(LPCOLESTR lpsz, IID* lpiid);

// ---- Task memory ----------------------------------------------------------
void* CoTaskMemAlloc(std::size_t cb);
void* CoTaskMemRealloc(void* pv, std::size_t cb);
void CoTaskMemFree(void* pv);
