/*
 * Turns a client's parameters object into a symbol identifier and a topic, and records the request
 * in the subscription table. SubQuote and UnsubQuote read and check everything first, without the
 * queue lock. Then, under one hold of that lock, they test the topic's state, adjust the real-time
 * count, mark the topic and append a sub-command, so that two callers cannot both pass the same
 * test. The worker thread is notified after the lock is released. Both calls build the topic
 * through TopicOf, because its text is the key that pairs an unsubscribe with its subscription.
 */
#include "subscribe/subscriptions.h"

#include <utility>

#include "com/comptr.h"
#include "common/format.h"
#include "include/qxquote/data_parameters.h"
#include "platform/profile.h"
#include "subscribe/input_limits.h"
#include "subscribe/symbols.h"
#include "subscribe/topics.h"

namespace qx::subscribe {
namespace {

// The getter is passed as a member pointer, so one helper serves the text properties. A failing
// getter or a null BSTR reads as empty text. The caller owns the returned BSTR, hence the copy
// before SysFreeString.
std::u16string ReadText(pDataParameters* p, HRESULT (STDMETHODCALLTYPE pDataParameters::*get)(BSTR*)) {
  BSTR b = nullptr;
  if (FAILED((p->*get)(&b)) || !b) return {};
  std::u16string s = BstrText(b);
  SysFreeString(b);
  return s;
}

template <class T>
T ReadValue(pDataParameters* p, HRESULT (STDMETHODCALLTYPE pDataParameters::*get)(T*)) {
  T v{};
  // A getter that fails may still have written to v, so a fresh zero value is returned instead.
  if (FAILED((p->*get)(&v))) return T{};
  return v;
}

// The result of put_Symbol is ignored: an object that refuses the write does not fail the request.
void WriteSymbol(pDataParameters* p, std::u16string_view symbol) {
  BStr b(symbol);
  p->put_Symbol(b);
}

// What a request says, read through the parameters object.
struct Request {
  SymbolFields fields;
  LONG startTime = 0;
  LONG endTime = 0;
  LONG onlyCache = 0;
  std::u16string greeksType;
  std::u16string extParam;
};

// Without withCallPut both call/put fields stay empty, whatever the object holds. Properties that
// cannot be read arrive as empty or zero, so this never fails; the callers' later checks decide
// whether enough was given.
Request ReadRequest(pDataParameters* p, bool withCallPut) {
  Request r;
  r.fields.security_type = ReadValue<LONG>(p, &pDataParameters::get_SecurityType);
  r.fields.security = ReadText(p, &pDataParameters::get_Security);
  r.fields.exchange = ReadText(p, &pDataParameters::get_Exchange);
  r.fields.month = ReadText(p, &pDataParameters::get_Month);
  r.fields.month2 = ReadText(p, &pDataParameters::get_Month2);
  r.fields.strike_price = ReadValue<LONGLONG>(p, &pDataParameters::get_StrikePrice);
  r.fields.strike_price2 = ReadValue<LONGLONG>(p, &pDataParameters::get_StrikePrice2);
  r.startTime = ReadValue<LONG>(p, &pDataParameters::get_StartTime);
  r.endTime = ReadValue<LONG>(p, &pDataParameters::get_EndTime);
  r.fields.symbol = ReadText(p, &pDataParameters::get_Symbol);
  r.greeksType = ReadText(p, &pDataParameters::get_GreeksType);
  r.onlyCache = ReadValue<LONG>(p, &pDataParameters::get_OnlyCache);
  r.extParam = ReadText(p, &pDataParameters::get_ExtParam);
  // A missing type and an explicit REAL must lead to the same topic, otherwise an unsubscribe that
  // leaves it out would miss the subscription.
  if (r.greeksType.empty()) r.greeksType = u"REAL";
  if (withCallPut) {
    r.fields.call_put = ReadText(p, &pDataParameters::get_CallPut);
    r.fields.call_put2 = ReadText(p, &pDataParameters::get_CallPut2);
  }
  return r;
}

// The start and end come from the parsed extra parameters, while end_time is the request's own
// value. A field added for one call has to reach the other through here too, or their topics stop
// matching.
TopicInfo TopicOf(LONG dataType, const SymbolInfo& symbol, const Request& r, const ExtParams& ext, bool underlying) {
  TopicRequest t;
  t.data_type = dataType;
  t.symbol = symbol.symbol;
  t.security_type = symbol.security_type;
  t.start = ext.start;
  t.end = ext.end;
  t.end_time = r.endTime;
  t.only_cache = r.onlyCache;
  t.greeks_type = r.greeksType;
  t.extend_greeks = ext.extend_greeks;
  t.piecewise_key = ext.piecewise_key;
  t.option_underlying = underlying;
  return BuildTopic(t);
}

// The installation root of a module folder: the text before "Components"
// (empty when it holds none).
std::u16string RootOf(std::u16string_view moduleFolder) {
  // "D:/App/Components/Bin" gives "D:/App/". The separator stays, so a relative path can be
  // appended directly.
  const std::size_t p = moduleFolder.find(u"Components");
  return p == std::u16string_view::npos ? std::u16string() : std::u16string(moduleFolder.substr(0, p));
}

}  // namespace

SubscriptionEngine::SubscriptionEngine(SubscriptionRights& rights, ClientEvents& events, SubscriptionWorkers& workers)
    : rights_(rights), events_(events), workers_(workers) {}

void SubscriptionEngine::SubQuote(LONG dataType, IDispatch* parameters, LONG* result) {
  const LONG r = DoSubQuote(dataType, parameters);
  if (result) *result = r;
}

void SubscriptionEngine::UnsubQuote(LONG dataType, IDispatch* parameters, LONG* result) {
  const LONG r = DoUnsubQuote(dataType, parameters);
  if (result) *result = r;
}

// An empty stockLimitList_ means "not read yet", so an empty setting is stored as "X" to keep
// later calls from reading the file again. The file is read without the lock; when two threads
// read at once, the first to store wins.
std::u16string SubscriptionEngine::LoadStockLimitList() {
  {
    qx::MutexLock guard(stockLimitLock_);
    if (!stockLimitList_.empty()) return stockLimitList_;
  }
  const std::u16string file = RootOf(workers_.Link().ModuleFolder()) + u"ComShared/CustomSetting.ini";
  char16_t buffer[260] = {};
  platform::GetPrivateProfileString(u"TRADE", u"StockSymbols", u"", buffer, 260, file.c_str());
  const std::u16string read = buffer;
  {
    qx::MutexLock guard(stockLimitLock_);
    if (!stockLimitList_.empty()) return stockLimitList_;  // another call read it first
    stockLimitList_ = read.empty() ? std::u16string(u"X") : read;
  }
  Log(u"LimitStocks:" + read);  // the log reaches the host: outside the lock
  return read.empty() ? std::u16string(u"X") : read;
}

bool SubscriptionEngine::Permitted(std::u16string_view symbol, LONG dataType) {
  KeyPair keys = PermissionKeys(symbol);
  // A spread's F2 is looked up as F for these two data types: "QX.F2.EX.AB.H5^AB.M5" asks for
  // "QX.F.EX" and "QX.F.EX.AB", the keys of the single future.
  if (DotFields(symbol)[1] == u"F2" && (dataType == 6 || dataType == 9)) keys = SpreadPermissionKeys(symbol);
  if (symbol.empty() || keys.short_key.empty()) return true;
  return rights_.ExchangePermits(keys);
}

// The checks run in a fixed order and the first that fails decides the result code. Nothing is
// entered in the table before the queue lock is taken, so the returns above that point have
// nothing to undo.
LONG SubscriptionEngine::DoSubQuote(LONG dataType, IDispatch* parameters) {
  qx::host::HostLink& link = workers_.Link();

  // 1. Connection (refused as well once a Disconnect has begun).
  if (!link.Connected() || link.Disconnecting()) {
    Message(kMsgNotConnected, u"Please call SubQuote after connected");
    return kNothingDone;
  }
  if (!link.HasBridge()) {
    Message(kMsgNotConnected, u"Please call SubQuote after Bridge");
    return kNothingDone;
  }
  ComPtr<pDataParameters> p;
  if (!parameters || FAILED(parameters->QueryInterface(IidOf<pDataParameters>(), p.ReleaseAndGetVoidAddress())) || !p) {
    Message(kMsgBadParameters, u"Bad Parameters in SubQuote");
    return kNothingDone;
  }

  // 2. The request (call/put only for options).
  const LONG securityType = ReadValue<LONG>(p.Get(), &pDataParameters::get_SecurityType);
  // The security type is read ahead of the rest because it decides whether call/put counts; a
  // value left over on a stock or future request is dropped.
  Request r = ReadRequest(p.Get(), securityType == kSecurityOption);
  const ExtParams ext = ParseExtParam(r.extParam, r.startTime, r.endTime);
  if (!RequestWithinLimits(r.fields, r.greeksType, r.extParam, ext)) {
    Message(kMsgBadParameters, u"Bad Parameters in SubQuote");
    return kNothingDone;
  }
  const std::u16string& passed = r.fields.symbol;

  // 3, 4. Stock limit list.
  const std::u16string limits = LoadStockLimitList();
  // A list of five characters or fewer, such as the stored "X", switches this check off.
  if (passed.starts_with(u"QX.S.") && limits.size() > 5) {
    // The placeholder is refused for every data type, other stocks only for data type 6 when the
    // list does not contain them.
    const bool refused = IsStockPlaceholder(passed) || (dataType == 6 && limits.find(passed) == std::u16string::npos);
    if (refused) {
      Log(u"SubQuote not support:" + passed);
      return kNotPermitted;
    }
  }

  // 5. Whitelist of a restricted application.
  if (!rights_.WhitelistAllows(WhitelistKeys(passed))) return kNotPermitted;

  // 6. Symbol identifier.
  const SymbolInfo symbol = BuildSymbol(r.fields);
  // BuildSymbol also returns an empty identifier when the built one is too long, so that case ends
  // here as well.
  if (symbol.symbol.empty()) {
    Message(kMsgBadParameters, u"Bad Parameters in SubQuote");
    return kNothingDone;
  }

  // 7, 8. Permission and topic.
  bool permitted = dataType == 7 || Permitted(symbol.symbol, dataType);
  const TopicInfo topic = TopicOf(dataType, symbol, r, ext, rights_.IsUnderlying(symbol.symbol));
  if (dataType == 8 && topic.topic.empty()) return kNothingDone;  // not a spread: nothing at all
  if (dataType == 6 && symbol.security_type == kSecurityUserDefined) {
    Log(u"Topic:" + topic.topic);
    permitted = true;
  }
  // This and the user-defined case above override a failed permission check, but not the
  // back-adjustment check that follows.
  if (topic.topic.starts_with(u"KSUD")) permitted = true;

  // 9. Back-adjusted series.
  if (!rights_.IsBackAdjustmentEnabled() && HasBackAdjustMarker(topic.topic)) {
    Log(qx::FormatW(u"No BA Permission. SubTopic=%s.", topic.topic));
    return kNotPermitted;
  }

  // 10.
  if (topic.topic.empty() || !permitted) {
    Message(kMsgBadParameters, u"Bad Parameters in SubQuote");
    // Both causes post the same message; only the code tells them apart, -10 for a missing
    // permission and 0 for an empty topic.
    return permitted ? kNothingDone : kNotPermitted;
  }

  // 11.
  Log(u"subquote:" + topic.topic);
  WriteSymbol(p.Get(), symbol.symbol);

  // 12 - 16. Table, hot month engine, duplicate, real-time limit, queue.
  LONG result = kAccepted;
  {
    SubCommandQueue::Locked queue = workers_.Queue().Lock();
    // Disconnect sets its flag before it queues the stop under this lock: a
    // request that gets here later would be thrown away behind the stop.
    if (link.Disconnecting()) {
      // Unlocked by hand so that Message runs without the queue lock.
      queue.Unlock();
      Message(kMsgNotConnected, u"Please call SubQuote after connected");
      return kNothingDone;
    }
    bool taken = false;
    if (rights_.IsUDHotMonthEnabled()) {
      if (HotMonthEngine* engine = hotMonth_.load())
        taken = engine->SubQuote(dataType, symbol.symbol, topic.topic, parameters, ext.ud_hot_month) == 0;
    }
    const LONG* state = queue.Find(topic.topic);  // after the engine, which may subscribe
    // A topic that was given up stays in the table and may be subscribed again; any other state
    // counts as a duplicate.
    if (state && *state != kTopicGivenUp) {
      queue.Unlock();
      Message(kMsgAlreadySubscribed, u"Symbol " + topic.topic + u" already subscribed.");
      return kNothingDone;
    }
    // The hot month engine serves this topic itself: it is marked so that duplicates are found,
    // but no command is queued and the real-time count does not move.
    if (taken) {
      queue.Mark(topic.topic, kTopicSubscribed);
      return kAccepted;
    }
    if (dataType == 1) {
      LONG& count = queue.RealTimeCount();
      ++count;
      const LONG maximum = rights_.MaxRtSubCount();
      // With a maximum of 2, a third request raises the count to 3, is refused and puts it back to
      // 2. The return comes before Mark, so the topic can be tried again later.
      if (maximum > 1 && count > maximum) {
        --count;
        return kRealTimeLimit;
      }
    }
    queue.Mark(topic.topic, kTopicSubscribed);
    // Kept beside the table entry because a later re-subscription needs the same extra parameters.
    queue.SetParams(topic.topic, r.extParam);
    queue.Append(SubCmd{kSubCmdSubscribe, dataType, topic.class_name, topic.topic, r.extParam});
  }
  workers_.Queue().Notify();

  // 17.
  if (result == kAccepted && dataType != 1 && !rights_.DataCoreAvailable()) result = kDataCoreUnavailable;
  // kDataCoreUnavailable does not undo the request: the topic is marked and its command queued, so
  // the client still has to unsubscribe it.
  return result;
}

LONG SubscriptionEngine::DoUnsubQuote(LONG dataType, IDispatch* parameters) {
  qx::host::HostLink& link = workers_.Link();

  // 1. (refused as well once a Disconnect has begun)
  if (!link.HasBridge() || !link.Connected() || link.Disconnecting()) {
    Message(kMsgNotConnected, u"Please call UnsubQuote after connected");
    return kNothingDone;
  }
  ComPtr<pDataParameters> p;
  if (!parameters || FAILED(parameters->QueryInterface(IidOf<pDataParameters>(), p.ReleaseAndGetVoidAddress())) || !p) {
    Message(kMsgBadParameters, u"Bad Parameters in UnsubQuote");
    return kNothingDone;
  }

  // 2. All fifteen properties; no rights are checked for giving data up.
  Request r = ReadRequest(p.Get(), true);
  // BuildSymbolForm normalizes once more, which leaves C and P as they are.
  r.fields.call_put = NormalizeCallPut(r.fields.call_put);
  r.fields.call_put2 = NormalizeCallPut(r.fields.call_put2);
  const ExtParams ext = ParseExtParam(r.extParam, r.startTime, r.endTime);
  if (!RequestWithinLimits(r.fields, r.greeksType, r.extParam, ext)) {
    Message(kMsgBadParameters, u"Bad Parameters in UnsubQuote");
    return kNothingDone;
  }
  const SymbolInfo symbol = BuildSymbol(r.fields);
  // An empty identifier still builds its topic (a series topic has more than
  // the identifier); only an empty topic is a bad request.
  const TopicInfo topic = TopicOf(dataType, symbol, r, ext, rights_.IsUnderlying(symbol.symbol));
  if (dataType == 8 && topic.topic.empty()) return kNothingDone;

  // 3, 4.
  if (topic.topic.empty()) {
    Message(kMsgBadParameters, u"Bad Parameters in UnsubQuote");
    return kNothingDone;
  }
  Log(u"unsubquote:" + topic.topic);
  WriteSymbol(p.Get(), symbol.symbol);

  // 5 - 8.
  {
    SubCommandQueue::Locked queue = workers_.Queue().Lock();
    if (link.Disconnecting()) {
      queue.Unlock();
      Message(kMsgNotConnected, u"Please call UnsubQuote after connected");
      return kNothingDone;
    }
    const LONG* state = queue.Find(topic.topic);
    // Unknown topics and those already given up are both refused, so a repeated unsubscribe cannot
    // lower the real-time count twice.
    if (!state || *state != kTopicSubscribed) {
      queue.Unlock();
      Message(kMsgNotSubscribed, u"Symbol " + topic.topic + u" not subscribed.");
      return kNothingDone;
    }
    if (rights_.IsUDHotMonthEnabled()) {
      HotMonthEngine* engine = hotMonth_.load();
      if (engine && engine->UnsubQuote(dataType, symbol.symbol, topic.topic, ext.ud_hot_month) == 0) {
        // The engine gave the topic up itself, so the worker thread gets no command for it.
        queue.Mark(topic.topic, kTopicGivenUp);
        return kAccepted;
      }
    }
    if (dataType == 1 && queue.RealTimeCount() > 0) --queue.RealTimeCount();
    // The entry is marked rather than removed; DoSubQuote accepts a topic in this state again.
    queue.Mark(topic.topic, kTopicGivenUp);
    queue.Append(SubCmd{kSubCmdUnsubscribe, dataType, {}, topic.topic, {}});
  }
  workers_.Queue().Notify();
  return kAccepted;
}

}  // namespace qx::subscribe
