// Per-thread apartment counts (see apartment.h).
#include "com/apartment.h"

namespace {
thread_local ULONG t_initCount = 0;
}

HRESULT CoInitializeEx(void* pvReserved, DWORD /*dwCoInit*/) {
  if (pvReserved) return E_INVALIDARG;
  // Tests the count before the increment: the first call sees 0, the second sees 1. Both add one,
  // so each needs its own CoUninitialize.
  return t_initCount++ == 0 ? S_OK : S_FALSE;
}

HRESULT CoInitialize(void* pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  if (t_initCount > 0) --t_initCount;
}

namespace qx::com {
ULONG ApartmentInitCount() { return t_initCount; }
}  // namespace qx::com
