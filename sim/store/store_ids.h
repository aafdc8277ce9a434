// Identifiers and interfaces of the quote store component (QX_DataBase64):
// the store record's dual interface IBaseData, its event dispinterface
// _IBaseDataEvents, the class identifier and the ProgID. Included by the
// component and by its clients; declarations only, no state.
//
// IBaseData (all methods answer S_OK on success; see sim/store/engine.h for
// the kinds and keys):
//   1 BeginUpdate(LONG* plHandle)                      opens an update
//   3 SetValue(LONG lIndex, LONG lKey, VARIANT vValue, VARIANT vValue2)
//   4 EndUpdate(LONG lHandle)                           closes it, one OnUpdate
//   5 GetValue(LONG lKind, VARIANT vArg, VARIANT* pvRet)
//   6 SetParameter(LONG lValue)
// _IBaseDataEvents, raised on store threads:
//   1 OnUpdate(LONG lValue, BSTR strText)   update handle (0 outside an update), modified items
//   2 OnReplace(LONG lValue)
#pragma once

#include "com/dispatch.h"
#include "com/types.h"

#define QX_IBaseData_MEMBERS(METHOD, PROPGET, PROPPUT)                           \
  METHOD(1, BeginUpdate, (LONG * plHandle))                                      \
  METHOD(3, SetValue, (LONG lIndex, LONG lKey, VARIANT vValue, VARIANT vValue2)) \
  METHOD(4, EndUpdate, (LONG lHandle))                                           \
  METHOD(5, GetValue, (LONG lKind, VARIANT vArg, VARIANT * pvRet))               \
  METHOD(6, SetParameter, (LONG lValue))
QX_DUAL_INTERFACE(IBaseData, "{BC6CEA09-7916-4109-9EA7-4FBCB549C630}", QX_IBaseData_MEMBERS)

#define QX__IBaseDataEvents_MEMBERS(METHOD, PROPGET, PROPPUT) \
  METHOD(1, OnUpdate, (LONG lValue, BSTR strText))            \
  METHOD(2, OnReplace, (LONG lValue))
QX_DISPINTERFACE(_IBaseDataEvents, "{0E18FFD4-AC6B-44A9-AAF3-318A94848C38}", QX__IBaseDataEvents_MEMBERS)

namespace sim::store {

// Class of the store record object.
inline constexpr CLSID CLSID_BaseData = ::qx::com::GuidFromText("{B88EEACF-FBDF-41CE-8B24-74AE9E8EE796}");
inline constexpr char16_t kBaseDataProgId[] = u"QX_Data.BaseData.1";
inline constexpr char16_t kBaseDataVersionIndependentProgId[] = u"QX_Data.BaseData";
// File name of the component module in the installation's Components folder.
inline constexpr char16_t kStoreModuleName[] = u"QX_DataBase64.so";

}  // namespace sim::store
