/*
 * Brings a host session up and down and hands host callbacks to the message handler. Connect and
 * Disconnect exclude each other through connectionLock_: Connect clears what is left of the last
 * session, starts the threads and opens a new bridge, while Disconnect leaves the rest of its work
 * to a queued stop command. Callbacks pass the receiver's gate, take a strong reference to the
 * connection and pin the link before they reach the handler. The link's disconnecting flag is
 * shared with the event thread, which discards client events while it is set.
 */
#include "core/connection.h"

#include <utility>

#include "platform/thread.h"

namespace qx::core {

using qx::host::kStateConnected;
using qx::host::kStateIdle;
using qx::host::kStateRegistering;

// ---- CallGate ----------------------------------------------------------------

bool CallGate::Enter() noexcept {
  inside_.fetch_add(1, std::memory_order_acq_rel);
  if (closed_.load(std::memory_order_acquire)) {
    // A refused caller takes its own count back here, so Leave is owed only after a true answer.
    Leave();
    return false;
  }
  return true;
}

void CallGate::Close(std::uint32_t waitMs) noexcept {
  closed_.store(true, std::memory_order_release);
  // Polls in steps of 5 ms: a waitMs of 3000 allows at most 600 pauses, and 0 just shuts the gate.
  // Callers may still be inside when the time runs out.
  for (std::uint32_t waited = 0; inside_.load(std::memory_order_acquire) > 0 && waited < waitMs; waited += 5)
    platform::Sleep(5);
}

// ---- Connect / Disconnect ------------------------------------------------------------

Connection::Connection(const CoreSettings& settings, std::shared_ptr<qx::host::HostLink> link, const Parts& parts)
    : settings_(settings), link_(std::move(link)), parts_(parts) {}

namespace {

// The number a refusal text carries: the leading decimal digits (with a sign)
// of its part in parentheses; other text reads 0, no parentheses -9.
LONG RefusalCode(const std::u16string& text) {
  // "Refused (-12)" gives -12 and "(abc)" gives 0; a parenthesis that is opened but not closed
  // gives -9.
  const std::size_t open = text.find(u'(');
  if (open == std::u16string::npos) return -9;
  const std::size_t close = text.find(u')', open + 1);
  if (close == std::u16string::npos) return -9;
  const std::u16string_view inner = std::u16string_view(text).substr(open + 1, close - open - 1);
  std::size_t i = 0;
  bool negative = false;
  if (i < inner.size() && (inner[i] == u'-' || inner[i] == u'+')) negative = inner[i++] == u'-';
  std::int64_t n = 0;
  while (i < inner.size() && inner[i] >= u'0' && inner[i] <= u'9' && n < INT32_MAX) n = n * 10 + (inner[i++] - u'0');
  return static_cast<LONG>(negative ? -n : n);
}

}  // namespace

LONG Connection::Connect(std::u16string_view hostAddress, std::u16string_view systemName, std::u16string_view appId,
                         LONG connectType) {
  qx::host::HostLink& link = *link_;
  link.SetSession(std::u16string(systemName), appId == u"API" ? settings_.defaultAppKey : std::u16string(appId));
  platform::CriticalSectionGuard connection(connectionLock_);
  // A stop command left queued by a Disconnect of this session runs first,
  // so that the kept state below is never that of a released connection.
  // Stops of sessions before it end nothing: they are not waited for.
  parts_.workers.FinishPendingStop(link.StaleStops());
  const int stopsOwed = parts_.workers.Queue().PendingStops();
  const LONG state = link.State();
  // A refused Connect leaves the state idle, so the next call gets past this test and builds a new
  // session.
  if ((state == kStateConnected || state == kStateRegistering) && link.HasBridge() && parts_.dispatcher.ThreadRunning())
    return state;
  // A stop that could not run in time (its thread busy or stuck) ends its
  // session here; when it runs later it finds the session over and leaves
  // the new one alone.
  if (stopsOwed > 0) parts_.workers.ReleaseDataObjects();
  // Cleared before the event thread starts, because that thread drops client events while the flag
  // is set, the refusal posted below included.
  link.SetDisconnecting(false);
  qx::host::DestroyBridge(link.BeginSession(stopsOwed), settings_.workerStopMs);
  // Has to precede the bridge's Connect: an event posted while there is no queue is lost.
  parts_.dispatcher.StartThread();
  parts_.workers.StartThreads();

  auto bridge = std::make_shared<CAsyncBridgeAPI>();
  if (bridge->Create(receiver_.get()) == 0) {
    qx::host::DestroyBridge(std::move(bridge), 0);
    return 0;  // no bridge
  }
  // The link gets the bridge before Connect is called on it, so that callbacks arriving during
  // that call can pin it.
  link.Slot().Set(bridge);
  bridge->RegisterTopic(u"QUOTEAPI", 1);
  Variant answer =
      bridge->Connect(std::u16string(hostAddress), std::u16string(systemName), link.ApplicationKey(), connectType);
  LONG result;
  if (answer.vt == VT_EMPTY) {
    result = 1;
  } else if (answer.vt == VT_BSTR) {
    link.SetState(kStateIdle);
    const std::u16string text = answer.ToU16String();
    result = RefusalCode(text);
    parts_.dispatcher.PostCommandMsg(qx::subscribe::kMsgTypeRequest, qx::subscribe::kMsgConnectRefused, text);
  } else {
    result = 2;
  }
  // If the bridge has left the link meanwhile, the result becomes 0, as after a failed Create.
  return link.HasBridge() ? result : 0;
}

void Connection::Disconnect() {
  platform::CriticalSectionGuard connection(connectionLock_);
  // Set first, so that events still queued are skipped and a producer retrying on a full queue
  // gives up.
  link_->SetDisconnecting(true);
  // The wait needs its limit: a sink on the event thread may itself be blocked on connectionLock_
  // in Connect. When Disconnect runs on the event thread, StopThread returns without joining.
  parts_.dispatcher.StopThread(settings_.eventThreadStopMs);
  std::shared_ptr<CAsyncBridgeAPI> bridge = link_->SharedBridge();
  if (!bridge) return;
  bridge->Disconnect();
  parts_.handler.DestroySystemRecords();
  parts_.workers.QueueStop();
}

// ---- Receivers ------------------------------------------------------------------------

template <class F>
void HostReceiver::Call(F&& f) {
  if (!gate_.Enter()) return;
  // The strong reference ends with this statement, before Leave, so the gate's count covers its
  // release too.
  if (std::shared_ptr<Connection> connection = connection_.lock()) f(*connection);
  gate_.Leave();
}

Variant HostReceiver::OnSystemCommand(LONG type, LONG code, const std::u16string& text, VARIANT* pvParam) {
  Variant answer;
  Call([&](Connection& c) { answer = c.OnSystemCommand(type, code, text, pvParam); });
  return answer;
}

bool HostReceiver::OnSetTopic(const std::u16string& topic, LONG msgType, LONG lParam, const std::u16string& strParam,
                              VARIANT* pvParam) {
  // Stays false when the gate is closed or the connection is gone; the caller cannot tell this
  // from the handler's own false.
  bool answer = false;
  Call([&](Connection& c) { answer = c.OnSetTopic(topic, msgType, lParam, strParam, pvParam); });
  return answer;
}

void HostReceiver::OnDataUpdate(CBaseData* record, LONG value, const std::u16string& text) {
  Call([&](Connection& c) { c.OnDataUpdate(record, value, text); });
}

void HostReceiver::OnWriteLog(const std::u16string& text) {
  Call([&](Connection& c) { c.OnWriteLog(text); });
}

Variant Connection::OnSystemCommand(LONG type, LONG code, const std::u16string& text, VARIANT* pvParam) {
  qx::host::HostLink::Pin pin(*link_);
  return parts_.handler.OnSystemCommand(type, code, text, pvParam);
}

bool Connection::OnSetTopic(const std::u16string& topic, LONG msgType, LONG lParam, const std::u16string& strParam,
                            VARIANT* pvParam) {
  qx::host::HostLink::Pin pin(*link_);
  return parts_.handler.OnSetTopic(topic, msgType, lParam, strParam, pvParam);
}

void Connection::OnDataUpdate(CBaseData* record, LONG value, const std::u16string& text) {
  qx::host::HostLink::Pin pin(*link_);
  parts_.handler.OnDataUpdate(record, value, text);
}

// ---- CHostMessageContext ------------------------------------------------------------------

DWORD Connection::ThreadFireId() { return parts_.dispatcher.ThreadId(); }
DWORD Connection::ThreadIdReleaseData() { return parts_.workers.ReleaseThreadId(); }
DWORD Connection::ThreadIdSubCommand() { return parts_.workers.SubCommandThreadId(); }
bool Connection::DeliverSubscriptionUpdate(CBaseData* record, LONG, const std::u16string& text) {
  // The answer is true whether or not Deliver passed anything on to the client.
  parts_.delivery.Deliver(record, text);
  return true;
}

// ---- EventDispatcherHost ---------------------------------------------------------------------

void Connection::OnUnresolvedQuoteData(LONG symbolType, LONG dataType, const std::u16string& topic) {
  // Reached when an OnQuoteData event's cookie led to no object. A topic without a bound cookie is
  // not subscribed again.
  if (parts_.workers.Objects().BoundCookie(topic) != 0) parts_.workers.ReSubscribe(symbolType, dataType, topic);
}

}  // namespace qx::core
