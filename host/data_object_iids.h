// The automation interfaces of the data objects that GetDispatchFromCookieX
// hands out, chosen by SymbolType and DataType, and their identifiers (those
// of the type library for the program's own data objects, those of the
// database component for record sets and items). Pure functions; any thread.
#pragma once

#include "com/types.h"

// The kinds of automation interface that GetDispatchFromCookieX asks the
// global interface table for.
enum class DataObjectInterface {
  kStock,
  kFuture,
  kOption,
  kGeneralData,
  kTimeAndSales,
  kPriceByVolume,
  kTechanicalAnalysis,
  kOptionGreeks,
  kUsedefQuote,
  kRecordItem,
  kRecordSet,
};

// The interface identifier of one kind, or null while it is not known (the
// data-object interfaces come with the type library).
const IID* DataObjectInterfaceId(DataObjectInterface kind) noexcept;

// The interface that GetDispatchFromCookieX asks for with this SymbolType
// and DataType; false for a combination that has none.
bool DataObjectInterfaceFor(LONG symbolType, LONG dataType, DataObjectInterface* kind) noexcept;
