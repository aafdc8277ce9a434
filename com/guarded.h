// Guarded: runs the body of an automation method so that no exception
// crosses the automation boundary. Any thread.
#pragma once

#include <new>

#include "com/types.h"

namespace qx::com {

// Answers body(); an allocation failure becomes E_OUTOFMEMORY, any other
// exception E_UNEXPECTED.
template <class F>
HRESULT Guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_UNEXPECTED;
  }
}

}  // namespace qx::com
