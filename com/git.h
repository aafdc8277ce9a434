// The process-wide global interface table: interface pointers registered under
// 32-bit cookies so that they can be handed between threads and components as
// plain numbers. One table per process (it lives in libqx_com.so, which every
// module links); it is never destroyed, so AddRef/Release on it only count.
// All functions and table methods are thread-safe and may be called on any
// thread. GetInterfaceFromGlobal hands out a new reference owned by the caller.
// A registered object's AddRef and QueryInterface run under the lock of its
// registration and must not call the table for that same cookie; its Release
// runs outside every lock and may use the table freely.
#pragma once

#include <cstddef>

#include "com/types.h"

constexpr CLSID CLSID_StdGlobalInterfaceTable = {0x00000323, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Answers the table with one reference (the caller releases it; releasing
// never destroys the table). Null ppTable -> E_POINTER.
HRESULT CoGetGlobalInterfaceTable(IGlobalInterfaceTable** ppTable);

namespace qx::com {

// The class object of CLSID_StdGlobalInterfaceTable (a static object: its
// reference count only counts). Used by CoGetClassObject.
HRESULT GetGlobalInterfaceTableClassObject(REFIID riid, void** ppv);

// Number of registrations currently held by the table (for leak checks).
std::size_t GlobalInterfaceTableLiveCount();

// Test hook, for tests only: the next registration in every slot, used or
// not yet used, takes the generation that follows `generation` (any value;
// the generations wrap). Lets a test reach the wrap of the cookie generations
// without millions of registrations. Live registrations keep their cookies.
void GlobalInterfaceTableTestHookSetGenerations(DWORD generation);

}  // namespace qx::com
