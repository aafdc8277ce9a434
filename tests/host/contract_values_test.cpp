// The wire values of the component contracts, written out once more. The
// module's host links and the simulated components share one declaration of
// each value, so a changed value would go unnoticed by every test that runs
// one against the other; here it stops the build.
#include "com/types.h"
#include "contracts/bridge.h"
#include "contracts/database.h"
#include "contracts/store.h"

namespace {

namespace bridge = qx::contracts::bridge;
namespace db = qx::contracts::db;
namespace store = qx::contracts::store;
using qx::com::GuidFromText;

// Bridge: identifiers, DISPIDs and protocol numbers.
static_assert(bridge::CLSID_AsyncBridgeAPI == GuidFromText("{3E3E7E10-C366-441A-AFAD-CC909A1FD8BE}"));
// GuidFromText is evaluated while compiling, so a single changed digit in either place ends the
// build.
static_assert(bridge::IID_IAsyncBridgeAPI == GuidFromText("{DEE11946-10B8-44F6-A9D7-9FFA05197101}"));
static_assert(bridge::DIID__IAsyncBridgeAPIEvents == GuidFromText("{EE98C9FE-ACBA-4421-B852-ED90AF185E35}"));
// A late-bound call carries only the number, so renumbering a method on one side would make it
// reach a different method without any type error.
static_assert(bridge::DISPID_RegisterTopic == 1 && bridge::DISPID_SubscribeTopic == 2 &&
              bridge::DISPID_UnsubscribeTopic == 3 && bridge::DISPID_GetTopicRecord == 4 &&
              bridge::DISPID_PublishTopic == 5 && bridge::DISPID_SendCommand == 6 && bridge::DISPID_WriteLog == 7 &&
              bridge::DISPID_Connect == 8 && bridge::DISPID_Disconnect == 9 && bridge::DISPID_Query == 10);
// The events are numbered on their own interface, so 1 and 2 do not clash with RegisterTopic and
// SubscribeTopic above.
static_assert(bridge::DISPID_SystemCommand == 1 && bridge::DISPID_SetTopic == 2);
// Types and codes are separate series that overlap: 1 is both the system type and the init code,
// and 2 is both the register type and the login code. A value therefore means nothing without
// knowing which of the two it is.
static_assert(bridge::kSysCmdTypeSystem == 1 && bridge::kSysCmdCodeSystemInit == 1 && bridge::kSysCmdCodeLogin == 2 &&
              bridge::kSysCmdCodeDisconnected == 4 && bridge::kSysCmdTypeRegister == 2 &&
              bridge::kSysCmdTypeGeneralQuery == 6 && bridge::kGeneralQueryUnrequested == -777);
static_assert(bridge::kCmdGeneralQuery == 12 && bridge::kCmdBatchBegin == 100 && bridge::kCmdBatchEnd == 101 &&
              bridge::kCmdUserStorageWrite == 102 && bridge::kCmdGlobalStorageWrite == 103 &&
              bridge::kCmdSubscriptionLevel == 107);
// These three fill the gap between 103 and 107 in the commands above, so no number is used twice
// across the two groups.
static_assert(bridge::kQueryInformation == 104 && bridge::kQueryOptionData == 105 &&
              bridge::kQueryMaxRtSubCount == 106);
static_assert(bridge::kQuoteStatusExchangeClear == 4 && bridge::kQuoteStatusSubSecurityClear == 5 &&
              bridge::kQuoteStatusSubSecurityClose == 6 && bridge::kQuoteStatusTwfSubClear == 7);

// Quote store: identifiers, DISPIDs, kinds, keys, categories and markers.
static_assert(store::CLSID_BaseData == GuidFromText("{B88EEACF-FBDF-41CE-8B24-74AE9E8EE796}"));
// The id is taken from the interface type itself, so this pins what a query for that type really
// asks for, not just a constant beside it.
static_assert(IidOf<IBaseData>() == GuidFromText("{BC6CEA09-7916-4109-9EA7-4FBCB549C630}"));
static_assert(IidOf<_IBaseDataEvents>() == GuidFromText("{0E18FFD4-AC6B-44A9-AAF3-318A94848C38}"));
// The numbers skip 2. Closing that gap would shift every member from SetValue on.
static_assert(IBaseData::Dispid::BeginUpdate == 1 && IBaseData::Dispid::SetValue == 3 &&
              IBaseData::Dispid::EndUpdate == 4 && IBaseData::Dispid::GetValue == 5 &&
              IBaseData::Dispid::SetParameter == 6);
static_assert(_IBaseDataEvents::Dispid::OnUpdate == 1 && _IBaseDataEvents::Dispid::OnReplace == 2);
// Kinds are plain numbers, of which a call passes one. The host tests write some as literals, such
// as 3 for a named field, 20 for the topic and 21 for the data id.
static_assert(store::kKindValue == 1 && store::kKindString == 2 && store::kKindHash == 3 && store::kKindCookie == 4 &&
              store::kKindHashCookie == 5 && store::kKindData == 6 && store::kKindHashData == 7 &&
              store::kKindList == 11 && store::kKindSnapshot == 12 && store::kKindTopic == 20 &&
              store::kKindDataId == 21 && store::kKeyStart == 23);
// Categories are single bits, so they can be combined: value and hash together give 1 + 4 = 5.
// They must not be swapped with kinds, since 4 is the hash category but the cookie kind.
static_assert(store::kCatValue == 1 && store::kCatString == 2 && store::kCatHash == 4 && store::kCatCookie == 8 &&
              store::kCatHashCookie == 16 && store::kCatData == 32 && store::kCatHashData == 64 &&
              store::kCatTypedHashNames == 1024);
// The hexadecimal value becomes the smallest signed 64-bit number, the same one the host reads
// return for a field without a number. The two constants equal to -1 serve different arguments, a
// handle and an index.
static_assert(store::kNoValue == static_cast<std::int64_t>(0x8000000000000000ull) && store::kNoUpdate == 0 &&
              store::kStartHandle == -1 && store::kStringFieldCountIndex == -1);
static_assert(store::kStatusFull == 2 && store::kStatusIncremental == 3 && store::kStatusReset == 4 &&
              store::kStatusAcknowledged == 5);

// Database component: identifiers, DISPIDs and message types.
static_assert(db::CLSID_DataBaseAPI == GuidFromText("{78547A73-6D59-4FDA-9B48-81CCC80C46AD}"));
// Record sets and items have a class id for creating them and a different interface id, checked
// below, for querying them.
static_assert(db::CLSID_RecordSet == GuidFromText("{A1500B92-08C4-4DC1-B8DF-0ECDB3250832}"));
static_assert(db::CLSID_RecordItem == GuidFromText("{E598C9F5-21C5-401A-8B65-B2848A061D2A}"));
static_assert(db::IID_IDataBaseAPI == GuidFromText("{FCFF5522-9DF6-4DE5-A7DD-8E72CA7B05EB}"));
static_assert(db::IID_IRecordSet == GuidFromText("{9D269833-7F70-4EE0-8ABC-CE97969AE79B}"));
static_assert(db::IID_IRecordItem == GuidFromText("{30BC3FF9-A84E-4501-8A09-51EC1A0A5F7A}"));
static_assert(db::DIID_IDataBaseAPIEvents == GuidFromText("{23CC95C1-C723-4C57-8ADF-0F3583EC1480}"));
// Numbers restart for each interface: 1 is DbConnect, GetCount, GetFieldByName or OnCommandMsg,
// depending on the object called.
static_assert(db::DISPID_DbConnect == 1 && db::DISPID_DbOpen == 2 && db::DISPID_DbQuery == 3 &&
              db::DISPID_DbQueryEx == 4 && db::DISPID_GetCount == 1 && db::DISPID_GetItem == 2 &&
              db::DISPID_GetFieldByName == 1 && db::DISPID_OnCommandMsg == 1 && db::DISPID_OnWriteLog == 2);
// These match the DISPIDs of DbConnect and DbOpen but are separate constants, so they are pinned
// separately.
static_assert(db::kMsgConnect == 1 && db::kMsgOpen == 2);

}  // namespace
