// The host engine behind HostControl and HostSession: records, sessions,
// rules, sections, the journal and the platform log of one process.
#include <rapidjson/document.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "common/date_util.h"
#include "common/utf.h"
#include "contracts/bridge.h"
#include "include/qxquote/quote_fields.h"
#include "platform/lock.h"
#include "platform/shared_memory.h"
#include "platform/thread.h"
#include "sim/host/host_control.h"
#include "sim/host/market.h"
#include "sim/host/series.h"
#include "sim/store/store_control.h"

namespace sim::host {

namespace bridge = qx::contracts::bridge;

// ---- EventTicket -------------------------------------------------------------

std::optional<Variant> EventTicket::Wait(std::uint32_t timeoutMs) const {
  qx::MutexLock lock(mu_);
  cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() QX_REQUIRES(mu_) { return done_; });
  if (!done_ || !delivered_) return std::nullopt;
  return answer_;
}

bool EventTicket::Done() const {
  qx::MutexLock lock(mu_);
  return done_;
}

bool EventTicket::Delivered() const {
  qx::MutexLock lock(mu_);
  return done_ && delivered_;
}

void EventTicket::Complete(const VARIANT& answer, bool delivered) {
  {
    qx::MutexLock lock(mu_);
    if (done_) return;
    done_ = true;
    delivered_ = delivered;
    answer_ = Variant(answer);
  }
  cv_.notify_all();
}

// ---- FieldUpdate -------------------------------------------------------------

FieldUpdate FieldUpdate::Number(LONG index, std::int64_t value) {
  FieldUpdate f;
  f.kind = Kind::Number;
  f.index = index;
  f.value = Variant(value);
  return f;
}

FieldUpdate FieldUpdate::String(LONG index, std::u16string_view value) {
  FieldUpdate f;
  f.kind = Kind::String;
  f.index = index;
  f.value = Variant(value);
  return f;
}

FieldUpdate FieldUpdate::Field(std::u16string_view name, const Variant& value) {
  FieldUpdate f;
  f.kind = Kind::Field;
  f.name = std::u16string(name);
  f.value = value;
  return f;
}

// ---- engine state --------------------------------------------------------------

namespace {

// A record the host owns, with the nested records it refers to.
struct HostRecord {
  std::unique_ptr<store::StoreRecord> rec;
  std::vector<std::unique_ptr<store::StoreRecord>> children;  // every depth
  LONG kind = 0;                                              // RegisterTopic kind
};

struct SessionState {
  std::weak_ptr<HostClient> client;
  bool connected = false;
  std::u16string systemName;  // of the last Connect
  std::set<std::u16string> subscriptions;
};

bool TopicMatches(const std::u16string& pattern, std::u16string_view topic) {
  if (!pattern.empty() && pattern.back() == u'*')
    return topic.substr(0, pattern.size() - 1) == std::u16string_view(pattern).substr(0, pattern.size() - 1);
  return topic == pattern;
}

bool TextMatches(MatchMode mode, const std::u16string& pattern, std::u16string_view text) {
  switch (mode) {
    case MatchMode::Any:
      return true;
    case MatchMode::Exact:
      return text == pattern;
    case MatchMode::Prefix:
      return text.substr(0, pattern.size()) == pattern;
  }
  return false;
}

std::u16string ValueText(const VARIANT* v) {
  if (!v) return {};
  return Variant(*v).ToU16String();
}

// Builds a record's content before its automation object exists: the object
// listens to its record, so writes made afterwards would be notified (and
// could reach a listener that subscribes later, as the store delivers to the
// listeners present at delivery time).
std::unique_ptr<store::StoreRecord> Build(std::u16string_view topic, const RecordDef* def, HostRecord& owner) {
  std::shared_ptr<store::Record> raw = store::StoreEngine().CreateRecord(topic, def ? def->dataId : u"");
  if (def) {
    for (const auto& [index, value] : def->numbers) raw->SetNumber(index, value);
    for (const auto& [index, value] : def->strings) raw->SetString(index, value);
    for (const auto& [name, value] : def->fields) raw->SetHash(name, value);
    for (const auto& [name, childDef] : def->children) {
      std::unique_ptr<store::StoreRecord> child = Build(std::u16string(topic) + u"." + name, &childDef, owner);
      if (child->Cookie()) raw->SetCookieNamed(store::kCatHashCookie, name, child->Cookie());
      owner.children.push_back(std::move(child));
    }
  }
  return std::make_unique<store::StoreRecord>(std::move(raw));
}

HostRecord MakeRecord(std::u16string_view topic, const RecordDef* def) {
  HostRecord r;
  r.rec = Build(topic, def, r);
  return r;
}

// The instruments as seeds of new records: each as the scenario gives it
// (for any topic that ends in its symbol) and, for a symbol that is a quote
// topic, completed into a full quote record (for that topic itself).
struct Seeds {
  std::vector<InstrumentDef> instruments;
  std::vector<RecordDef> quotes;  // parallel; used only where the symbol is a quote topic

  std::map<std::u16string, std::int64_t> ticks;  // of the symbols the scenario does not list

  explicit Seeds(const std::vector<InstrumentDef>& list, std::map<std::u16string, std::int64_t> tickSizes = {})
      : instruments(list), ticks(std::move(tickSizes)) {
    quotes.reserve(list.size());
    for (const InstrumentDef& ins : instruments) {
      RecordDef q = ins.record;
      if (IsQuoteTopic(ins.symbol)) CompleteQuote(ins.symbol, ins.name, &q);
      quotes.push_back(std::move(q));
    }
  }

  // The instrument whose symbol ends the topic (the longest such symbol).
  const RecordDef* For(std::u16string_view topic) const {
    std::size_t best = instruments.size();
    for (std::size_t i = 0; i < instruments.size(); ++i) {
      const std::u16string& s = instruments[i].symbol;
      if (s.size() > topic.size() || topic.substr(topic.size() - s.size()) != s) continue;
      if (s.size() < topic.size() && topic[topic.size() - s.size() - 1] != u'.') continue;
      if (best == instruments.size() || s.size() > instruments[best].symbol.size()) best = i;
    }
    if (best == instruments.size()) return nullptr;
    const bool quote = instruments[best].symbol.size() == topic.size() && IsQuoteTopic(topic);
    return quote ? &quotes[best] : &instruments[best].record;
  }

  // A quote of a symbol no instrument gives, completed from `def`: on the
  // tick size the scenario's ticks give the symbol or its product key.
  RecordDef Complete(std::u16string_view symbol, RecordDef def = {}) const {
    if (!def.numbers.count(::qxquote::kFieldTickSize))
      if (const std::int64_t tick = ScenarioTick(ticks, symbol)) def.numbers[::qxquote::kFieldTickSize] = tick;
    CompleteQuote(symbol, {}, &def);
    return def;
  }
};

std::string LocalStamp(const char* format) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), format, &tm);
  return buf;
}

}  // namespace

struct HostControl::Impl {
  mutable qx::Mutex mu;  // everything below except the journal, the log and the market
  ConnectDef connect QX_GUARDED_BY(mu);
  std::vector<InstrumentDef> instruments QX_GUARDED_BY(mu);
  std::shared_ptr<const Seeds> seeds QX_GUARDED_BY(mu) = std::make_shared<Seeds>(std::vector<InstrumentDef>{});
  bool createUnknownTopics QX_GUARDED_BY(mu) = true;
  std::vector<std::u16string> refusedTopics QX_GUARDED_BY(mu);
  // SubscribeTopic holds (HoldTopic), under their own lock.
  mutable qx::Mutex holdMu;
  qx::CondVar holdReleased;
  std::vector<std::u16string> heldTopics QX_GUARDED_BY(holdMu);
  std::size_t heldCalls QX_GUARDED_BY(holdMu) = 0;

  // Waits while the topic matches a hold.
  void WaitWhileHeld(std::u16string_view topic) {
    qx::MutexLock lock(holdMu);
    auto held = [&]() QX_REQUIRES(holdMu) {
      for (const std::u16string& p : heldTopics)
        if (TopicMatches(p, topic)) return true;
      return false;
    };
    if (!held()) return;
    ++heldCalls;
    holdReleased.wait(lock, [&]() QX_REQUIRES(holdMu) { return !held(); });
    --heldCalls;
  }
  void ReleaseHolds() {
    {
      qx::MutexLock lock(holdMu);
      heldTopics.clear();
    }
    holdReleased.notify_all();
  }
  std::vector<AnswerRule> rules QX_GUARDED_BY(mu);  // newest last
  std::map<std::u16string, HostRecord, std::less<>> records QX_GUARDED_BY(mu);
  std::map<std::uint32_t, SessionState> sessions QX_GUARDED_BY(mu);
  std::uint32_t nextSession QX_GUARDED_BY(mu) = 1;
  std::map<std::u16string, platform::SharedSection> sections QX_GUARDED_BY(mu);
  // Series topics whose records the host made (and so publishes into), and
  // per symbol the served series topics that keep it walked by the market.
  std::set<std::u16string, std::less<>> seriesMade QX_GUARDED_BY(mu);
  std::map<std::u16string, int, std::less<>> seriesWalks QX_GUARDED_BY(mu);

  Journal journal;

  mutable qx::Mutex logMu;  // the log, its file and their settings
  // The newest lines (the file has them all), and how many were written
  // since the last Reset.
  std::deque<std::u16string> log QX_GUARDED_BY(logMu);
  std::size_t logCapacity QX_GUARDED_BY(logMu) = kDefaultLogCapacity;
  std::uint64_t logWritten QX_GUARDED_BY(logMu) = 0;
  std::u16string logPath QX_GUARDED_BY(logMu);
  bool logPathSet QX_GUARDED_BY(logMu) = false;
  // The log file, kept open between lines (reopened when its name changes).
  struct OpenLog {
    std::FILE* file = nullptr;
    std::string name;
    void Close() {
      if (file) std::fclose(file);
      file = nullptr;
      name.clear();
    }
    ~OpenLog() { Close(); }
  } logFile QX_GUARDED_BY(logMu);
  std::u16string defaultLogFolder QX_GUARDED_BY(logMu);
  std::u16string installationRoot QX_GUARDED_BY(mu);  // with its trailing "/"

  // Serving and dropping series (with the walks they keep) one at a time, so
  // that a topic subscribed and dropped at once by two sessions, or a Reset
  // meanwhile, leaves no walk behind. Taken before the engine's and `mu`.
  qx::Mutex seriesMu;
  // Before the market: its thread feeds the series until it ends.
  SeriesEngine series{SeriesEngine::Sections{
      [this](const std::u16string& name, const std::vector<std::uint8_t>& bytes) { return MakeSection(name, bytes); },
      [this](const std::u16string& name) { return DropSection(name); }}};
  // Declared after the state it uses: destroyed before it, so its thread ends
  // before anything else goes.
  MarketGenerator market;
  // Hot-change requests, likewise (its thread ends first).
  HotChangeService hotChange{HotChangeService::Ports{
      [this](std::uint32_t session, std::u16string_view strParam) {
        HostEvent ev;
        ev.type = HostEvent::Type::SetTopic;
        ev.number = 1;
        ev.param = 1;
        ev.text = u"HOTCHANGE.REQUEST";
        ev.strParam = std::u16string(strParam);
        Push(ev, session);
      },
      [this](std::u16string_view field) { return FieldText(u"HOTMONTHTABLE", field); },
      [this] {
        const std::u16string date = FieldText(u"VantoSystemTime", u"SystemDate");
        std::int32_t d = 0;
        for (char16_t c : date) d = c >= u'0' && c <= u'9' && d < 100000000 ? d * 10 + (c - u'0') : d;
        if (qx::IsValidDate(d)) return d;
        const std::time_t t = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&t, &tm);
        return static_cast<std::int32_t>((tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday);
      }}};

  Impl() {
    market.SetTradeObserver([this](const TradeEvent& t) { series.OnTrade(t); });
  }

  // A named field of a record the host holds, as text; empty when absent.
  std::u16string FieldText(std::u16string_view topic, std::u16string_view field) const {
    std::shared_ptr<store::Record> rec;
    {
      qx::MutexLock lock(mu);
      auto it = records.find(topic);
      if (it != records.end()) rec = it->second.rec->Shared();
    }
    if (!rec) return {};
    Variant value;
    if (FAILED(rec->Hash(field, &value))) return {};
    return value.vt == VT_EMPTY ? std::u16string() : value.ToU16String();
  }

  // A section of that name with these bytes (one of the same name is replaced).
  bool MakeSection(const std::u16string& name, const std::vector<std::uint8_t>& bytes) {
    if (name.empty()) return false;
    platform::SharedSection old;
    {
      qx::MutexLock lock(mu);
      auto it = sections.find(name);
      if (it != sections.end()) {
        old = std::move(it->second);
        sections.erase(it);
      }
    }
    old.Close();  // a section of the same name starts afresh with the new size
    bool existed = false;
    platform::SharedSection sec = platform::SharedSection::Create(name, bytes.empty() ? 1 : bytes.size(), &existed);
    if (!sec || existed) return false;
    if (!bytes.empty() && !sec.Write(0, bytes.data(), bytes.size())) return false;
    qx::MutexLock lock(mu);
    sections[name] = std::move(sec);
    return true;
  }

  bool DropSection(const std::u16string& name) {
    platform::SharedSection old;
    qx::MutexLock lock(mu);
    auto it = sections.find(name);
    if (it == sections.end()) return false;
    old = std::move(it->second);
    sections.erase(it);
    return true;
  }

  // The quote a series of the symbol starts from: the instrument's, or one
  // made up from the symbol.
  RecordDef QuoteSeed(std::u16string_view symbol) const {
    std::shared_ptr<const Seeds> s;
    {
      qx::MutexLock lock(mu);
      s = seeds;
    }
    const RecordDef* def = s->For(symbol);
    return s->Complete(symbol, def ? *def : RecordDef{});
  }

  // Serves a series topic's record and keeps its symbol walked by the market.
  bool ServeSeries(std::u16string_view topic, std::shared_ptr<store::Record> rec, const SeriesDef& form = {}) {
    const SeriesTopic t = ParseSeriesTopic(topic);
    if (t.kind == SeriesKind::None) return false;
    const RecordDef quote = QuoteSeed(t.symbol);
    qx::MutexLock serving(seriesMu);
    if (!series.Serve(topic, std::move(rec), quote, form)) return false;
    qx::MutexLock lock(mu);
    seriesMade.insert(std::u16string(topic));
    ++seriesWalks[t.symbol];
    auto it = records.find(t.symbol);
    if (it == records.end()) it = records.emplace(t.symbol, MakeRecord(t.symbol, &quote)).first;
    market.Add(t.symbol, it->second.rec->Shared());
    return true;
  }

  // Stops serving a series topic (outside the lock); its symbol stays walked
  // while a session subscribes it or another series needs it.
  void StopSeries(std::u16string_view topic) {
    qx::MutexLock serving(seriesMu);
    if (!series.Drop(topic)) return;
    const SeriesTopic t = ParseSeriesTopic(topic);
    qx::MutexLock lock(mu);
    auto it = seriesWalks.find(t.symbol);
    if (it == seriesWalks.end() || --it->second > 0) return;
    seriesWalks.erase(it);
    if (!SubscribedElsewhere(t.symbol, 0)) market.Remove(t.symbol);
  }

  void Load(const Scenario& s) {
    market.Stop();
    qx::MutexLock serving(seriesMu);
    series.Clear();
    series.SetDefinitions(s.series);
    std::map<std::u16string, HostRecord, std::less<>> fresh;
    for (const auto& [topic, def] : s.records) fresh[topic] = MakeRecord(topic, &def);
    auto freshSeeds = std::make_shared<const Seeds>(s.instruments, s.ticks);
    std::map<std::u16string, HostRecord, std::less<>> old;
    {
      qx::MutexLock lock(mu);
      connect = s.connect;
      instruments = s.instruments;
      seeds = std::move(freshSeeds);
      createUnknownTopics = s.createUnknownTopics;
      refusedTopics = s.refusedTopics;
      rules = s.rules;
      old.swap(records);
      records.swap(fresh);
      seriesMade.clear();
      seriesWalks.clear();
      market.Clear();  // under the lock: no subscription adds an old record afterwards
    }
    market.Configure(s.market.updatesPerSecond, s.market.seed);
    if (s.market.autoStart) market.Start();
    // old records are released here, outside the lock
  }

  // True when a session other than `except` subscribes the topic (lock held).
  bool SubscribedElsewhere(std::u16string_view topic, std::uint32_t except) const QX_REQUIRES(mu) {
    for (const auto& [id, st] : sessions)
      if (id != except && st.subscriptions.count(std::u16string(topic))) return true;
    return false;
  }

  // A copy of the answer of the newest applicable rule; *reply gets the rule
  // when it asks for a pushed reply.
  Variant Answer(RuleKind kind, LONG number, std::u16string_view text, const VARIANT* value,
                 std::optional<AnswerRule>* reply) const {
    std::uint32_t delayMs = 0;
    Variant answer;
    {
      qx::MutexLock lock(mu);
      const std::u16string valueText = ValueText(value);
      for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
        const AnswerRule& r = *it;
        if (r.kind != kind) continue;
        if (r.number && *r.number != number) continue;
        if (!TextMatches(r.match, r.text, text)) continue;
        if (r.value && *r.value != valueText) continue;
        if (r.replyType != 0 && reply) *reply = r;
        answer = r.answer;
        delayMs = r.delayMs;
        break;
      }
    }
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));  // outside the lock
    return answer;
  }

  // Posts one event to each target (connected sessions, or the one named).
  std::vector<Ticket> Push(const HostEvent& proto, std::uint32_t session, bool connectedOnly = true) {
    std::vector<std::pair<std::uint32_t, std::shared_ptr<HostClient>>> targets;
    {
      qx::MutexLock lock(mu);
      for (auto& [id, st] : sessions) {
        if (session != kAllSessions ? id != session : (connectedOnly && !st.connected)) continue;
        targets.emplace_back(id, st.client.lock());
      }
    }
    std::vector<Ticket> tickets;
    for (auto& [id, client] : targets) {
      HostEvent ev = proto;
      ev.ticket = std::make_shared<EventTicket>();
      tickets.push_back(ev.ticket);
      Ticket t = ev.ticket;
      if (!client || !client->Post(std::move(ev))) t->Complete(Variant(), false);
    }
    return tickets;
  }

  void Log(std::uint32_t session, std::u16string_view text) {
    qx::MutexLock lock(logMu);
    log.emplace_back(text);
    ++logWritten;
    if (log.size() > logCapacity) log.pop_front();
    std::u16string path = logPath;
    if (!logPathSet && !defaultLogFolder.empty()) {
      path = defaultLogFolder;
      if (path.back() != u'/') path += u'/';
      path += qx::Utf8ToUtf16("QXAsyncBridge_" + LocalStamp("%Y%m%d") + ".log");
    }
    if (path.empty()) {
      logFile.Close();
      return;
    }
    const std::string name = qx::Utf16ToUtf8(path);
    if (name != logFile.name) {
      logFile.Close();
      logFile.file = std::fopen(name.c_str(), "ab");
      if (!logFile.file) return;  // the in-memory log is what tests read; a missing folder is not fatal
      logFile.name = name;
    }
    const std::string line =
        LocalStamp("%Y-%m-%d %H:%M:%S") + " [" + std::to_string(session) + "] " + qx::Utf16ToUtf8(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), logFile.file);
    std::fflush(logFile.file);  // readable at once, as an appending writer's would be
  }

  JournalEntry Entry(JournalKind kind, std::uint32_t session) const {
    JournalEntry e;
    e.kind = kind;
    e.session = session;
    e.threadId = platform::GetCurrentThreadId();
    return e;
  }
};

struct HostControl::Access {
  static Impl& Of(HostControl& c) { return *c.impl_; }
};

namespace {
HostControl::Impl& E() { return HostControl::Access::Of(Control()); }

Variant Cookie(DWORD c) { return Variant(static_cast<std::int32_t>(c)); }
}  // namespace

namespace {
// Set by the first HostControl: the host of this process exists.
std::atomic<bool> g_hostMade{false};
}  // namespace

HostControl& Control() {
  static HostControl control;
  return control;
}

// A client process that loads the module knows nothing of this host: the
// bridge module starts it here, as the platform the client expects, so that
// the module's Connect is answered with a complete login and live quotes.
void StartEmbeddedHost() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (g_hostMade.load(std::memory_order_acquire)) return;  // set up by a test or tool: it drives the host
    Scenario s = DefaultScenario();
    s.connect.completeLogin = true;
    s.market.autoStart = true;
    Control().LoadScenario(s);
  });
}

void SetInstallationRoot(const std::u16string& root) {
  HostControl::Impl& e = E();
  qx::MutexLock lock(e.mu);
  e.installationRoot = root;
}

void SetDefaultLogFolder(const std::u16string& folder) {
  HostControl::Impl& e = E();
  qx::MutexLock lock(e.logMu);
  e.defaultLogFolder = folder;
}

// ---- HostSession ---------------------------------------------------------------

std::unique_ptr<HostSession> OpenSession(std::weak_ptr<HostClient> client) {
  HostControl::Impl& e = E();
  std::uint32_t id;
  {
    qx::MutexLock lock(e.mu);
    id = e.nextSession++;
    e.sessions[id].client = std::move(client);
  }
  e.journal.Append(e.Entry(JournalKind::SessionOpened, id));
  return std::unique_ptr<HostSession>(new HostSession(id));
}

HostSession::~HostSession() { Close(); }

void HostSession::Close() {
  {
    qx::MutexLock lock(closeMu_);
    if (closed_) return;
    closed_ = true;
  }
  HostControl::Impl& e = E();
  std::vector<std::u16string> unserved;  // series topics nobody subscribes any more
  {
    qx::MutexLock lock(e.mu);
    auto s = e.sessions.find(id_);
    if (s != e.sessions.end()) {
      for (const std::u16string& topic : s->second.subscriptions) {
        if (e.SubscribedElsewhere(topic, id_)) continue;
        if (!e.seriesWalks.count(topic)) e.market.Remove(topic);
        if (e.seriesMade.count(topic)) unserved.push_back(topic);
      }
      e.sessions.erase(s);
    }
  }
  for (const std::u16string& topic : unserved) e.StopSeries(topic);
  e.journal.Append(e.Entry(JournalKind::SessionClosed, id_));
}

LONG HostSession::RegisterTopic(std::u16string_view name, LONG kind) {
  HostControl::Impl& e = E();
  JournalEntry j = e.Entry(JournalKind::RegisterTopic, id_);
  j.text = std::u16string(name);
  j.number = kind;
  DWORD cookie = 0;
  if (!name.empty()) {
    qx::MutexLock lock(e.mu);
    auto it = e.records.find(name);
    if (it == e.records.end()) it = e.records.emplace(std::u16string(name), MakeRecord(name, nullptr)).first;
    it->second.kind = kind;
    cookie = it->second.rec->Cookie();
  }
  j.result = Cookie(cookie);
  e.journal.Append(std::move(j));
  return static_cast<LONG>(cookie);
}

LONG HostSession::SubscribeTopic(std::u16string_view topic) {
  HostControl::Impl& e = E();
  e.WaitWhileHeld(topic);
  JournalEntry j = e.Entry(JournalKind::SubscribeTopic, id_);
  j.text = std::u16string(topic);
  DWORD cookie = 0;
  const bool quote = IsQuoteTopic(topic);
  const bool seriesTopic = ParseSeriesTopic(topic).kind != SeriesKind::None;
  std::shared_ptr<store::Record> serve;  // a series record of the host's that is not served yet
  // Files the subscription of an existing record (lock held).
  auto subscribe = [&](HostRecord& r) QX_REQUIRES(e.mu) {
    cookie = r.rec->Cookie();
    auto s = e.sessions.find(id_);
    if (s != e.sessions.end()) s->second.subscriptions.insert(std::u16string(topic));
    if (quote) e.market.Add(topic, r.rec->Shared());
    if (seriesTopic && e.seriesMade.count(topic)) serve = r.rec->Shared();
  };
  std::shared_ptr<const Seeds> seeds;  // set when a new record is to be made
  if (!topic.empty()) {
    qx::MutexLock lock(e.mu);
    bool refused = false;
    for (const std::u16string& p : e.refusedTopics) refused = refused || TopicMatches(p, topic);
    if (!refused) {
      auto it = e.records.find(topic);
      if (it != e.records.end())
        subscribe(it->second);
      else if (e.createUnknownTopics)
        seeds = e.seeds;
    }
  }
  if (seeds) {
    // The new record is built outside the lock, so that other sessions (and
    // a burst of thousands of subscriptions) do not wait on each other.
    // A series record starts empty: the host fills it with the series.
    const RecordDef* def = seriesTopic ? nullptr : seeds->For(topic);
    RecordDef synthetic;
    if (!def && quote && e.market.Running()) {
      synthetic = seeds->Complete(topic);
      def = &synthetic;
    }
    HostRecord fresh = MakeRecord(topic, def);
    HostRecord unused;  // another caller made the record first; released outside the lock
    {
      qx::MutexLock lock(e.mu);
      auto it = e.records.find(topic);
      if (it == e.records.end()) {
        it = e.records.emplace(std::u16string(topic), std::move(fresh)).first;
        if (seriesTopic) e.seriesMade.insert(std::u16string(topic));
      } else {
        unused = std::move(fresh);
      }
      subscribe(it->second);
    }
  }
  if (serve && !e.series.Serves(topic)) e.ServeSeries(topic, std::move(serve));
  j.result = Cookie(cookie);
  e.journal.Append(std::move(j));
  return static_cast<LONG>(cookie);
}

void HostSession::UnsubscribeTopic(std::u16string_view topic) {
  HostControl::Impl& e = E();
  e.WaitWhileHeld(topic);
  JournalEntry j = e.Entry(JournalKind::UnsubscribeTopic, id_);
  j.text = std::u16string(topic);
  bool unserve = false;
  {
    qx::MutexLock lock(e.mu);
    auto s = e.sessions.find(id_);
    if (s != e.sessions.end() && s->second.subscriptions.erase(j.text) && !e.SubscribedElsewhere(topic, id_)) {
      if (!e.seriesWalks.count(topic)) e.market.Remove(topic);
      unserve = e.seriesMade.count(topic) != 0;
    }
  }
  if (unserve) e.StopSeries(topic);
  e.journal.Append(std::move(j));
}

LONG HostSession::GetTopicRecord(std::u16string_view topic) {
  HostControl::Impl& e = E();
  JournalEntry j = e.Entry(JournalKind::GetTopicRecord, id_);
  j.text = std::u16string(topic);
  DWORD cookie = 0;
  {
    qx::MutexLock lock(e.mu);
    auto it = e.records.find(topic);
    if (it != e.records.end()) cookie = it->second.rec->Cookie();
  }
  j.result = Cookie(cookie);
  e.journal.Append(std::move(j));
  return static_cast<LONG>(cookie);
}

namespace {
// True when `name` may become part of a file name.
bool IsPlainFileName(std::u16string_view name) {
  if (name.empty() || name.find(u"..") != std::u16string_view::npos) return false;
  for (char16_t c : name)
    if (c < 0x20 || c == 0x7f || c == u'/' || c == u'\\') return false;
  return true;
}

// One read-only connection to the symbol database last asked for
// information objects, with its prepared statement. It is opened again when
// the path changes or the file at the path is another one (a copy renamed
// over it, say); writes into the same file SQLite sees by itself.
class InformationDb {
 public:
  // The information object of `key` in `file`: empty text when the key is
  // absent or the file holds no such table; false when it cannot be opened.
  bool Find(const std::string& file, const std::string& key, std::string& text) {
    qx::MutexLock lock(mu_);
    struct stat now {};
    if (::stat(file.c_str(), &now) != 0) {
      Close();
      return false;
    }
    if (!st_ || file != path_ || !SameFile(now, identity_)) {
      Close();
      if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        Close();
        return false;
      }
      if (sqlite3_prepare_v2(db_, "SELECT JsonString FROM SymbolInfo WHERE Symbol = ?1 LIMIT 1", -1, &st_, nullptr) !=
          SQLITE_OK) {
        Close();
        return true;
      }
      path_ = file;
      identity_ = now;
    }
    sqlite3_bind_text(st_, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st_) == SQLITE_ROW)
      if (const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st_, 0))) text = t;
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    return true;
  }

 private:
  static bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
  }

  void Close() QX_REQUIRES(mu_) {
    sqlite3_finalize(st_);
    st_ = nullptr;
    sqlite3_close(db_);
    db_ = nullptr;
    path_.clear();
  }

  qx::Mutex mu_;
  std::string path_ QX_GUARDED_BY(mu_);
  struct stat identity_ QX_GUARDED_BY(mu_) {};
  sqlite3* db_ QX_GUARDED_BY(mu_) = nullptr;
  sqlite3_stmt* st_ QX_GUARDED_BY(mu_) = nullptr;
};

bool InformationObject(const std::string& file, const std::string& key, std::string& text) {
  static InformationDb* const db = new InformationDb;  // kept to the end of the process
  return db->Find(file, key, text);
}

// The information query without an answer rule: the field of the key's
// information object in the installation's symbol database of the session's
// system ("ALL": the whole object), as the reference data reads it there.
// An empty string when the key or field is absent; no answer without the
// database.
Variant InformationAnswer(std::uint32_t session, std::u16string_view key, const VARIANT* pvParam) {
  HostControl::Impl& e = E();
  std::u16string root, system;
  {
    qx::MutexLock lock(e.mu);
    root = e.installationRoot;
    auto s = e.sessions.find(session);
    if (s != e.sessions.end()) system = s->second.systemName;
  }
  if (root.empty() || !IsPlainFileName(system)) return Variant();
  const std::string file = qx::Utf16ToUtf8(root) + "Data/API/Plumtart_" + qx::Utf16ToUtf8(system) + ".db";
  std::string text;
  if (!InformationObject(file, qx::Utf16ToUtf8(key), text)) return Variant();
  const std::string field = qx::Utf16ToUtf8(ValueText(pvParam));
  if (field == "ALL") return Variant(std::u16string_view(qx::Utf8ToUtf16(text)));
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  std::u16string answer;
  if (!doc.HasParseError() && doc.IsObject()) {
    const rapidjson::Document& object = doc;
    const auto it = object.FindMember(rapidjson::Value(rapidjson::StringRef(field.data(), field.size())));
    if (it != object.MemberEnd() && it->value.IsString())
      answer = qx::Utf8ToUtf16(std::string_view(it->value.GetString(), it->value.GetStringLength()));
  }
  return Variant(std::u16string_view(answer));
}

// Files a pass-through call and pushes a rule's reply, if any, to the session.
Variant PassThrough(std::uint32_t session, JournalKind kind, RuleKind rule, LONG number, LONG param,
                    std::u16string_view text, std::u16string_view strParam, const VARIANT* pvParam) {
  HostControl::Impl& e = E();
  JournalEntry j = e.Entry(kind, session);
  j.text = std::u16string(text);
  j.strParam = std::u16string(strParam);
  j.number = number;
  j.param = param;
  if (pvParam) j.value = Variant(*pvParam);
  std::optional<AnswerRule> reply;
  Variant answer = e.Answer(rule, number, rule == RuleKind::PublishTopic ? text : strParam, pvParam, &reply);
  if (rule == RuleKind::Query && number == qx::contracts::bridge::kQueryInformation && answer.vt == VT_EMPTY)
    answer = InformationAnswer(session, strParam, pvParam);
  j.result = answer;
  e.journal.Append(std::move(j));
  if (rule == RuleKind::PublishTopic && text == u"HOTCHANGE.REQUEST" && param == 0)
    e.hotChange.OnRequest(session, strParam);
  if (reply) {
    HostEvent ev;
    ev.type = HostEvent::Type::SystemCommand;
    ev.number = reply->replyType;
    ev.param = param;
    ev.text = ValueText(pvParam);
    if (ev.text.empty()) ev.text = std::u16string(strParam);
    ev.value = reply->replyValue;
    e.Push(ev, session);
  }
  return answer;
}
}  // namespace

Variant HostSession::PublishTopic(std::u16string_view topic, LONG kind, LONG lParam, std::u16string_view strParam,
                                  const VARIANT* pvParam) {
  return PassThrough(id_, JournalKind::PublishTopic, RuleKind::PublishTopic, kind, lParam, topic, strParam, pvParam);
}

Variant HostSession::SendCommand(LONG command, LONG param, std::u16string_view strParam, const VARIANT* pvParam) {
  return PassThrough(id_, JournalKind::SendCommand, RuleKind::SendCommand, command, param, {}, strParam, pvParam);
}

Variant HostSession::Query(LONG query, LONG param, std::u16string_view strParam, const VARIANT* pvParam) {
  return PassThrough(id_, JournalKind::Query, RuleKind::Query, query, param, {}, strParam, pvParam);
}

void HostSession::WriteLog(std::u16string_view text) {
  HostControl::Impl& e = E();
  JournalEntry j = e.Entry(JournalKind::WriteLog, id_);
  j.text = std::u16string(text);
  e.journal.Append(std::move(j));
  e.Log(id_, text);
}

Variant HostSession::Connect(std::u16string_view host, std::u16string_view systemName, std::u16string_view appKey,
                             LONG connectType) {
  HostControl::Impl& e = E();
  JournalEntry j = e.Entry(JournalKind::Connect, id_);
  j.text = std::u16string(host);
  j.strParam = std::u16string(systemName);
  j.appKey = std::u16string(appKey);
  j.number = connectType;
  ConnectDef def;
  {
    qx::MutexLock lock(e.mu);
    def = e.connect;
    auto s = e.sessions.find(id_);
    if (s != e.sessions.end()) {
      s->second.connected = def.accept;
      s->second.systemName = std::u16string(systemName);
    }
  }
  Variant answer;
  if (!def.accept) answer = Variant(std::u16string_view(def.refusal));
  j.result = answer;
  e.journal.Append(std::move(j));
  if (def.accept && def.autoLogin) {
    HostEvent init;
    init.number = 1;
    init.param = 1;
    init.delayMs = def.initDelayMs;
    e.Push(init, id_);
    HostEvent login;
    login.number = 1;
    login.param = 2;
    login.text = def.hostId;
    login.value = def.loginParam;
    login.delayMs = def.loginDelayMs;
    login.completesLogin = def.completeLogin;
    e.Push(login, id_);
  }
  return answer;
}

void HostSession::Disconnect() {
  HostControl::Impl& e = E();
  {
    qx::MutexLock lock(e.mu);
    auto s = e.sessions.find(id_);
    if (s != e.sessions.end()) s->second.connected = false;
  }
  e.journal.Append(e.Entry(JournalKind::Disconnect, id_));
}

void HostSession::EventAnswered(const HostEvent& event, const VARIANT& answer) {
  HostControl::Impl& e = E();
  JournalEntry j = e.Entry(
      event.type == HostEvent::Type::SystemCommand ? JournalKind::SystemCommandAnswered : JournalKind::SetTopicAnswered,
      id_);
  j.text = event.text;
  j.strParam = event.strParam;
  j.number = event.number;
  j.param = event.param;
  j.value = event.value;
  j.result = Variant(answer);
  // The module has taken the login (its records are obtained and listened
  // to by the time it answers): what a platform sends next, before the
  // answer is filed.
  if (event.completesLogin)
    for (std::u16string_view topic : kLoginRecords) Control().UpdateRecord(topic, {});
  e.journal.Append(std::move(j));
}

// ---- HostControl ---------------------------------------------------------------

HostControl::HostControl() : impl_(std::make_unique<Impl>()) {
  g_hostMade.store(true, std::memory_order_release);
  impl_->Load(DefaultScenario());
}

HostControl::~HostControl() {
  impl_->ReleaseHolds();
  impl_->market.Stop();
}

void HostControl::LoadScenario(const Scenario& scenario) { impl_->Load(scenario); }

bool HostControl::LoadScenarioText(std::string_view json, std::string* error) {
  Scenario s;
  if (!ParseScenario(json, &s, error)) return false;
  impl_->Load(s);
  return true;
}

bool HostControl::LoadScenarioFile(const std::string& path, std::string* error) {
  Scenario s;
  if (!sim::host::LoadScenarioFile(path, &s, error)) return false;
  impl_->Load(s);
  return true;
}

void HostControl::Reset() { Reset(DefaultScenario()); }

void HostControl::Reset(const Scenario& scenario) {
  impl_->ReleaseHolds();
  impl_->hotChange.Reset();
  impl_->Load(scenario);
  std::map<std::u16string, platform::SharedSection> sections;
  {
    qx::MutexLock lock(impl_->mu);
    sections.swap(impl_->sections);
    for (auto& [id, st] : impl_->sessions) st.subscriptions.clear();
    impl_->market.Clear();  // nothing is subscribed any more
  }
  impl_->journal.Clear();
  impl_->journal.SetCapacity(Journal::kDefaultCapacity);
  std::deque<std::u16string> log;  // freed outside the lock
  qx::MutexLock lock(impl_->logMu);
  log.swap(impl_->log);
  impl_->logWritten = 0;
  impl_->logCapacity = kDefaultLogCapacity;
}

std::vector<InstrumentDef> HostControl::Instruments() const {
  qx::MutexLock lock(impl_->mu);
  return impl_->instruments;
}

DWORD HostControl::DefineRecord(std::u16string_view topic, const RecordDef& def) {
  if (topic.empty()) return 0;
  HostRecord fresh = MakeRecord(topic, &def);
  const DWORD cookie = fresh.rec->Cookie();
  HostRecord old;
  bool unserve = false;
  {
    qx::MutexLock lock(impl_->mu);
    auto it = impl_->records.find(topic);
    if (it != impl_->records.end()) {
      old = std::move(it->second);
      it->second = std::move(fresh);
      if (impl_->market.Contains(topic)) impl_->market.Add(topic, it->second.rec->Shared());
    } else {
      impl_->records.emplace(std::u16string(topic), std::move(fresh));
    }
    unserve = impl_->seriesMade.erase(std::u16string(topic)) != 0;  // the defined record is the test's own
  }
  if (unserve) impl_->StopSeries(topic);
  return cookie;
}

bool HostControl::RemoveRecord(std::u16string_view topic) {
  HostRecord old;
  bool unserve = false;
  {
    qx::MutexLock lock(impl_->mu);
    auto it = impl_->records.find(topic);
    if (it == impl_->records.end()) return false;
    old = std::move(it->second);
    impl_->records.erase(it);
    impl_->market.Remove(topic);
    unserve = impl_->seriesMade.erase(std::u16string(topic)) != 0;
  }
  if (unserve) impl_->StopSeries(topic);
  return true;
}

DWORD HostControl::Cookie(std::u16string_view topic) const {
  qx::MutexLock lock(impl_->mu);
  auto it = impl_->records.find(topic);
  return it == impl_->records.end() ? 0 : it->second.rec->Cookie();
}

std::shared_ptr<sim::store::Record> HostControl::Record(std::u16string_view topic) const {
  qx::MutexLock lock(impl_->mu);
  auto it = impl_->records.find(topic);
  return it == impl_->records.end() ? nullptr : it->second.rec->Shared();
}

std::vector<std::u16string> HostControl::Topics() const {
  qx::MutexLock lock(impl_->mu);
  std::vector<std::u16string> out;
  for (const auto& [topic, r] : impl_->records) out.push_back(topic);
  return out;
}

bool HostControl::UpdateRecord(std::u16string_view topic, const std::vector<FieldUpdate>& items) {
  std::shared_ptr<sim::store::Record> rec = Record(topic);
  if (!rec) return false;
  bool ok = true;
  const std::int32_t handle = rec->BeginUpdate();
  for (const FieldUpdate& f : items) {
    HRESULT hr = E_INVALIDARG;
    Variant key;
    switch (f.kind) {
      case FieldUpdate::Kind::Number:
        key = Variant(static_cast<std::int32_t>(f.index));
        hr = rec->SetValue(handle, sim::store::kKindValue, key, f.value);
        break;
      case FieldUpdate::Kind::String:
        key = Variant(static_cast<std::int32_t>(f.index));
        hr = rec->SetValue(handle, sim::store::kKindString, key, f.value);
        break;
      case FieldUpdate::Kind::Field:
        hr = rec->SetHash(f.name, f.value, handle);
        break;
    }
    ok = ok && SUCCEEDED(hr);
  }
  ok = SUCCEEDED(rec->EndUpdate(handle)) && ok;
  return ok;
}

void HostControl::SetConnectBehaviour(const ConnectDef& def) {
  qx::MutexLock lock(impl_->mu);
  impl_->connect = def;
}

ConnectDef HostControl::GetConnectBehaviour() const {
  qx::MutexLock lock(impl_->mu);
  return impl_->connect;
}

void HostControl::AcceptConnect() {
  qx::MutexLock lock(impl_->mu);
  impl_->connect.accept = true;
}

void HostControl::RefuseConnect(std::u16string_view text) {
  qx::MutexLock lock(impl_->mu);
  impl_->connect.accept = false;
  impl_->connect.refusal = std::u16string(text);
}

void HostControl::RefuseTopic(std::u16string_view pattern) {
  if (pattern.empty()) return;
  qx::MutexLock lock(impl_->mu);
  impl_->refusedTopics.emplace_back(pattern);
}

void HostControl::HoldTopic(std::u16string_view pattern) {
  if (pattern.empty()) return;
  qx::MutexLock lock(impl_->holdMu);
  impl_->heldTopics.emplace_back(pattern);
}

void HostControl::ReleaseHeldTopics() { impl_->ReleaseHolds(); }

std::size_t HostControl::HeldCalls() const {
  qx::MutexLock lock(impl_->holdMu);
  return impl_->heldCalls;
}

std::vector<std::uint32_t> HostControl::Sessions() const {
  qx::MutexLock lock(impl_->mu);
  std::vector<std::uint32_t> out;
  for (const auto& [id, st] : impl_->sessions) out.push_back(id);
  return out;
}

std::vector<std::uint32_t> HostControl::ConnectedSessions() const {
  qx::MutexLock lock(impl_->mu);
  std::vector<std::uint32_t> out;
  for (const auto& [id, st] : impl_->sessions)
    if (st.connected) out.push_back(id);
  return out;
}

std::vector<std::u16string> HostControl::Subscriptions(std::uint32_t session) const {
  qx::MutexLock lock(impl_->mu);
  auto it = impl_->sessions.find(session);
  if (it == impl_->sessions.end()) return {};
  return {it->second.subscriptions.begin(), it->second.subscriptions.end()};
}

std::vector<Ticket> HostControl::SendSystemInit(std::uint32_t session) {
  return SendSystemCommand(bridge::kSysCmdTypeSystem, bridge::kSysCmdCodeSystemInit, u"", Variant(), session);
}

std::vector<Ticket> HostControl::SendLogin(std::uint32_t session) {
  ConnectDef def = GetConnectBehaviour();
  return SendSystemCommand(bridge::kSysCmdTypeSystem, bridge::kSysCmdCodeLogin, def.hostId, def.loginParam, session);
}

std::vector<Ticket> HostControl::SendSystemCommand(LONG type, LONG code, std::u16string_view text, const VARIANT& param,
                                                   std::uint32_t session) {
  HostEvent ev;
  ev.type = HostEvent::Type::SystemCommand;
  ev.number = type;
  ev.param = code;
  ev.text = std::u16string(text);
  ev.value = Variant(param);
  return impl_->Push(ev, session);
}

std::vector<Ticket> HostControl::SendSetTopic(std::u16string_view topic, LONG msgType, LONG lParam,
                                              std::u16string_view strParam, const VARIANT& param,
                                              std::uint32_t session) {
  HostEvent ev;
  ev.type = HostEvent::Type::SetTopic;
  ev.number = msgType;
  ev.param = lParam;
  ev.text = std::u16string(topic);
  ev.strParam = std::u16string(strParam);
  ev.value = Variant(param);
  return impl_->Push(ev, session);
}

bool HostControl::CreateSection(const std::u16string& name, const std::vector<std::uint8_t>& bytes) {
  return impl_->MakeSection(name, bytes);
}

bool HostControl::RemoveSection(const std::u16string& name) { return impl_->DropSection(name); }

void HostControl::AddSeriesDefinition(const SeriesDef& def) { impl_->series.AddDefinition(def); }

bool HostControl::PublishSeries(std::u16string_view topic, const SeriesDef& form) {
  if (impl_->series.Publish(topic, form)) return true;
  std::shared_ptr<sim::store::Record> rec = Record(topic);
  return rec && impl_->ServeSeries(topic, std::move(rec), form);
}

std::size_t HostControl::AppendSeries(std::u16string_view topic, std::size_t items) {
  return impl_->series.Append(topic, items);
}

bool HostControl::ReviseLastBar(std::u16string_view topic) { return impl_->series.ReviseLastBar(topic); }

bool HostControl::ResetSeries(std::u16string_view topic) { return impl_->series.SendReset(topic); }

bool HostControl::AcknowledgeSeries(std::u16string_view topic) { return impl_->series.SendAcknowledge(topic); }

std::vector<std::u16string> HostControl::SeriesSections(std::u16string_view topic) const {
  return impl_->series.SectionNames(topic);
}

bool HostControl::RemoveSeriesSection(std::u16string_view topic) { return impl_->series.RemoveNewestSection(topic); }

bool HostControl::ReplaceSeriesSection(std::u16string_view topic, const std::vector<std::uint8_t>& bytes) {
  return impl_->series.ReplaceNewestSection(topic, bytes);
}

bool HostControl::ServesSeries(std::u16string_view topic) const { return impl_->series.Serves(topic); }

void HostControl::AddRule(const AnswerRule& rule) {
  qx::MutexLock lock(impl_->mu);
  impl_->rules.push_back(rule);
}

void HostControl::SetHotChangeBehaviour(const HotChangeBehaviour& behaviour) {
  impl_->hotChange.SetBehaviour(behaviour);
}

HotChangeBehaviour HostControl::GetHotChangeBehaviour() const { return impl_->hotChange.Behaviour(); }

bool HostControl::WriteHotChangeFiles(std::u16string_view name) {
  return impl_->hotChange.WriteFiles(std::u16string(name));
}

void HostControl::ClearRules() {
  qx::MutexLock lock(impl_->mu);
  impl_->rules.clear();
}

void HostControl::StartMarket() { impl_->market.Start(); }

void HostControl::StopMarket() { impl_->market.Stop(); }

bool HostControl::MarketRunning() const { return impl_->market.Running(); }

void HostControl::SetMarketRate(double perSecond) { impl_->market.SetRate(perSecond); }

double HostControl::MarketRate() const { return impl_->market.Rate(); }

std::size_t HostControl::StepMarket(std::size_t events) { return impl_->market.Step(events); }

std::size_t HostControl::MarketTopicCount() const { return impl_->market.Size(); }

Journal& HostControl::GetJournal() { return impl_->journal; }

std::vector<std::u16string> HostControl::LogLines() const {
  qx::MutexLock lock(impl_->logMu);
  return {impl_->log.begin(), impl_->log.end()};
}

std::uint64_t HostControl::LogLinesWritten() const {
  qx::MutexLock lock(impl_->logMu);
  return impl_->logWritten;
}

std::size_t HostControl::LogLinesKept() const {
  qx::MutexLock lock(impl_->logMu);
  return impl_->log.size();
}

void HostControl::SetLogCapacity(std::size_t lines) {
  std::deque<std::u16string> old;  // freed outside the lock
  qx::MutexLock lock(impl_->logMu);
  impl_->logCapacity = lines < 1 ? 1 : lines;
  while (impl_->log.size() > impl_->logCapacity) {
    old.push_back(std::move(impl_->log.front()));
    impl_->log.pop_front();
  }
}

void HostControl::SetLogFile(const std::u16string& path) {
  qx::MutexLock lock(impl_->logMu);
  impl_->logPath = path;
  impl_->logPathSet = true;
  impl_->logFile.Close();
}

std::u16string HostControl::LogFile() const {
  qx::MutexLock lock(impl_->logMu);
  if (impl_->logPathSet || impl_->defaultLogFolder.empty()) return impl_->logPath;
  std::u16string path = impl_->defaultLogFolder;
  if (path.back() != u'/') path += u'/';
  return path + qx::Utf8ToUtf16("QXAsyncBridge_" + LocalStamp("%Y%m%d") + ".log");
}

}  // namespace sim::host
