// The field text of store updates as the receiver sees it: repeated, empty
// and changing texts, and an update delivered on the same thread while the
// receiver is still handling another one.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "com/comptr.h"
#include "com/connection.h"
#include "com/dispatch_driver.h"
#include "host/base_data.h"
#include "sim/store/store_control.h"

namespace {

using sim::store::StoreEngine;
using sim::store::StoreRecord;

// Raises OnUpdate(value, text) on the sink advised to a store record object,
// on the calling thread.
void FireOnAdvisedSink(IBaseData* object, LONG value, std::u16string_view text) {
  ComPtr<IConnectionPointContainer> container;
  ASSERT_TRUE(SUCCEEDED(object->QueryInterface(IID_IConnectionPointContainer, container.ReleaseAndGetVoidAddress())));
  ComPtr<IConnectionPoint> point;
  ASSERT_TRUE(SUCCEEDED(container->FindConnectionPoint(IidOf<_IBaseDataEvents>(), point.ReleaseAndGetAddressOf())));
  ComPtr<IEnumConnections> connections;
  ASSERT_TRUE(SUCCEEDED(point->EnumConnections(connections.ReleaseAndGetAddressOf())));
  CONNECTDATA cd{};
  ULONG fetched = 0;
  ASSERT_EQ(connections->Next(1, &cd, &fetched), S_OK);
  ComPtr<IDispatch> sink;
  const HRESULT hr = cd.pUnk->QueryInterface(IID_IDispatch, sink.ReleaseAndGetVoidAddress());
  cd.pUnk->Release();
  ASSERT_TRUE(SUCCEEDED(hr));
  EXPECT_EQ(qx::com::FireDispatch(sink.Get(), 1, std::int32_t{value}, text), S_OK);
}

// Keeps every text; on the first update of `outer` it has another record's
// sink deliver an update from inside the call, then checks that the text it
// was handed did not change meanwhile.
class TextRecorder : public CBaseDataEventReceiver {
 public:
  void OnDataUpdate(CBaseData* record, LONG, const std::u16string& text) override {
    const std::u16string before = text;
    if (record == outer && !nestedDone) {
      nestedDone = true;
      FireOnAdvisedSink(nestedObject, 77, u"NESTED;TEXT");
    }
    std::lock_guard lock(mu);
    texts.push_back(text);
    intact.push_back(text == before);
  }
  CBaseData* outer = nullptr;
  IBaseData* nestedObject = nullptr;
  bool nestedDone = false;
  std::mutex mu;
  std::vector<std::u16string> texts;
  std::vector<bool> intact;
};

TEST(BaseDataUpdateText, RepeatedEmptyChangedAndNestedTextsArriveIntact) {
  StoreRecord rec(u"QX.S.US.MSFT"), other(u"QX.S.US.IBM");
  TextRecorder recorder;
  std::unique_ptr<CBaseData> d = CBaseData::FromCookie(rec.Cookie(), &recorder);
  std::unique_ptr<CBaseData> nested = CBaseData::FromCookie(other.Cookie(), &recorder);
  ASSERT_TRUE(d && nested);
  recorder.outer = d.get();
  recorder.nestedObject = other.Object();

  rec->Notify(0, std::u16string_view(u"S:1;2"));
  rec->Notify(0, std::u16string_view(u"S:1;2"));  // the same text again
  rec->Notify(0, std::u16string_view(u"S:1;3"));  // as long as the one before
  rec->Notify(0);                                 // no field list
  rec->Notify(0, std::u16string_view(u"3;Name"));
  ASSERT_TRUE(StoreEngine().Flush());

  std::lock_guard lock(recorder.mu);
  EXPECT_EQ(recorder.texts,
            (std::vector<std::u16string>{u"NESTED;TEXT", u"S:1;2", u"S:1;2", u"S:1;3", u"", u"3;Name"}));
  EXPECT_EQ(recorder.intact, std::vector<bool>(6, true));
}

}  // namespace
