// What the module and the quote store component (QX_DataBase64.so) agree on:
// the store record's dual interface IBaseData and its event dispinterface
// _IBaseDataEvents, the record class, its ProgIDs and module file name, the
// GetValue kinds and SetValue keys, the item categories, the no-value marker
// and the "Status" codes of series records. Declarations only; any thread.
//
// IBaseData (every method answers S_OK on success):
//   1 BeginUpdate(LONG* plHandle)                      opens an update
//   3 SetValue(LONG lIndex, LONG lKey, VARIANT vValue, VARIANT vValue2)
//   4 EndUpdate(LONG lHandle)                           closes it, one OnUpdate
//   5 GetValue(LONG lKind, VARIANT vArg, VARIANT* pvRet)
//   6 SetParameter(LONG lValue)
// _IBaseDataEvents, raised on store threads:
//   1 OnUpdate(LONG lValue, BSTR strText)   update handle (kNoUpdate outside an update), modified items
//   2 OnReplace(LONG lValue)
// What each kind reads and each key writes: sim/store/engine.h.
#pragma once

#include <cstdint>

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

namespace qx::contracts::store {

// Class of the store record object.
inline constexpr CLSID CLSID_BaseData = ::qx::com::GuidFromText("{B88EEACF-FBDF-41CE-8B24-74AE9E8EE796}");
inline constexpr char16_t kBaseDataProgId[] = u"QX_Data.BaseData.1";
inline constexpr char16_t kBaseDataVersionIndependentProgId[] = u"QX_Data.BaseData";
// File name of the component module in the installation's Components folder.
inline constexpr char16_t kStoreModuleName[] = u"QX_DataBase64.so";

// The store's "no value" marker: a value read that finds no 64-bit integer,
// and a value write that removes the item.
inline constexpr std::int64_t kNoValue = INT64_MIN;

// Item categories (kind 11 / 12 masks).
enum Category : std::uint32_t {
  kCatValue = 1,
  kCatString = 2,
  kCatHash = 4,
  kCatCookie = 8,
  kCatHashCookie = 16,
  kCatData = 32,
  kCatHashData = 64,
  kCatAll = 127,
  kCatTypedHashNames = 1024,  // kind 11: the hash names tagged with their value type ("I:", "T:", ...)
};

// GetValue kinds and SetValue keys.
enum Kind : std::int32_t {
  kKindValue = 1,
  kKindString = 2,
  kKindHash = 3,
  kKindCookie = 4,
  kKindHashCookie = 5,
  kKindData = 6,
  kKindHashData = 7,
  kKindList = 11,
  kKindSnapshot = 12,
  kKindTopic = 20,
  kKindDataId = 21,
  kKeyStart = 23,
};

// Kind 2 with this index answers the number of string fields.
inline constexpr std::int32_t kStringFieldCountIndex = -1;
// Handle of a write outside an update, and of its notification.
inline constexpr std::int32_t kNoUpdate = 0;
// The handle of the start command, SetValue(kStartHandle, kKeyStart, empty, false).
inline constexpr std::int32_t kStartHandle = -1;

// The keyed field that tells how far a series record is at the host, and
// the codes the data objects act on.
inline constexpr char16_t kStatusKey[] = u"Status";
enum SeriesStatus : std::int32_t {
  kStatusFull = 2,          // the full payload is present
  kStatusIncremental = 3,   // incremental rows are present in the record's value fields
  kStatusReset = 4,         // the series was reset: clear all data
  kStatusAcknowledged = 5,  // the subscription is acknowledged, without data
};

}  // namespace qx::contracts::store
