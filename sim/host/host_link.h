// The link between a bridge instance and the host engine: the events the
// host pushes (HostEvent, answered through an EventTicket), the receiving
// side a bridge implements (HostClient), and the session through which a
// bridge passes on every operation the module calls (HostSession).
//
// Ownership: a bridge owns its HostSession (OpenSession hands out the only
// owner) and its HostClient; the host keeps only a weak reference to the
// client. Tickets are shared by the host, the bridge and whoever waits.
// Every function here is thread-safe and never throws across the module's
// calls: bad input answers 0 or an empty VARIANT.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "com/types.h"
#include "com/variant.h"
#include "platform/lock.h"

namespace sim::host {

// The outcome of one pushed event: completed by the bridge after its sinks
// have answered (or when the event could not be delivered).
class EventTicket {
 public:
  // Waits up to timeoutMs for completion; the sinks' answer, or nullopt when
  // the event was not delivered (or is still pending at the time-out).
  std::optional<Variant> Wait(std::uint32_t timeoutMs) const;
  bool Done() const;
  bool Delivered() const;
  // Bridge side: records the answer (a copy) and wakes the waiters. Only
  // the first completion counts.
  void Complete(const VARIANT& answer, bool delivered);

 private:
  mutable qx::Mutex mu_;
  mutable qx::CondVar cv_;
  bool done_ QX_GUARDED_BY(mu_) = false;
  bool delivered_ QX_GUARDED_BY(mu_) = false;
  Variant answer_ QX_GUARDED_BY(mu_);
};
using Ticket = std::shared_ptr<EventTicket>;

// One event for a bridge's sinks.
struct HostEvent {
  enum class Type { SystemCommand, SetTopic };
  Type type = Type::SystemCommand;
  LONG number = 0;              // SystemCommand: type; SetTopic: msgType
  LONG param = 0;               // SystemCommand: code; SetTopic: lParam
  std::u16string text;          // SystemCommand: text; SetTopic: topic
  std::u16string strParam;      // SetTopic: strParam
  Variant value;                // pvParam
  std::uint32_t delayMs = 0;    // deliver no earlier than this long after posting
  bool completesLogin = false;  // the login of a host that finishes it (ConnectDef::completeLogin)
  Ticket ticket;                // never null
};

// The receiving side of a bridge. Post is called on any thread (the
// caller's, a control thread); it only queues and must not wait for the
// delivery. Events of one client are delivered in posting order. False
// when the client no longer accepts events (the ticket is then completed
// by the host as not delivered).
class HostClient {
 public:
  virtual ~HostClient() = default;
  virtual bool Post(HostEvent event) = 0;
};

// One client connection of the host: every operation of the bridge's
// dispatch interface, answered at once on the calling thread and filed in
// the journal. Pushed answers (system init, login, rule replies) go to the
// session's client, never back on the calling thread.
class HostSession {
 public:
  ~HostSession();  // Close()
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  std::uint32_t Id() const noexcept { return id_; }

  LONG RegisterTopic(std::u16string_view name, LONG kind);
  LONG SubscribeTopic(std::u16string_view topic);
  void UnsubscribeTopic(std::u16string_view topic);
  LONG GetTopicRecord(std::u16string_view topic);
  // pvParam may be null. The answer belongs to the caller.
  Variant PublishTopic(std::u16string_view topic, LONG kind, LONG lParam, std::u16string_view strParam,
                       const VARIANT* pvParam);
  Variant SendCommand(LONG command, LONG param, std::u16string_view strParam, const VARIANT* pvParam);
  void WriteLog(std::u16string_view text);
  // VT_EMPTY when accepted (system init and login follow as events), else
  // the refusal text as VT_BSTR.
  Variant Connect(std::u16string_view host, std::u16string_view systemName, std::u16string_view appKey,
                  LONG connectType);
  void Disconnect();
  Variant Query(LONG query, LONG param, std::u16string_view strParam, const VARIANT* pvParam);

  // Files what the sinks answered to a delivered event (bridge event thread).
  void EventAnswered(const HostEvent& event, const VARIANT& answer);
  // Ends the session: no more events, "SessionClosed" in the journal. Idempotent.
  void Close();

 private:
  friend std::unique_ptr<HostSession> OpenSession(std::weak_ptr<HostClient> client);
  explicit HostSession(std::uint32_t id) : id_(id) {}
  const std::uint32_t id_;
  qx::Mutex closeMu_;
  bool closed_ QX_GUARDED_BY(closeMu_) = false;
};

// A new session of the process-wide host for one bridge instance.
std::unique_ptr<HostSession> OpenSession(std::weak_ptr<HostClient> client);

// The folder of the log file used while no log file path was set through
// the control interface (the bridge module passes its installation's Logs
// folder). An empty folder means no file.
void SetDefaultLogFolder(const std::u16string& folder);

// The installation's root folder (with its trailing "/"), whose symbol
// databases answer the information query when no answer rule does.
void SetInstallationRoot(const std::u16string& root);

// Called by the bridge module whenever it hands out its class object. When
// nothing in the process has set the host up yet (tests and the command-line
// tool do through Control() before a bridge exists), the host is a platform
// of its own for a client that knows only the module's interface: the default
// scenario with completeLogin on and the market generator running. The first
// call decides; later calls, and a host set up by Control(), change nothing.
void StartEmbeddedHost();

}  // namespace sim::host
