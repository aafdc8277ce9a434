// The bridge class of QXAsyncBridgeAPI64.so: one instance is one client
// connection of the process-wide simulated host (sim/host). Calls of its
// dispatch interface are answered on the calling thread; its events
// (SystemCommand, SetTopic) are raised on the instance's own event thread.
// These functions back the module's exports; any thread may call them.
#pragma once

#include <string>

#include "com/types.h"

namespace sim::bridge {

// Class object of CLSID_AsyncBridgeAPI; other classes -> CLASS_E_CLASSNOTAVAILABLE.
HRESULT GetBridgeClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
// S_OK when no instance, event thread or server lock of this module is alive.
HRESULT BridgeCanUnloadNow();
// Class entries of the bridge naming modulePath ("Free" threading model).
HRESULT RegisterBridgeServer(const std::u16string& modulePath);
HRESULT UnregisterBridgeServer();
// Points the host's default log folder at "<installation>/Logs" when
// modulePath lies in the installation's Components folder (once per process).
void UseInstallationLogFolder(const std::u16string& modulePath);

}  // namespace sim::bridge
