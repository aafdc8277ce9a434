// The object map of the type library (order, ProgIDs, default interfaces),
// uniqueness of every class, interface and library identifier, ProgID lookup,
// and the data-object interface table of GetDispatchFromCookieX.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "com/guid.h"
#include "contracts/database.h"
#include "host/data_object_iids.h"
#include "include/qxquote/qxquote.h"

namespace {

using qxquote::CoClassInfo;
using qxquote::kCoClasses;

// Copies each char16_t unit into a char, which keeps the text intact only while it is ASCII, as
// the names and ProgIDs listed here are. A null pointer becomes "(null)", so a missing string
// shows up as a readable mismatch.
std::string Narrow(const char16_t* s) {
  return s ? std::string(s, s + std::char_traits<char16_t>::length(s)) : "(null)";
}

// Row i is compared with kCoClasses[i], so the order is part of what is tested: swapping two
// entries fails even though the set of classes stays the same.
TEST(TypeLibClasses, ObjectMapInRegistrationOrder) {
  struct Row {
    int resource;
    const char* coclass;
    const char* progId;
    const char* description;
    const IID* defaultInterface;
  };
  const Row rows[] = {
      {106, "QuoteAPI", "Vanto.QuoteAPI.1", "QuoteAPI Class", &IidOf<IQuoteAPI>()},
      {109, "DataParameters", "Vanto.QuoteDataParameters.1", "DataParameters Class", &IidOf<pDataParameters>()},
      {112, "QuoteDataFuture", "Vanto.QuoteDataFuture.1", "QuoteDataFuture Class", &IidOf<qdFuture>()},
      {113, "QuoteDataStock", "Vanto.QuoteDataStock.1", "QuoteDataStock Class", &IidOf<qdStock>()},
      {114, "TimeAndSales", "Vanto.QuoteDataTimeAndSales.1", "TimeAndSales Class", &IidOf<qdTimeAndSales>()},
      {115, "TimeAndSalesItem", "Vanto.QuoteDataTimeAndSalesItem.1", "TimeAndSalesItem Class",
       &IidOf<qdiTimeAndSalesItem>()},
      {116, "QuoteDataOption", "Vanto.QuoteDataOption.1", "QuoteDataOption Class", &IidOf<qdOption>()},
      {117, "TechanicalAnalysis", "Vanto.QuoteDataTechanicalAnalysis.1", "TechanicalAnalysis Class",
       &IidOf<qdTechanicalAnalysis>()},
      {118, "TechanicalAnalysisItem", "Vanto.QuoteDataTechanicalAnalysisItem.1", "TechanicalAnalysisItem Class",
       &IidOf<qdiTechanicalAnalysisItem>()},
      {119, "PriceByVolume", "Vanto.QuoteDataPriceByVolume.1", "PriceByVolume Class", &IidOf<qdPriceByVolume>()},
      {120, "PriceByVolumeItem", "Vanto.QuoteDataPriceByVolumeItem.1", "PriceByVolumeItem Class",
       &IidOf<qdiPriceByVolumeItem>()},
      {121, "OptionGreeks", "Vanto.OptionGreeks.1", "OptionGreeks Class", &IidOf<qdOptionGreeks>()},
      {122, "UsedefQuote", "Vanto.UsedefQuote.1", "UsedefQuote Class", &IidOf<qdUsedefQuote>()},
      {123, "GeneralData", "Vanto.QuoteGeneralData.1", "GeneralData Class", &IidOf<IqdGeneralData>()},
  };
  // Has to be an ASSERT: the loop indexes kCoClasses by the length of rows, and a shorter table
  // would be read past its end.
  ASSERT_EQ(std::size(kCoClasses), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const CoClassInfo& c = kCoClasses[i];
    const Row& r = rows[i];
    SCOPED_TRACE(r.coclass);
    EXPECT_EQ(c.resourceId, r.resource);
    EXPECT_EQ(Narrow(c.name), r.coclass);
    EXPECT_EQ(Narrow(c.progId), r.progId);
    // Derives the unversioned ProgID by cutting two characters: "Vanto.QuoteAPI.1" (16) becomes
    // "Vanto.QuoteAPI" (14). This holds while each version in rows is a single digit; ".10" would
    // need three.
    std::string independent(r.progId);
    independent.resize(independent.size() - 2);  // without ".1"
    EXPECT_EQ(Narrow(c.versionIndependentProgId), independent);
    EXPECT_EQ(Narrow(c.description), r.description);
    EXPECT_TRUE(IsEqualIID(c.defaultInterface, *r.defaultInterface));
  }
  // Row carries no class identifier, so this ties the first entry to the public QuoteAPI constants
  // for both CLSID and ProgID.
  EXPECT_TRUE(IsEqualCLSID(kCoClasses[0].clsid, qxquote::CLSID_QuoteAPI));
  EXPECT_EQ(std::u16string(kCoClasses[0].progId), qxquote::kQuoteAPIProgId);
}

// Library, interface and class identifiers go into one list, so a CLSID that equals an IID is
// caught as well as two equal IIDs.
TEST(TypeLibClasses, AllIdentifiersAreDistinct) {
  std::vector<std::pair<std::string, GUID>> ids = {
      {"LIBID", qxquote::LIBID_QXQuoteAPILib},
      {"IUnknown", IID_IUnknown},
      {"IDispatch", IID_IDispatch},
      {"IQuoteAPI", IidOf<IQuoteAPI>()},
      {"_IQuoteAPIEvents", IidOf<_IQuoteAPIEvents>()},
      {"pDataParameters", IidOf<pDataParameters>()},
      {"qdStock", IidOf<qdStock>()},
      {"qdFuture", IidOf<qdFuture>()},
      {"qdOption", IidOf<qdOption>()},
      {"qdOptionGreeks", IidOf<qdOptionGreeks>()},
      {"IqdGeneralData", IidOf<IqdGeneralData>()},
      {"qdUsedefQuote", IidOf<qdUsedefQuote>()},
      {"qdTimeAndSales", IidOf<qdTimeAndSales>()},
      {"qdiTimeAndSalesItem", IidOf<qdiTimeAndSalesItem>()},
      {"qdTechanicalAnalysis", IidOf<qdTechanicalAnalysis>()},
      {"qdiTechanicalAnalysisItem", IidOf<qdiTechanicalAnalysisItem>()},
      {"qdPriceByVolume", IidOf<qdPriceByVolume>()},
      {"qdiPriceByVolumeItem", IidOf<qdiPriceByVolumeItem>()},
      {"IRecordSet", qx::contracts::db::IID_IRecordSet},
      {"IRecordItem", qx::contracts::db::IID_IRecordItem},
  };
  // Classes are taken from the table itself, so a new one joins the check without an edit here; a
  // new interface has to be added to the list above by hand.
  for (const CoClassInfo& c : kCoClasses) ids.emplace_back(Narrow(c.name), c.clsid);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The pair check needs two equal values to fail, so a single identifier left null would pass
    // it; this line catches that.
    EXPECT_FALSE(IsEqualGUID(ids[i].second, GUID_NULL)) << ids[i].first;
    // Starting at i + 1 compares each pair once and keeps an identifier from being compared with
    // itself.
    for (std::size_t j = i + 1; j < ids.size(); ++j)
      EXPECT_FALSE(IsEqualGUID(ids[i].second, ids[j].second)) << ids[i].first << " == " << ids[j].first;
  }
}

// A ProgID must match as a whole, with or without its version and in any letter case.
// "Vanto.QuoteAPI" and "Vanto.QuoteAPI.1" find the class, while the half-finished
// "Vanto.QuoteAPI." and the other version "Vanto.QuoteAPI.2" find none.
TEST(TypeLibClasses, FindCoClassByProgIdOrClsid) {
  struct Case {
    const char16_t* progId;
    const char* coclass;  // null: no class
  };
  const Case cases[] = {
      {u"Vanto.QuoteAPI.1", "QuoteAPI"},
      {u"Vanto.QuoteAPI", "QuoteAPI"},
      {u"vanto.quotegeneraldata.1", "GeneralData"},
      {u"Vanto.UsedefQuote.1", "UsedefQuote"},
      {u"Vanto.UseDefQuote.1", "UsedefQuote"},  // the subscription engine's spelling
      {qxquote::kUsedefQuoteProgIdAlias, "UsedefQuote"},
      {u"Vanto.QuoteDataTimeAndSalesItem", "TimeAndSalesItem"},
      {u"Vanto.QuoteAPI.2", nullptr},
      {u"Vanto.QuoteAPI.", nullptr},
      {u"Vanto.RecordSet.1", nullptr},
      {u"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.progId));
    const CoClassInfo* found = qxquote::FindCoClass(std::u16string_view(c.progId));
    // For an expected miss there is no entry to look into, so the checks below, which dereference
    // found, are skipped.
    if (!c.coclass) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Narrow(found->name), c.coclass);
  }
  // Compares addresses, so the lookup must answer the table entry itself rather than a copy. Two
  // classes with one CLSID would fail too, since the same identifier cannot answer both addresses.
  for (const CoClassInfo& c : kCoClasses) EXPECT_EQ(qxquote::FindCoClass(c.clsid), &c);
  // A library identifier has the same GUID type as a class identifier but names no class.
  EXPECT_EQ(qxquote::FindCoClass(qxquote::LIBID_QXQuoteAPILib), nullptr);
  // Evaluated while compiling, so the ProgID lookup and the table must stay usable in constant
  // expressions; losing that breaks the build instead of failing a test.
  static_assert(qxquote::FindCoClass(std::u16string_view(u"Vanto.OptionGreeks.1"))->resourceId == 121);
}

TEST(TypeLibClasses, DataObjectInterfaceTable) {
  struct Case {
    DataObjectInterface kind;
    const IID* iid;
  };
  const Case cases[] = {
      {DataObjectInterface::kStock, &IidOf<qdStock>()},
      {DataObjectInterface::kFuture, &IidOf<qdFuture>()},
      {DataObjectInterface::kOption, &IidOf<qdOption>()},
      {DataObjectInterface::kGeneralData, &IidOf<IqdGeneralData>()},
      {DataObjectInterface::kTimeAndSales, &IidOf<qdTimeAndSales>()},
      {DataObjectInterface::kPriceByVolume, &IidOf<qdPriceByVolume>()},
      {DataObjectInterface::kTechanicalAnalysis, &IidOf<qdTechanicalAnalysis>()},
      {DataObjectInterface::kOptionGreeks, &IidOf<qdOptionGreeks>()},
      {DataObjectInterface::kUsedefQuote, &IidOf<qdUsedefQuote>()},
      {DataObjectInterface::kRecordItem, &qx::contracts::db::IID_IRecordItem},
      {DataObjectInterface::kRecordSet, &qx::contracts::db::IID_IRecordSet},
  };
  for (const Case& c : cases) {
    // Shown as the number of the enumerator, so a failure is matched to its kind by value.
    SCOPED_TRACE(static_cast<int>(c.kind));
    const IID* iid = DataObjectInterfaceId(c.kind);
    // Stops the test here, because the next line dereferences the pointer.
    ASSERT_NE(iid, nullptr);
    EXPECT_TRUE(IsEqualIID(*iid, *c.iid));
  }
  // An out-of-range kind answers null rather than an arbitrary identifier.
  EXPECT_EQ(DataObjectInterfaceId(static_cast<DataObjectInterface>(99)), nullptr);
}

}  // namespace
