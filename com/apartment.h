// Apartment initialisation. Every object here is free-threaded, so these calls
// only count: per thread, the first CoInitialize(Ex) answers S_OK and later
// ones S_FALSE; CoUninitialize takes one count back and is ignored on a thread
// with none left. Nothing is marshalled. Each call affects only the calling
// thread; any thread may call them.
#pragma once

#include "com/types.h"

// pvReserved must be null (E_INVALIDARG otherwise); any COINIT_* mode is accepted.
HRESULT CoInitializeEx(void* pvReserved, DWORD dwCoInit);
HRESULT CoInitialize(void* pvReserved);
void CoUninitialize();

namespace qx::com {

// Number of initialisations of the calling thread not yet uninitialised.
ULONG ApartmentInitCount();

// Initialises the calling thread for the multithreaded apartment for the life
// of the object (worker thread bodies). Not copyable; use on one thread.
class ApartmentScope {
 public:
  explicit ApartmentScope(DWORD coInit = COINIT_MULTITHREADED) noexcept : hr_(CoInitializeEx(nullptr, coInit)) {}
  ~ApartmentScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ApartmentScope(const ApartmentScope&) = delete;
  ApartmentScope& operator=(const ApartmentScope&) = delete;
  HRESULT Result() const noexcept { return hr_; }

 private:
  HRESULT hr_;
};

}  // namespace qx::com
