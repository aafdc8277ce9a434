// SAFEARRAY functions of the automation runtime.
//
// Layout: the descriptor is allocated with a 16-byte prefix whose last four
// bytes hold the element VARTYPE (FADF_HAVEVARTYPE is always set); element
// storage is a separate zero-filled block. As on the home platform the
// descriptor keeps the bounds in reverse order (rgsabound[0] is the last
// dimension). Index arrays are in dimension order: rgIndices[0] is the index
// of dimension 1 (the first bound given to SafeArrayCreate), and dimension 1
// varies fastest in memory. The lock count is atomic, so several threads may
// lock and read one array at the same time.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "com/oleauto.h"
#include "com/value_size_internal.h"

namespace {

// A multiple of 16 keeps the descriptor as well aligned as the block calloc returned, although
// only four bytes of the prefix are used. SafeArrayCreate adds this distance and SafeArrayDestroy
// subtracts it again, so the two must change together.
constexpr std::size_t kPrefix = 16;
// Ceiling for the count in cLocks: the lock that would take it past 65535 fails with E_UNEXPECTED.
constexpr ULONG kMaxLocks = 0xFFFF;

// A result of 0 marks a type that cannot be an element; SafeArrayCreate refuses it.
ULONG ElementSize(VARTYPE vt) { return static_cast<ULONG>(qx::com::detail::ValueSize(vt)); }

// The type flags repeat for BSTR, VARIANT and interface elements what the prefix slot already
// says, so that code reading only fFeatures can tell which elements own something. Plain types
// such as VT_I4 get FADF_HAVEVARTYPE alone.
USHORT FeaturesFor(VARTYPE vt) {
  USHORT f = FADF_HAVEVARTYPE;
  if (vt == VT_BSTR) f |= FADF_BSTR;
  if (vt == VT_VARIANT) f |= FADF_VARIANT;
  if (vt == VT_UNKNOWN) f |= FADF_UNKNOWN;
  if (vt == VT_DISPATCH) f |= FADF_DISPATCH;
  return f;
}

// Valid only for a descriptor that has the prefix in front of it, which is why TypeOf tests
// FADF_HAVEVARTYPE before reading here.
std::uint32_t* VtSlot(SAFEARRAY* psa) {
  return reinterpret_cast<std::uint32_t*>(reinterpret_cast<char*>(psa) - sizeof(std::uint32_t));
}

// Counts from the start of rgsabound because the struct already declares one bound. With 8-byte
// pointers that offset is 24, so two dimensions need 24 + 2 * 8 = 40 bytes.
std::size_t DescriptorSize(UINT cDims) { return offsetof(SAFEARRAY, rgsabound) + cDims * sizeof(SAFEARRAYBOUND); }

// Without the prefix the type is inferred from the ownership flags. VT_EMPTY then means that the
// element type is unknown, which SafeArrayGetVartype reports as E_INVALIDARG.
VARTYPE TypeOf(SAFEARRAY* psa) {
  if (psa->fFeatures & FADF_HAVEVARTYPE) return static_cast<VARTYPE>(*VtSlot(psa));
  if (psa->fFeatures & FADF_BSTR) return VT_BSTR;
  if (psa->fFeatures & FADF_VARIANT) return VT_VARIANT;
  if (psa->fFeatures & FADF_DISPATCH) return VT_DISPATCH;
  if (psa->fFeatures & FADF_UNKNOWN) return VT_UNKNOWN;
  return VT_EMPTY;
}

// Number of elements; false when the product overflows.
bool ElementCount(const SAFEARRAY* psa, std::size_t* count) {
  std::size_t n = 1;
  for (USHORT d = 0; d < psa->cDims; ++d) {
    const std::size_t c = psa->rgsabound[d].cElements;
    // Dividing first detects the overflow before the multiplication can wrap; the zero test
    // protects the division.
    if (c != 0 && n > std::numeric_limits<std::size_t>::max() / c) return false;
    n *= c;
  }
  *count = n;
  return true;
}

// Drops what each element owns, then zeroes the storage so that no stale pointer remains. Zeroed
// elements are null pointers or VT_EMPTY variants, so a partly filled array can be released with
// its full count.
void ReleaseElements(void* data, std::size_t count, VARTYPE vt, ULONG size) {
  if (!data) return;
  switch (vt) {
    case VT_BSTR:
      for (std::size_t i = 0; i < count; ++i) SysFreeString(static_cast<BSTR*>(data)[i]);
      break;
    case VT_VARIANT:
      for (std::size_t i = 0; i < count; ++i) VariantClear(&static_cast<VARIANT*>(data)[i]);
      break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      for (std::size_t i = 0; i < count; ++i)
        if (IUnknown* p = static_cast<IUnknown**>(data)[i]) p->Release();
      break;
    default:
      break;
  }
  std::memset(data, 0, count * size);
}

// Works on the byte length, so embedded NULs and an odd trailing byte survive. Null stays null,
// hence callers treat a null result as out of memory only when the source was not null.
BSTR CopyBstr(BSTR b) {
  return b ? SysAllocStringByteLen(reinterpret_cast<const char*>(b), SysStringByteLen(b)) : nullptr;
}

// Copies into zero-filled storage; on failure what was copied stays in dst
// for the caller to release.
HRESULT CopyElements(const void* src, void* dst, std::size_t count, VARTYPE vt, ULONG size) {
  switch (vt) {
    case VT_BSTR:
      for (std::size_t i = 0; i < count; ++i) {
        const BSTR s = static_cast<const BSTR*>(src)[i];
        BSTR& d = static_cast<BSTR*>(dst)[i];
        d = CopyBstr(s);
        if (s && !d) return E_OUTOFMEMORY;
      }
      return S_OK;
    case VT_VARIANT:
      for (std::size_t i = 0; i < count; ++i) {
        const HRESULT hr = VariantCopy(&static_cast<VARIANT*>(dst)[i], &static_cast<const VARIANT*>(src)[i]);
        if (FAILED(hr)) return hr;
      }
      return S_OK;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      for (std::size_t i = 0; i < count; ++i) {
        IUnknown* p = static_cast<IUnknown* const*>(src)[i];
        // The pointer is shared, not cloned: source and copy each hold their own reference to the
        // same object.
        static_cast<IUnknown**>(dst)[i] = p;
        if (p) p->AddRef();
      }
      return S_OK;
    default:
      if (count) std::memcpy(dst, src, count * size);
      return S_OK;
  }
}

// Offset in elements of the cell named by rgIndices (dimension order).
HRESULT CellIndex(SAFEARRAY* psa, const LONG* rgIndices, std::size_t* cell) {
  std::size_t index = 0, stride = 1;
  for (USHORT k = 0; k < psa->cDims; ++k) {
    // Walks the reversed bounds from the back, so that k follows the dimension order of rgIndices.
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - k];
    // The 64-bit difference cannot overflow, even for a very low index against a high lower bound.
    // An empty dimension fails the range test for any index.
    const std::int64_t rel = static_cast<std::int64_t>(rgIndices[k]) - b.lLbound;
    if (rel < 0 || rel >= static_cast<std::int64_t>(b.cElements)) return DISP_E_BADINDEX;
    index += static_cast<std::size_t>(rel) * stride;
    stride *= b.cElements;
  }
  *cell = index;
  return S_OK;
}

// Shared address calculation of the element functions. It takes no lock itself, and out is written
// only on success.
HRESULT ElementPtr(SAFEARRAY* psa, LONG* rgIndices, char** out) {
  if (!psa || !rgIndices || !out || psa->cDims == 0) return E_INVALIDARG;
  std::size_t cell = 0;
  const HRESULT hr = CellIndex(psa, rgIndices, &cell);
  if (FAILED(hr)) return hr;
  if (!psa->pvData) return E_UNEXPECTED;
  *out = static_cast<char*>(psa->pvData) + cell * psa->cbElements;
  return S_OK;
}

// Unlocks on scope exit.
class ScopedLock {
 public:
  explicit ScopedLock(SAFEARRAY* psa) : psa_(psa), hr_(SafeArrayLock(psa)) {}
  ~ScopedLock() {
    // A refused lock added nothing to the count, so unlocking here would take away another
    // holder's lock.
    if (SUCCEEDED(hr_)) SafeArrayUnlock(psa_);
  }
  // A copy would unlock a second time for a single lock.
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;
  HRESULT status() const { return hr_; }

 private:
  SAFEARRAY* psa_;
  HRESULT hr_;
};

}  // namespace

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
  const ULONG size = ElementSize(vt);
  // cDims is stored in a USHORT, so a larger number of dimensions would be truncated.
  if (!rgsabound || cDims == 0 || cDims > 0xFFFF || size == 0) return nullptr;
  std::size_t count = 1;
  for (UINT i = 0; i < cDims; ++i) {
    const std::int64_t lb = rgsabound[i].lLbound;
    const std::int64_t last = lb + static_cast<std::int64_t>(rgsabound[i].cElements) - 1;
    // The last index of each dimension must fit a LONG, which lets SafeArrayGetUBound narrow its
    // result. A lower bound of 2147483647 allows one element but not two. An empty dimension ends
    // at its lower bound minus one, so it cannot start at the smallest LONG.
    if (last > std::numeric_limits<LONG>::max() || last < std::numeric_limits<LONG>::min()) return nullptr;
    const std::size_t c = rgsabound[i].cElements;
    // Dividing by size as well bounds the byte total, not just the number of elements.
    if (c != 0 && count > std::numeric_limits<std::size_t>::max() / size / c) return nullptr;
    count *= c;
  }
  char* block = static_cast<char*>(std::calloc(1, kPrefix + DescriptorSize(cDims)));
  if (!block) return nullptr;
  auto* psa = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
  // An empty array still gets room for one element, because calloc with a zero count may return
  // null, which would look like a failed allocation.
  psa->pvData = std::calloc(count ? count : 1, size);
  if (!psa->pvData) {
    std::free(block);
    return nullptr;
  }
  psa->cDims = static_cast<USHORT>(cDims);
  psa->fFeatures = FeaturesFor(vt);
  psa->cbElements = size;
  psa->cLocks = 0;
  *VtSlot(psa) = vt;
  // The reversal that CellIndex, SafeArrayCopy and the bound getters undo.
  for (UINT i = 0; i < cDims; ++i) psa->rgsabound[cDims - 1 - i] = rgsabound[i];
  return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  // The initialiser is positional: the element count comes before the lower bound.
  SAFEARRAYBOUND bound = {cElements, lLbound};
  return SafeArrayCreate(vt, 1, &bound);
}

// Refuses while any lock is held and then leaves the array untouched. Elements go first, since
// releasing them needs both the storage and the descriptor.
HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  if (std::atomic_ref<ULONG>(psa->cLocks).load() != 0) return DISP_E_ARRAYISLOCKED;
  std::size_t count = 0;
  if (ElementCount(psa, &count)) ReleaseElements(psa->pvData, count, TypeOf(psa), psa->cbElements);
  std::free(psa->pvData);
  // The pointer to free is the start of the prefix, not the descriptor.
  std::free(reinterpret_cast<char*>(psa) - kPrefix);
  return S_OK;
}

// A null source succeeds with a null copy. The copy is built with SafeArrayCreate, so it has a
// type prefix and a lock count of zero even if the source lacks the one or is locked.
HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (!psa) return S_OK;
  const VARTYPE vt = TypeOf(psa);
  // The new storage is sized from the type while CopyElements uses cbElements of the source; a
  // mismatch would make plain copies run past one of the blocks.
  if (ElementSize(vt) != psa->cbElements || psa->cDims == 0) return E_INVALIDARG;
  SAFEARRAYBOUND bounds[0xFF];
  SAFEARRAYBOUND* b = bounds;
  SAFEARRAYBOUND* heap = nullptr;
  // Up to 255 dimensions use the stack buffer. heap then stays null, which makes the later free a
  // no-op.
  if (psa->cDims > 0xFF) {
    heap = static_cast<SAFEARRAYBOUND*>(std::malloc(psa->cDims * sizeof(SAFEARRAYBOUND)));
    if (!heap) return E_OUTOFMEMORY;
    b = heap;
  }
  // Back to dimension order, because SafeArrayCreate reverses the bounds itself.
  for (USHORT i = 0; i < psa->cDims; ++i) b[i] = psa->rgsabound[psa->cDims - 1 - i];
  SAFEARRAY* copy = SafeArrayCreate(vt, psa->cDims, b);
  std::free(heap);
  if (!copy) return E_OUTOFMEMORY;
  std::size_t count = 0;
  ElementCount(psa, &count);
  const HRESULT hr = CopyElements(psa->pvData, copy->pvData, count, vt, psa->cbElements);
  if (FAILED(hr)) {
    // Releases the elements copied so far; the rest are still zero, and nobody has locked the new
    // array.
    SafeArrayDestroy(copy);
    return hr;
  }
  *ppsaOut = copy;
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!psa || !pvt) return E_INVALIDARG;
  const VARTYPE vt = TypeOf(psa);
  if (vt == VT_EMPTY) return E_INVALIDARG;
  *pvt = vt;
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!psa || !plLbound) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[psa->cDims - nDim].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!psa || !plUbound) return E_INVALIDARG;
  if (nDim == 0 || nDim > psa->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - nDim];
  *plUbound = static_cast<LONG>(static_cast<std::int64_t>(b.lLbound) + b.cElements - 1);
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  std::atomic_ref<ULONG> locks(psa->cLocks);
  ULONG n = locks.load();
  // A failed exchange reloads n, so the limit is tested again against the current count before the
  // next try.
  do {
    if (n >= kMaxLocks) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(n, n + 1));
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  std::atomic_ref<ULONG> locks(psa->cLocks);
  ULONG n = locks.load();
  do {
    // An unlock without a matching lock is an error; it would otherwise wrap the count and leave
    // the array locked.
    if (n == 0) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(n, n - 1));
  return S_OK;
}

// Each success must be paired with SafeArrayUnaccessData, or the array can no longer be destroyed.
// A failure leaves *ppvData untouched.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!psa || !ppvData) return E_INVALIDARG;
  const HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  *ppvData = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

// Gives the address of the element slot inside the array, so for a BSTR array the result is a
// BSTR*. No lock is taken on the caller's behalf.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* psa, LONG* rgIndices, void** ppvData) {
  if (!ppvData) return E_INVALIDARG;
  char* p = nullptr;
  const HRESULT hr = ElementPtr(psa, rgIndices, &p);
  if (FAILED(hr)) return hr;
  *ppvData = p;
  return S_OK;
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!pv) return E_INVALIDARG;
  char* p = nullptr;
  HRESULT hr = ElementPtr(psa, rgIndices, &p);
  if (FAILED(hr)) return hr;
  ScopedLock lock(psa);
  if (FAILED(lock.status())) return lock.status();
  switch (TypeOf(psa)) {
    case VT_BSTR: {
      const BSTR s = *reinterpret_cast<BSTR*>(p);
      BSTR copy = CopyBstr(s);
      if (s && !copy) return E_OUTOFMEMORY;
      *static_cast<BSTR*>(pv) = copy;
      return S_OK;
    }
    case VT_VARIANT: {
      // The out slot is treated as uninitialised.
      auto* out = static_cast<VARIANT*>(pv);
      // Needed because VariantCopy clears its destination first, and clearing random bytes could
      // free a pointer that was never owned.
      VariantInit(out);
      return VariantCopy(out, reinterpret_cast<VARIANT*>(p));
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* u = *reinterpret_cast<IUnknown**>(p);
      if (u) u->AddRef();
      *static_cast<IUnknown**>(pv) = u;
      return S_OK;
    }
    default:
      // The caller must provide at least cbElements bytes.
      std::memcpy(pv, p, psa->cbElements);
      return S_OK;
  }
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  char* p = nullptr;
  HRESULT hr = ElementPtr(psa, rgIndices, &p);
  if (FAILED(hr)) return hr;
  const VARTYPE vt = TypeOf(psa);
  // BSTR and interface elements take the value itself (null allowed); the
  // others a pointer to it.
  if (!pv && vt != VT_BSTR && vt != VT_UNKNOWN && vt != VT_DISPATCH) return E_INVALIDARG;
  ScopedLock lock(psa);
  if (FAILED(lock.status())) return lock.status();
  switch (vt) {
    case VT_BSTR: {
      const auto s = static_cast<BSTR>(pv);
      // Copied before the old string is freed, so a failed allocation leaves the element as it
      // was, and storing an element's own string into itself works.
      BSTR copy = CopyBstr(s);
      if (s && !copy) return E_OUTOFMEMORY;
      BSTR& slot = *reinterpret_cast<BSTR*>(p);
      SysFreeString(slot);
      slot = copy;
      return S_OK;
    }
    case VT_VARIANT:
      return VariantCopy(reinterpret_cast<VARIANT*>(p), static_cast<const VARIANT*>(pv));
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      auto* u = static_cast<IUnknown*>(pv);
      // The new reference is taken before the old one is dropped; if both are the same object, its
      // count cannot reach zero in between.
      if (u) u->AddRef();
      IUnknown*& slot = *reinterpret_cast<IUnknown**>(p);
      IUnknown* old = slot;
      slot = u;
      // Released last, when the slot already holds its new value, because Release may run the
      // object's own code.
      if (old) old->Release();
      return S_OK;
    }
    default:
      std::memcpy(p, pv, psa->cbElements);
      return S_OK;
  }
}
