// Fuzzes IDispatch on every class of the module: an unconnected QuoteAPI,
// DataParameters and the three snapshot quote objects (unbound, or bound to a
// record of this process's quote store). Each input is a short sequence of
// calls, each to one object with a DISPID (mostly one the class declares,
// else any value), any combination of dispatch flags, zero to six arguments
// of random types (scalars of every kind, strings, null and live interface
// pointers, arrays, by-reference values and nested variants), named
// arguments, and with or without a result, an exception record and an
// argument-error index; GetIDsOfNames and the type-information calls get
// names and indexes from the input too. Nothing may crash, leak, or read or
// write memory it does not own.
//
// Connect (DISPID 1 of QuoteAPI) is left out: the object stays unconnected,
// so no host is loaded. The QuoteAPI object lives for the whole run (its
// creation starts its worker threads); the other objects are new per input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "com/comptr.h"
#include "com/dispatch.h"
#include "com/dispatch_driver.h"
#include "com/git.h"
#include "com/object.h"
#include "com/oleauto.h"
#include "core/quote_api.h"
#include "data/data_parameters.h"
#include "data/quote_data.h"
#include "fuzz/fuzz_text.h"
#include "include/qxquote/quote_fields.h"
#include "platform/known_folders.h"
#include "sim/store/store_control.h"

namespace {

using qx::com::DispatchInfo;
using qx::com::MemberEntry;

// The members a class declares, for picking DISPIDs and names.
struct Members {
  const MemberEntry* entries;
  std::size_t count;
};

template <class I>
constexpr Members MembersOf() {
  return {DispatchInfo<I>::kMembers, DispatchInfo<I>::kCount};
}

enum Target { kQuoteApi, kDataParameters, kStock, kFuture, kOption, kTargets };

constexpr Members kMembers[kTargets] = {MembersOf<IQuoteAPI>(), MembersOf<pDataParameters>(), MembersOf<qdStock>(),
                                        MembersOf<qdFuture>(), MembersOf<qdOption>()};

constexpr DISPID kConnect = 1;     // IQuoteAPI::Connect
constexpr DISPID kDataCookie = 1;  // the snapshot interfaces' DataCookie

// What lives for the whole run: a private machine folder, the QuoteAPI
// object and two store records (one with values in many fields, one empty).
struct Process {
  ComPtr<IDispatch> quoteApi;
  sim::store::StoreRecord full{u"QX.S.TWSE.2330", u"FUZZ"};
  sim::store::StoreRecord empty{u"QX.F.CME.ES.202412", u"FUZZ"};

  Process() {
    for (std::int32_t i = 0; i < 400; i += 3) full->SetNumber(i, (std::int64_t{i} - 100) * 123456789);
    for (std::int32_t i = 0; i < 64; i += 2) full->SetString(i, u"TWSE");
    full->SetNumber(qxquote::kFieldLast, 5850000000000);
    if (FAILED(
            qx::com::CreateInstance<qx::core::CQuoteAPI>(nullptr, IID_IDispatch, quoteApi.ReleaseAndGetVoidAddress())))
      std::abort();
  }
};

Process& TheProcess() {
  static Process* p = [] {
    setenv(platform::kMachineDirVariable, qxfuzz::TempFolder("qx_invoke_fuzz").c_str(), 1);
    return new Process;  // kept for the whole run
  }();
  return *p;
}

// One call's arguments and everything they own, freed after the call.
class Arguments {
 public:
  Arguments(FuzzedDataProvider& in, IDispatch* const* live, std::size_t liveCount)
      : in_(in), live_(live), liveCount_(liveCount) {}
  Arguments(const Arguments&) = delete;
  Arguments& operator=(const Arguments&) = delete;
  ~Arguments() {
    for (VARIANT& v : byrefVariants_) VariantClear(&v);
    for (BSTR b : byrefStrings_)
      if (b) SysFreeString(b);
    for (IDispatch* d : byrefDispatch_)
      if (d) d->Release();
    for (IUnknown* u : byrefUnknown_)
      if (u) u->Release();
    for (BSTR b : strings_) SysFreeString(b);
    for (SAFEARRAY* a : arrays_) SafeArrayDestroy(a);
  }

  void Build(std::size_t count) {
    // Storage that by-reference arguments point into must not move.
    byrefVariants_.reserve(count * 4);
    byrefStrings_.reserve(count);
    byrefDispatch_.reserve(count);
    byrefUnknown_.reserve(count);
    scalars_.reserve(count);
    args_.resize(count);
    for (VARIANT& v : args_) Fill(&v, 0);
  }

  VARIANT* Data() { return args_.empty() ? nullptr : args_.data(); }
  std::size_t Count() const { return args_.size(); }

 private:
  union Scalar {
    SHORT i;
    LONG l;
    LONGLONG ll;
    DOUBLE d;
    FLOAT f;
    BYTE b;
    VARIANT_BOOL boolean;
  };

  BSTR NewString() {
    const std::u16string text = qxfuzz::NextWide(in_, 96);
    BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!b) std::abort();
    strings_.push_back(b);
    return b;
  }

  IDispatch* LiveObject() {
    return liveCount_ ? live_[in_.ConsumeIntegralInRange<std::size_t>(0, liveCount_ - 1)] : nullptr;
  }

  SAFEARRAY* NewArray() {
    static constexpr VARTYPE kTypes[] = {VT_I4, VT_I2, VT_R8, VT_R4, VT_UI1, VT_BSTR, VT_VARIANT, VT_I8, VT_BOOL};
    const VARTYPE vt = in_.PickValueInArray(kTypes);
    const ULONG n = in_.ConsumeIntegralInRange<ULONG>(0, 6);
    const LONG lower = in_.ConsumeBool() ? 0 : in_.ConsumeIntegralInRange<LONG>(-3, 3);
    SAFEARRAY* a = SafeArrayCreateVector(vt, lower, n);
    if (!a) std::abort();
    for (ULONG i = 0; i < n; ++i) {
      LONG index = lower + static_cast<LONG>(i);
      if (vt == VT_BSTR) {
        const std::u16string text = qxfuzz::NextWide(in_, 32);
        BSTR b = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        SafeArrayPutElement(a, &index, b);  // copies the string
        SysFreeString(b);
      } else if (vt == VT_VARIANT) {
        VARIANT v;
        v.vt = VT_EMPTY;
        FillScalar(&v);
        SafeArrayPutElement(a, &index, &v);
      } else {
        LONGLONG raw = in_.ConsumeIntegral<LONGLONG>();
        SafeArrayPutElement(a, &index, &raw);  // reads the element's own size
      }
    }
    arrays_.push_back(a);
    return a;
  }

  // A by-value scalar of any plain kind, with payload from the input.
  void FillScalar(VARIANT* v) {
    static constexpr VARTYPE kTypes[] = {VT_EMPTY, VT_NULL,  VT_I2,   VT_I4,   VT_R4,   VT_R8,      VT_CY,
                                         VT_DATE,  VT_ERROR, VT_BOOL, VT_I1,   VT_UI1,  VT_UI2,     VT_UI4,
                                         VT_I8,    VT_UI8,   VT_INT,  VT_UINT, VT_VOID, VT_HRESULT, VT_DECIMAL};
    v->vt = in_.PickValueInArray(kTypes);
    v->llVal = in_.ConsumeIntegral<LONGLONG>();
    if (v->vt == VT_R8 || v->vt == VT_DATE) {
      v->dblVal = in_.ConsumeFloatingPoint<double>();
    } else if (v->vt == VT_R4) {
      v->llVal = 0;
      v->fltVal = in_.ConsumeFloatingPoint<float>();
    } else if (v->vt == VT_BOOL) {
      v->llVal = 0;
      v->boolVal =
          in_.ConsumeBool() ? VARIANT_TRUE : (in_.ConsumeBool() ? VARIANT_FALSE : in_.ConsumeIntegral<SHORT>());
    } else if (v->vt == VT_ERROR && in_.ConsumeBool()) {
      v->scode = DISP_E_PARAMNOTFOUND;  // an omitted optional argument
    }
  }

  // One argument; depth bounds nested by-reference variants.
  void Fill(VARIANT* v, int depth) {
    v->vt = VT_EMPTY;
    v->llVal = 0;
    switch (in_.ConsumeIntegralInRange(0, 13)) {
      case 0:
      case 1:
        FillScalar(v);
        break;
      case 2:
      case 3:
        v->vt = VT_BSTR;
        v->bstrVal = in_.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : NewString();
        break;
      case 4:
        v->vt = VT_DISPATCH;
        v->pdispVal = in_.ConsumeBool() ? nullptr : LiveObject();  // borrowed, as a caller lends it
        break;
      case 5:
        v->vt = VT_UNKNOWN;
        v->punkVal = in_.ConsumeBool() ? nullptr : LiveObject();
        break;
      case 6:
        v->vt =
            VT_ARRAY | in_.PickValueInArray({VT_I4, VT_I2, VT_R8, VT_R4, VT_UI1, VT_BSTR, VT_VARIANT, VT_I8, VT_BOOL});
        v->parray = in_.ConsumeIntegralInRange(0, 7) == 0 ? nullptr : NewArray();
        if (v->parray) {
          VARTYPE real = VT_EMPTY;
          SafeArrayGetVartype(v->parray, &real);
          if (in_.ConsumeBool()) v->vt = VT_ARRAY | real;  // mostly consistent, sometimes not
        }
        break;
      case 7:
      case 8: {  // a by-reference variant, possibly nested
        byrefVariants_.emplace_back();
        VARIANT* inner = &byrefVariants_.back();
        inner->vt = VT_EMPTY;
        if (depth < 2 && in_.ConsumeBool()) {
          FillOwned(inner, depth + 1);
        } else {
          FillScalar(inner);
        }
        v->vt = VT_BYREF | VT_VARIANT;
        v->pvarVal = in_.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : inner;
        break;
      }
      case 9: {  // a by-reference scalar: an out slot of the caller
        static constexpr VARTYPE kTypes[] = {VT_I4, VT_I8, VT_R8, VT_I2, VT_R4, VT_UI1, VT_BOOL, VT_DATE, VT_UI4};
        scalars_.emplace_back();
        Scalar* s = &scalars_.back();
        s->ll = in_.ConsumeIntegral<LONGLONG>();
        v->vt = VT_BYREF | in_.PickValueInArray(kTypes);
        v->byref = in_.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : s;
        break;
      }
      case 10:  // a by-reference string: an out slot, empty as an out parameter must be
        byrefStrings_.push_back(nullptr);
        v->vt = VT_BYREF | VT_BSTR;
        v->pbstrVal = &byrefStrings_.back();
        break;
      case 11:
        byrefDispatch_.push_back(nullptr);
        v->vt = VT_BYREF | VT_DISPATCH;
        v->ppdispVal = &byrefDispatch_.back();
        break;
      case 12:
        byrefUnknown_.push_back(nullptr);
        v->vt = VT_BYREF | VT_UNKNOWN;
        v->ppunkVal = &byrefUnknown_.back();
        break;
      default:
        v->vt = VT_EMPTY;
        break;
    }
  }

  // Contents of a by-reference variant, which the callee may clear or
  // replace: it owns copies of what it holds.
  void FillOwned(VARIANT* v, int depth) {
    VARIANT borrowed;
    Fill(&borrowed, depth);
    if (borrowed.vt == (VT_BYREF | VT_VARIANT) || (borrowed.vt & VT_BYREF)) {
      *v = borrowed;  // points into storage freed by this object
      return;
    }
    if (FAILED(VariantCopy(v, &borrowed))) v->vt = VT_EMPTY;
  }

  FuzzedDataProvider& in_;
  IDispatch* const* live_;
  std::size_t liveCount_;
  std::vector<VARIANT> args_;
  std::vector<VARIANT> byrefVariants_;
  std::vector<BSTR> byrefStrings_;
  std::vector<IDispatch*> byrefDispatch_;
  std::vector<IUnknown*> byrefUnknown_;
  std::vector<Scalar> scalars_;
  std::vector<BSTR> strings_;
  std::vector<SAFEARRAY*> arrays_;
};

void FreeExcepInfo(EXCEPINFO& e) {
  if (e.bstrSource) SysFreeString(e.bstrSource);
  if (e.bstrDescription) SysFreeString(e.bstrDescription);
  if (e.bstrHelpFile) SysFreeString(e.bstrHelpFile);
}

DISPID PickDispid(FuzzedDataProvider& in, Target target) {
  const Members& m = kMembers[target];
  DISPID id;
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
      id = in.ConsumeIntegral<DISPID>();
      break;
    case 1:
      id = in.PickValueInArray({DISPID_VALUE, DISPID_UNKNOWN, DISPID_PROPERTYPUT, DISPID{-4}, DISPID{1023},
                                DISPID{1024}, DISPID{0x7FFFFFFF}, DISPID{-2147483647 - 1}});
      break;
    default:
      id = m.entries[in.ConsumeIntegralInRange<std::size_t>(0, m.count - 1)].dispid;
  }
  return id;
}

void Call(FuzzedDataProvider& in, IDispatch* const* objects, Target target) {
  IDispatch* d = objects[target];
  DISPID id = PickDispid(in, target);
  if (target == kQuoteApi && id == kConnect) id = 2;  // Disconnect instead: stay unconnected

  switch (in.ConsumeIntegralInRange(0, 15)) {
    case 0: {  // names: declared ones in any case, and any text
      const Members& m = kMembers[target];
      const UINT n = in.ConsumeIntegralInRange<UINT>(0, 4);
      std::vector<BStr> names(n);
      std::vector<LPOLESTR> ptrs(n);
      for (UINT i = 0; i < n; ++i) {
        std::u16string text;
        if (in.ConsumeBool()) {
          for (const char* c = m.entries[in.ConsumeIntegralInRange<std::size_t>(0, m.count - 1)].name; *c; ++c)
            text.push_back(static_cast<char16_t>(in.ConsumeBool() ? *c : (*c ^ 0x20)));
        } else {
          text = qxfuzz::NextWide(in, 40);
        }
        names[i] = BStr(text);
        ptrs[i] = in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : names[i].Get();
      }
      std::vector<DISPID> ids(n ? n : 1);
      (void)d->GetIDsOfNames(IID_NULL, n ? ptrs.data() : nullptr, n, 0, ids.data());
      return;
    }
    case 1: {
      UINT count = 7;
      (void)d->GetTypeInfoCount(in.ConsumeBool() ? &count : nullptr);
      ITypeInfo* info = nullptr;
      (void)d->GetTypeInfo(in.ConsumeIntegral<UINT>(), 0, in.ConsumeBool() ? &info : nullptr);
      if (info) std::abort();  // no type information is offered
      return;
    }
    default:
      break;
  }

  static constexpr WORD kFlags[] = {DISPATCH_METHOD,
                                    DISPATCH_PROPERTYGET,
                                    DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                    DISPATCH_PROPERTYPUT,
                                    DISPATCH_PROPERTYPUTREF,
                                    DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF,
                                    0,
                                    0xFFFF};
  const WORD flags = in.PickValueInArray(kFlags);
  IDispatch* const live[] = {objects[kDataParameters], objects[kStock], objects[kFuture], objects[kOption],
                             objects[kQuoteApi]};
  Arguments args(in, live, sizeof live / sizeof live[0]);
  args.Build(in.ConsumeIntegralInRange<std::size_t>(0, 6));

  DISPID named[2] = {DISPID_PROPERTYPUT, in.ConsumeIntegral<DISPID>()};
  DISPPARAMS dp{};
  dp.rgvarg = args.Data();
  dp.cArgs = static_cast<UINT>(args.Count());
  switch (in.ConsumeIntegralInRange(0, 5)) {
    case 0:  // the put convention
      if (dp.cArgs) {
        dp.rgdispidNamedArgs = named;
        dp.cNamedArgs = 1;
      }
      break;
    case 1:  // another name, or two
      if (dp.cArgs) {
        dp.rgdispidNamedArgs = in.ConsumeBool() ? named + 1 : named;
        dp.cNamedArgs = dp.cArgs >= 2 && in.ConsumeBool() ? 2 : 1;
        if (dp.rgdispidNamedArgs == named + 1) dp.cNamedArgs = 1;
      }
      break;
    case 2:  // a count with no array
      dp.cNamedArgs = in.ConsumeIntegralInRange<UINT>(1, 3);
      break;
    default:
      if ((flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) && dp.cArgs) {
        dp.rgdispidNamedArgs = named;
        dp.cNamedArgs = 1;
      }
      break;
  }
  if (in.ConsumeIntegralInRange(0, 31) == 0) dp.rgvarg = nullptr;  // a count with no arguments

  VARIANT result;
  result.vt = VT_EMPTY;
  result.llVal = 0;
  EXCEPINFO excep{};
  UINT argErr = 0xFFFFFFFF;
  const bool wantResult = in.ConsumeIntegralInRange(0, 3) != 0;
  const bool wantExcep = in.ConsumeBool();
  const bool wantArgErr = in.ConsumeBool();
  const IID& iid = in.ConsumeIntegralInRange(0, 15) == 0 ? IID_IDispatch : IID_NULL;
  (void)d->Invoke(id, iid, 0, flags, in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : &dp,
                  wantResult ? &result : nullptr, wantExcep ? &excep : nullptr, wantArgErr ? &argErr : nullptr);
  if (wantArgErr && argErr != 0xFFFFFFFF && argErr >= dp.cArgs) std::abort();  // names no argument
  VariantClear(&result);
  FreeExcepInfo(excep);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Process& process = TheProcess();
  FuzzedDataProvider in(data, size);

  ComPtr<IDispatch> objects[kTargets];
  objects[kQuoteApi] = process.quoteApi;
  if (FAILED(qx::com::CreateInstance<qx::data::CDataParameters>(nullptr, IID_IDispatch,
                                                                objects[kDataParameters].ReleaseAndGetVoidAddress())) ||
      FAILED(qx::com::CreateInstance<qx::data::CQuoteDataStock>(nullptr, IID_IDispatch,
                                                                objects[kStock].ReleaseAndGetVoidAddress())) ||
      FAILED(qx::com::CreateInstance<qx::data::CQuoteDataFuture>(nullptr, IID_IDispatch,
                                                                 objects[kFuture].ReleaseAndGetVoidAddress())) ||
      FAILED(qx::com::CreateInstance<qx::data::CQuoteDataOption>(nullptr, IID_IDispatch,
                                                                 objects[kOption].ReleaseAndGetVoidAddress())))
    std::abort();
  IDispatch* raw[kTargets];
  for (int i = 0; i < kTargets; ++i) raw[i] = objects[i].Get();

  // Bind the snapshot objects to a record, or leave them unbound, as the
  // subscription engine does through DataCookie.
  const DWORD cookies[] = {0, process.full.Cookie(), process.empty.Cookie()};
  for (Target t : {kStock, kFuture, kOption}) {
    const DWORD cookie = cookies[in.ConsumeIntegralInRange<std::size_t>(0, 2)];
    if (cookie)
      (void)qx::com::InvokeDispatch(raw[t], kDataCookie, DISPATCH_PROPERTYPUT, nullptr, static_cast<LONG>(cookie));
  }

  for (int step = 0; step < 12 && in.remaining_bytes() > 0; ++step)
    Call(in, raw, static_cast<Target>(in.ConsumeIntegralInRange(0, kTargets - 1)));

  // An object's own registration, made when DataCookie is read, holds a
  // reference until it is revoked: revoke it so the object ends with the input.
  ComPtr<IGlobalInterfaceTable> git;
  if (FAILED(CoGetGlobalInterfaceTable(git.ReleaseAndGetAddressOf()))) std::abort();
  for (Target t : {kStock, kFuture, kOption}) {
    Variant own;
    if (SUCCEEDED(qx::com::InvokeDispatch(raw[t], kDataCookie, DISPATCH_PROPERTYGET, own.Receive())) &&
        own.vt == VT_I4 && own.lVal > 0)
      (void)git->RevokeInterfaceFromGlobal(static_cast<DWORD>(own.lVal));
  }
  return 0;
}
