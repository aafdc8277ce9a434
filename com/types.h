// Base vocabulary of the automation runtime: scalar types, status codes, GUIDs,
// the core interfaces and the binary layout of BSTR, VARIANT, SAFEARRAY and
// DISPPARAMS. Subsystem code is written against these names only, so that it
// compiles unchanged against the home platform's own runtime.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Scalar types ---------------------------------------------------------
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using INT = std::int32_t;
using UINT = std::uint32_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using FLOAT = float;
using DOUBLE = double;
using BOOL = std::int32_t;
using CHAR = char;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using DWORD_PTR = std::uintptr_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using LCID = DWORD;
using DISPID = LONG;
using MEMBERID = DISPID;
using VARTYPE = USHORT;
using VARIANT_BOOL = SHORT;
using DATE = double;
using OLECHAR = char16_t;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;
using LPVOID = void*;

#ifndef TRUE
// The guards let a definition from an earlier header stand.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
// All 16 bits are set, so bitwise NOT turns it into VARIANT_FALSE. It differs from TRUE, which is
// 1: test a VARIANT_BOOL against VARIANT_FALSE rather than comparing it with TRUE.
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

#define STDMETHODCALLTYPE
// C linkage keeps the exported name unmangled, so it can be looked up by its plain name.
#define STDAPI extern "C" HRESULT
// The method name goes in the first parentheses and the parameters follow in a second pair:
// STDMETHOD(Reset)() = 0 becomes virtual HRESULT Reset() = 0.
#define STDMETHOD(name) virtual HRESULT STDMETHODCALLTYPE name
// For methods that return something other than HRESULT, such as AddRef and Release with their
// ULONG.
#define STDMETHOD_(type, name) virtual type STDMETHODCALLTYPE name

// ---- Status codes ---------------------------------------------------------
constexpr HRESULT MakeHResult(std::uint32_t v) { return static_cast<HRESULT>(v); }

constexpr HRESULT S_OK = 0;
// A success code despite its name: SUCCEEDED(S_FALSE) is true, so a caller who cares must compare
// with S_OK.
constexpr HRESULT S_FALSE = 1;
// Failure codes have the top bit set and are therefore negative as HRESULT; 0x80004001 becomes
// -2147467263, which is what FAILED tests.
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004u);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
// Codes starting with 0x8007 wrap a Win32 error number in the low 16 bits, here 5; E_INVALIDARG
// carries 0x57, which is 87.
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005u);
constexpr HRESULT E_HANDLE = MakeHResult(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154u);
constexpr HRESULT CO_E_CLASSSTRING = MakeHResult(0x800401F3u);
constexpr HRESULT CO_E_DLLNOTFOUND = MakeHResult(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = MakeHResult(0x800401F9u);
constexpr HRESULT CONNECT_E_NOCONNECTION = MakeHResult(0x80040200u);
constexpr HRESULT CONNECT_E_ADVISELIMIT = MakeHResult(0x80040201u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeHResult(0x80040202u);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHResult(0x80020001u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHResult(0x80020003u);
constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHResult(0x80020004u);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHResult(0x80020006u);
constexpr HRESULT DISP_E_NONAMEDARGS = MakeHResult(0x80020007u);
constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008u);
constexpr HRESULT DISP_E_EXCEPTION = MakeHResult(0x80020009u);
constexpr HRESULT DISP_E_OVERFLOW = MakeHResult(0x8002000Au);
// The SAFEARRAY functions use this both for an index outside its bounds and for a dimension number
// that does not exist.
constexpr HRESULT DISP_E_BADINDEX = MakeHResult(0x8002000Bu);
// SafeArrayDestroy answers this while the lock count is not zero.
constexpr HRESULT DISP_E_ARRAYISLOCKED = MakeHResult(0x8002000Du);
constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHResult(0x8002000Eu);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = MakeHResult(0x8002000Fu);

// Tests the sign only, so every non-negative code counts as success, not just S_OK.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// ---- GUIDs ----------------------------------------------------------------
struct GUID {
  // The first three fields are integers in native byte order while Data4 is a plain byte sequence,
  // so the memory image of a GUID does not read like its text form on a little-endian machine.
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using CLSID = GUID;
using REFGUID = const GUID&;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

// Compares field by field rather than with memcmp, which keeps it usable in constant expressions.
constexpr bool IsEqualGUID(REFGUID a, REFGUID b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
constexpr bool IsEqualIID(REFIID a, REFIID b) { return IsEqualGUID(a, b); }
constexpr bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return IsEqualGUID(a, b); }
// IID and CLSID are aliases of GUID, so this one operator serves them too. The aliases also mean
// that the compiler does not notice an IID passed where a CLSID is expected.
constexpr bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }

constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr IID IID_NULL = GUID_NULL;
constexpr CLSID CLSID_NULL = GUID_NULL;

// Differs from GUID_NULL only in the first and last bytes of Data4, so a comparison of Data1 to
// Data3 alone would confuse the two.
constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IGlobalInterfaceTable = {0x00000146, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The four connection point IDs differ only in the last digit of Data1, 4 to 7, which makes them
// easy to mix up.
constexpr IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
constexpr IID IID_IEnumConnectionPoints = {
    0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
constexpr IID IID_IConnectionPoint = {0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
constexpr IID IID_IEnumConnections = {0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// ---- Interfaces (conventional slot order, no destructors) -----------------
struct ITypeInfo;  // type information is not provided on this platform

// The three methods fill vtable slots 0 to 2 of every interface below. Inserting, reordering or
// adding a virtual destructor would shift the slots and break callers compiled separately. Objects
// end through Release, not delete, and a pointer obtained from QueryInterface carries a reference
// the caller must release.
struct IUnknown {
  STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) = 0;
  STDMETHOD_(ULONG, AddRef)() = 0;
  STDMETHOD_(ULONG, Release)() = 0;
};

struct VARIANT;
using VARIANTARG = VARIANT;
struct DISPPARAMS;
struct EXCEPINFO;

// Its four methods follow those of IUnknown, which puts Invoke in slot 6 counting from 0.
struct IDispatch : IUnknown {
  STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) = 0;
  STDMETHOD(GetTypeInfo)(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  // rgszNames and rgDispId are parallel arrays of cNames entries: the first name is the member,
  // the others are names of its arguments.
  STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid, DISPID* rgDispId) = 0;
  // wFlags takes the DISPATCH_ bits below. When the result is DISP_E_EXCEPTION, the details are in
  // pExcepInfo; puArgErr is an index into the reversed rgvarg.
  STDMETHOD(Invoke)
  (DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags, DISPPARAMS* pDispParams, VARIANT* pVarResult,
   EXCEPINFO* pExcepInfo, UINT* puArgErr) = 0;
};

struct IClassFactory : IUnknown {
  // A non-null pUnkOuter asks for aggregation; a class that does not support it answers
  // CLASS_E_NOAGGREGATION.
  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  STDMETHOD(LockServer)(BOOL fLock) = 0;
};

struct IConnectionPoint;
struct IConnectionPointContainer;

// One entry of a connection enumeration. By COM convention pUnk arrives with a reference that the
// receiver releases, and dwCookie is the value Unadvise takes.
struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};

struct IEnumConnections : IUnknown {
  // By the enumerator convention, S_FALSE means that fewer than cConnections entries were
  // delivered, so the loop must use *pcFetched and not treat any success as a full batch.
  STDMETHOD(Next)(ULONG cConnections, CONNECTDATA* rgcd, ULONG* pcFetched) = 0;
  STDMETHOD(Skip)(ULONG cConnections) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumConnections** ppEnum) = 0;
};

struct IEnumConnectionPoints : IUnknown {
  STDMETHOD(Next)(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
  STDMETHOD(Skip)(ULONG cConnections) = 0;
  STDMETHOD(Reset)() = 0;
  STDMETHOD(Clone)(IEnumConnectionPoints** ppEnum) = 0;
};

struct IConnectionPoint : IUnknown {
  STDMETHOD(GetConnectionInterface)(IID* pIID) = 0;
  STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** ppCPC) = 0;
  // The cookie written here is the only handle for ending the connection, so the caller has to
  // keep it for Unadvise.
  STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
  STDMETHOD(Unadvise)(DWORD dwCookie) = 0;
  STDMETHOD(EnumConnections)(IEnumConnections** ppEnum) = 0;
};

struct IConnectionPointContainer : IUnknown {
  STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** ppEnum) = 0;
  STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** ppCP) = 0;
};

// Lends interface pointers across apartments: one thread registers a pointer and passes on the
// cookie, another exchanges the cookie for a pointer usable in its own apartment. Each
// registration lasts until it is revoked.
struct IGlobalInterfaceTable : IUnknown {
  STDMETHOD(RegisterInterfaceInGlobal)(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) = 0;
  STDMETHOD(RevokeInterfaceFromGlobal)(DWORD dwCookie) = 0;
  STDMETHOD(GetInterfaceFromGlobal)(DWORD dwCookie, REFIID riid, void** ppv) = 0;
};

// ---- VARIANT and SAFEARRAY ------------------------------------------------
enum VARENUM : VARTYPE {
  // Being zero makes zero-filled memory a valid empty VARIANT, which the SAFEARRAY code relies on
  // for fresh element storage.
  VT_EMPTY = 0,
  VT_NULL = 1,
  VT_I2 = 2,
  VT_I4 = 3,
  VT_R4 = 4,
  VT_R8 = 5,
  VT_CY = 6,
  VT_DATE = 7,
  VT_BSTR = 8,
  VT_DISPATCH = 9,
  VT_ERROR = 10,
  VT_BOOL = 11,
  VT_VARIANT = 12,
  VT_UNKNOWN = 13,
  VT_DECIMAL = 14,
  VT_I1 = 16,
  VT_UI1 = 17,
  VT_UI2 = 18,
  VT_UI4 = 19,
  VT_I8 = 20,
  VT_UI8 = 21,
  VT_INT = 22,
  VT_UINT = 23,
  VT_VOID = 24,
  VT_HRESULT = 25,
  // VT_ARRAY and VT_BYREF are modifier bits added to a base type. A reference to a VT_I4 is
  // 0x4003, and masking it with VT_TYPEMASK gives back 3.
  VT_ARRAY = 0x2000,
  VT_BYREF = 0x4000,
  VT_TYPEMASK = 0x0FFF,
};

// The count comes before the lower bound, which matters for brace initialisation.
struct SAFEARRAYBOUND {
  ULONG cElements;
  LONG lLbound;
};

struct SAFEARRAY {
  USHORT cDims;
  // Combination of the FADF_ flags; they decide whether elements are released and copied as owned
  // values or as plain bytes.
  USHORT fFeatures;
  ULONG cbElements;
  // Changed through std::atomic_ref by the lock functions; a plain write elsewhere would race with
  // them.
  ULONG cLocks;
  void* pvData;
  // Declared with one entry, but the allocation holds cDims of them, last dimension first.
  // sizeof(SAFEARRAY) is therefore too small for more than one dimension, and copying the struct
  // by value loses bounds.
  SAFEARRAYBOUND rgsabound[1];
};

// fFeatures flags
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_DISPATCH = 0x0400;
constexpr USHORT FADF_VARIANT = 0x0800;
// Says that the element type is stored in the four bytes before the descriptor; setting it on a
// descriptor without that prefix would make the type lookup read foreign memory.
constexpr USHORT FADF_HAVEVARTYPE = 0x0080;

// Fixed-point currency, scaled by 10000: 1.5 is stored as 15000.
struct CY {
  LONGLONG int64;
};

struct VARIANT {
  // Selects the valid member of the union. Setting vt without the matching member makes
  // VariantClear interpret leftover bits, possibly as a pointer to free.
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONGLONG llVal;
    ULONGLONG ullVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    BYTE bVal;
    CHAR cVal;
    SHORT iVal;
    USHORT uiVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    // Used with VT_ERROR. An omitted optional argument is conventionally passed this way, with
    // DISP_E_PARAMNOTFOUND as the value.
    SCODE scode;
    CY cyVal;
    // Days since 30 December 1899 with the time of day as the fraction, so 1.5 is noon on 31
    // December 1899.
    DATE date;
    BSTR bstrVal;
    IUnknown* punkVal;
    IDispatch* pdispVal;
    SAFEARRAY* parray;
    // From here on the pointer members serve VT_BYREF variants: they refer to storage owned by
    // someone else, which clearing the VARIANT does not free.
    BYTE* pbVal;
    SHORT* piVal;
    LONG* plVal;
    LONGLONG* pllVal;
    FLOAT* pfltVal;
    DOUBLE* pdblVal;
    VARIANT_BOOL* pboolVal;
    BSTR* pbstrVal;
    IUnknown** ppunkVal;
    IDispatch** ppdispVal;
    SAFEARRAY** pparray;
    VARIANT* pvarVal;
    void* byref;
    // Two pointers wide, which makes it the largest member and fixes the size of the union.
    struct {
      void* pvRecord;
      void* pRecInfo;
    } brecVal;
  };
};
// 8 bytes of header plus a 16-byte union; this holds only with 8-byte pointers, so a 32-bit build
// stops here.
static_assert(sizeof(VARIANT) == 24, "VARIANT layout");

// ---- Dispatch -------------------------------------------------------------
constexpr WORD DISPATCH_METHOD = 0x1;
// These are bits: a caller that cannot tell a method call from a property read may pass
// DISPATCH_METHOD | DISPATCH_PROPERTYGET, which is 3.
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;

constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
// A property write passes the new value as a named argument with this ID, so cNamedArgs is 1 and
// rgdispidNamedArgs points to -3.
constexpr DISPID DISPID_PROPERTYPUT = -3;

// For a call f(a, b, c), rgvarg[0] is c and rgvarg[2] is a. Named arguments come first, with
// rgdispidNamedArgs[i] naming rgvarg[i], and cArgs counts them as well.
struct DISPPARAMS {
  VARIANTARG* rgvarg;  // arguments in reverse order
  DISPID* rgdispidNamedArgs;
  UINT cArgs;
  UINT cNamedArgs;
};

// Filled by Invoke for DISP_E_EXCEPTION. The caller owns the three strings afterwards and frees
// them. By convention either wCode or scode carries the error, and the other is 0.
struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  // When not null, the caller runs this first to have the remaining fields filled in, and reads
  // them only afterwards.
  HRESULT(STDMETHODCALLTYPE* pfnDeferredFillIn)(EXCEPINFO*);
  SCODE scode;
};

constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;

// Class context flags for object creation.
constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;
// Leaves out the handler bit: 5, where CLSCTX_ALL is 7.
constexpr DWORD CLSCTX_SERVER = CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER;

// Apartment initialisation flags.
constexpr DWORD COINIT_MULTITHREADED = 0x0;
// Test this bit to tell the models apart; COINIT_MULTITHREADED is 0, so masking with it gives 0
// for any flags.
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

// Signature of a module's class-object export.
using PFN_DllGetClassObject = HRESULT (*)(REFCLSID rclsid, REFIID riid, void** ppv);
using PFN_DllCanUnloadNow = HRESULT (*)();
