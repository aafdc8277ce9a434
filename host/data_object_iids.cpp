/*
 * Picks the automation interface to request from a data object, in two look-ups that keep no
 * state. DataObjectInterfaceFor turns a symbol type and a data type into a DataObjectInterface
 * value, and DataObjectInterfaceId turns that value into the address of an interface identifier. A
 * new kind of object therefore needs an enumerator, a case in the second function and at least one
 * number pair in the first.
 */
#include "host/data_object_iids.h"

#include "contracts/database.h"
#include "include/qxquote/general_data.h"
#include "include/qxquote/option_greeks.h"
#include "include/qxquote/price_by_volume.h"
#include "include/qxquote/quote_data.h"
#include "include/qxquote/technical_analysis.h"
#include "include/qxquote/time_and_sales.h"

// The result points to a shared constant, so the caller must not free it. With no default label in
// the switch, a compiler can warn about an enumerator that has no case.
const IID* DataObjectInterfaceId(DataObjectInterface kind) noexcept {
  switch (kind) {
    case DataObjectInterface::kStock:
      return &qxquote::IID_qdStock;
    case DataObjectInterface::kFuture:
      return &qxquote::IID_qdFuture;
    case DataObjectInterface::kOption:
      return &qxquote::IID_qdOption;
    case DataObjectInterface::kGeneralData:
      return &qxquote::IID_IqdGeneralData;
    case DataObjectInterface::kTimeAndSales:
      return &qxquote::IID_qdTimeAndSales;
    case DataObjectInterface::kPriceByVolume:
      return &qxquote::IID_qdPriceByVolume;
    case DataObjectInterface::kTechanicalAnalysis:
      return &qxquote::IID_qdTechanicalAnalysis;
    case DataObjectInterface::kOptionGreeks:
      return &qxquote::IID_qdOptionGreeks;
    case DataObjectInterface::kUsedefQuote:
      return &qxquote::IID_qdUsedefQuote;
    case DataObjectInterface::kRecordItem:
      return &qx::contracts::db::IID_IRecordItem;
    case DataObjectInterface::kRecordSet:
      return &qx::contracts::db::IID_IRecordSet;
  }
  // Reached just for a value outside the enumeration, since each enumerator returns above.
  return nullptr;
}

// A false result leaves *kind as it was, so test the result before reading it. symbolType matters
// for data types 1 and 100 and is ignored for the others: data type 3 gives kPriceByVolume
// whatever the symbol type is.
bool DataObjectInterfaceFor(LONG symbolType, LONG dataType, DataObjectInterface* kind) noexcept {
  if (!kind) return false;
  switch (dataType) {
    case 1:
      switch (symbolType) {
        case 1:
          *kind = DataObjectInterface::kStock;
          return true;
        case 2:
          *kind = DataObjectInterface::kFuture;
          return true;
        case 3:
          *kind = DataObjectInterface::kOption;
          return true;
        case 8:
          *kind = DataObjectInterface::kGeneralData;
          return true;
        // Symbol type 4 with data type 1, for example, has no interface.
        default:
          return false;
      }
    case 2:
    case 10:
    case 12:
    case 20:
    case 22:
    case 32:
    case 700:
    case 710:
    case 720:
    case 730:
      *kind = DataObjectInterface::kTimeAndSales;
      return true;
    case 3:
      *kind = DataObjectInterface::kPriceByVolume;
      return true;
    case 4:
    case 5:
    case 8:
    case 9:
    case 14:
    case 19:
      *kind = DataObjectInterface::kTechanicalAnalysis;
      return true;
    case 6:
      *kind = DataObjectInterface::kOptionGreeks;
      return true;
    case 7:
      *kind = DataObjectInterface::kUsedefQuote;
      return true;
    case 500:
    case 510:
    case 520:
    case 600:
    case 610:
    case 620:
    case 800:
    case 810:
    case 820:
    case 830:
    case 900:
    case 1000:
    case 1100:
    case 1200:
      *kind = DataObjectInterface::kGeneralData;
      return true;
    // Any non-zero symbolType selects a single item, and 0 selects the whole set.
    case 100:
      *kind = symbolType != 0 ? DataObjectInterface::kRecordItem : DataObjectInterface::kRecordSet;
      return true;
    default:
      return false;
  }
}
