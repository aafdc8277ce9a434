// The underlying fields of the instrument information: "Underlying",
// "Underlying.F" (also asked as "Future") and "Underlying.O" resolved from
// their field answer to a contract, and "Underlying.G", the underlying the
// greeks calculation of an option uses, chosen by the host's greeks settings.
#include <algorithm>

#include "common/format.h"
#include "platform/profile.h"
#include "refdata/instrument_keys.h"

namespace qx::refdata {
namespace {

using MonthTable = RefDataHost::MonthTable;

bool Contains(std::u16string_view s, std::u16string_view part) { return s.find(part) != std::u16string_view::npos; }

// The `index`-th "."-part of `s`; empty when it has fewer parts.
std::u16string_view PartOf(std::u16string_view s, std::size_t index) {
  const std::vector<std::u16string_view> parts = SplitDots(s);
  return index < parts.size() ? parts[index] : std::u16string_view();
}

std::vector<std::u16string_view> Split(std::u16string_view s, char16_t separator) {
  std::vector<std::u16string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t at = s.find(separator, start);
    pieces.push_back(s.substr(start, at == std::u16string_view::npos ? at : at - start));
    if (at == std::u16string_view::npos) return pieces;
    start = at + 1;
  }
}

// The cache key of a resolved underlying answer. It begins with a control
// character, which no identifier holds, so it never meets a key of the
// product-key entries.
std::u16string ResolvedKey(std::u16string_view field, std::u16string_view symbol) {
  return qx::FormatW(u"\x01%s\x01%s", field, symbol);
}

}  // namespace

std::shared_ptr<const InstrumentInfo::Mapping> InstrumentInfo::SymbolMapping() {
  std::u16string raw;
  std::shared_ptr<const Mapping> loaded;
  {
    qx::MutexLock lock(mappingLock_);
    if (mapping_) return mapping_;
    const std::u16string path = SettingsPath();
    if (path.empty()) return std::make_shared<const Mapping>();  // read once the settings file is known
    // The whole value, however long.
    raw = platform::GetProfileString(u"PLUMtart", u"SymbolMapping", u"", path);
    auto mapping = std::make_shared<Mapping>();
    // "<product key>|<underlying prefix>|<futures product>;..."; an entry of
    // fewer than three texts, or whose futures product is no product key,
    // applies to nothing.
    for (std::u16string_view entry : Split(raw, u';')) {
      const std::vector<std::u16string_view> texts = Split(entry, u'|');
      if (texts.size() < 3 || texts[0].empty() || SplitDots(texts[2]).size() < 4) continue;
      mapping->push_back({std::u16string(texts[0]), std::u16string(texts[1]), std::u16string(texts[2])});
    }
    mapping_ = std::move(mapping);
    loaded = mapping_;
  }
  Log(u"SymbolMapping:" + raw);
  return loaded;
}

std::u16string InstrumentInfo::RealUnderlying(std::u16string_view option, std::u16string_view underlying,
                                              std::u16string_view month) {
  if (links_) return links_->RealUnderlying(option, underlying, month);
  if (underlying.empty() || month.empty() || !Contains(underlying, u"QX.F")) return std::u16string(underlying);
  return qx::FormatW(u"%s.%s", underlying, month);
}

std::u16string InstrumentInfo::OptionProductOf(const Keys& keys) {
  std::u16string_view exchange = keys.parts[2];
  if (exchange.starts_with(u"U_")) exchange.remove_prefix(2);
  const std::u16string product = qx::FormatW(u"%s.%s", exchange, keys.parts[3]);
  std::u16string option;
  if (host_.LookupFutureOption(product, &option) && !option.empty()) return option;
  return product;
}

std::u16string InstrumentInfo::Underlying(const Keys& keys, std::u16string_view symbol, std::u16string_view field,
                                          std::u16string answer, bool found) {
  const std::shared_ptr<const Mapping> mapping = SymbolMapping();
  const std::u16string cacheKey = ResolvedKey(field, symbol);
  std::u16string cached;
  if (CacheLookup(cacheKey, &cached)) return cached;
  const std::uint64_t generation = Generation();

  const bool option = keys.type == u"O";
  const std::u16string_view month = keys.parts.size() > 4 ? keys.parts[4] : std::u16string_view();
  const auto it =
      std::find_if(mapping->begin(), mapping->end(), [&](const MappingEntry& e) { return e.key == keys.product; });
  const MappingEntry* entry = it == mapping->end() ? nullptr : &*it;

  if (field == u"Underlying.O") {
    if (option) {
      answer = keys.product;
    } else if (entry) {
      answer = month.empty() ? entry->futures : qx::FormatW(u"%s.%s", entry->futures, month);
    } else {
      const std::u16string product = u"QX.O." + OptionProductOf(keys);
      if (links_ && links_->SearchFinds(3, product))
        answer = month.empty() ? product : qx::FormatW(u"%s.%s", product, month);
    }
    Log(qx::FormatW(u"GetUnderlying.O ret:Symbol=%s, Key=%s, strResult=%s", symbol, keys.product, answer));
  } else if (entry) {
    // The mapped futures product; a stock's "Underlying" takes the month of
    // that product's hot contract.
    const std::u16string_view exchange = PartOf(entry->futures, 2), product = PartOf(entry->futures, 3);
    std::u16string m(month);
    if (field == u"Underlying" && keys.type == u"S")
      m = std::u16string(PartOf(host_.MonthTableField(MonthTable::kHot, entry->futures + u".HOT"), 4));
    if (!m.empty() && entry->prefix != u"NULL") {
      const std::u16string contract = qx::FormatW(u"%s.%s", entry->prefix, m);
      answer = !ContractName(contract).empty() ? contract : qx::FormatW(u"QX.F.U_%s.%s.%s", exchange, product, m);
    } else {
      answer = qx::FormatW(u"QX.F.U_%s.%s", exchange, product);
    }
    Log(qx::FormatW(u"GetRealUnderlying ret:Symbol=%s, Key=%s, strResult=%s", symbol, keys.product, answer));
  } else {
    // An option's own field, else (a futures or stock identifier) the field
    // of the option product that the host maps its product to; without a
    // month, the month of that option product's hot contract. An
    // "Underlying" on the exchange TWF is taken as it is.
    const std::u16string optionProduct = option ? keys.product : u"QX.O." + OptionProductOf(keys);
    std::u16string m(month), hot;
    const std::u16string hotKey = optionProduct + u".HOT";
    if (m.empty()) {
      hot = host_.MonthTableField(MonthTable::kHot, hotKey);
      m = std::u16string(PartOf(hot, 4));
    }
    if (answer.empty() && !option) {
      std::vector<std::u16string_view> parts = SplitDots(optionProduct);
      if (parts.size() >= 4 && IsPlainIdentifier(optionProduct))
        answer = FieldAnswer(Keys::Of(optionProduct, std::move(parts)), field, field, &found);
    }
    if (!option || month.empty())
      Log(qx::FormatW(u"%s:SymbolID=%s, Key=%s, %s, %s", field, symbol, hotKey, hot, answer));
    if (!(field == u"Underlying" && Contains(answer, u".TWF."))) answer = RealUnderlying(symbol, answer, m);
    Log(qx::FormatW(u"GetRealUnderlying ret:Symbol=%s, Key=%s, strResult=%s", symbol, keys.product, answer));
  }
  // Nothing is kept while the field's sources or the names cannot be reached.
  if (found && (!links_ || links_->NamesReadable())) CacheStore(cacheKey, answer, generation);
  return answer;
}

InstrumentInfo::GreeksKeys InstrumentInfo::KeysForGreeks(const Keys& keys, std::u16string_view symbol) {
  {
    qx::MutexLock lock(greeksLock_);
    if (const GreeksKeys* known = greeksKeys_.Find(symbol)) return *known;
  }
  const std::uint64_t generation = Generation();
  GreeksKeys g;
  g.exchange = std::u16string(keys.parts[2]);
  g.product = std::u16string(keys.parts[3]);
  g.month = std::u16string(keys.parts[4]);
  g.product2 = g.product;
  bool found = true;
  if (g.exchange == u"SSE" || g.exchange == u"SZSE") {
    g.kind = u"Stock";
    if (!FieldAnswer(keys, u"SetPRIADJ", u"SetPRIADJ", &found).empty() && !g.product2.empty()) g.product2.pop_back();
  } else if (g.exchange == u"CFFEX" || Contains(symbol, u"O.TWF.")) {
    g.kind = u"Index";
  } else {
    g.kind = u"Future";
  }
  if (!found) return g;  // the price adjustment is not known yet
  qx::MutexLock lock(greeksLock_);
  if (Generation() == generation) greeksKeys_.SetAt(symbol, g);
  return g;
}

InstrumentInfo::GreeksCandidates InstrumentInfo::CandidatesForGreeks(const GreeksKeys& g, std::u16string_view symbol,
                                                                     bool* found) {
  auto field = [&](std::u16string_view product, std::u16string_view name) {
    const std::u16string id = qx::FormatW(u"QX.O.%s.%s", g.exchange, product);
    std::vector<std::u16string_view> parts = SplitDots(id);
    if (parts.size() != 4 || !IsPlainIdentifier(id)) return std::u16string();
    bool reached = true;
    std::u16string value = FieldAnswer(Keys::Of(id, std::move(parts)), name, name, &reached);
    *found = *found && reached;
    return value;
  };
  GreeksCandidates c;
  // The option product's underlying, with the option's month unless it is a
  // TWF one (an index there).
  c.underlying = field(g.product2, u"Underlying");
  if (Contains(c.underlying, u"QX.F") && g.exchange != u"TWF") c.underlying += u"." + g.month;
  const std::u16string futures = field(g.product, u"Underlying.F");
  c.future = RealUnderlying(symbol, futures, g.month);
  if (Contains(futures, u"QX.F.U_")) {
    const std::u16string hot =
        host_.MonthTableField(MonthTable::kHot, qx::FormatW(u"QX.O.%s.%s.HOT", g.exchange, g.product));
    const std::u16string_view hotMonth = PartOf(hot, 4);
    if (!hotMonth.empty()) c.hot = qx::FormatW(u"%s.%s", futures, hotMonth);
  } else if (!futures.empty()) {
    c.hot = host_.MonthTableField(MonthTable::kHot, futures + u".HOT");
  }
  c.synthetic = qx::FormatW(u"QX.F.U_%s.%s.%s", g.exchange, g.product2, g.month);
  return c;
}

std::u16string InstrumentInfo::GreeksUnderlying(const Keys& keys, std::u16string_view symbol) {
  if (keys.parts.size() < 5 || keys.type != u"O") return std::u16string(symbol);
  const GreeksKeys g = KeysForGreeks(keys, symbol);
  // The source is read on every call: the host's record may change it.
  const std::u16string source = host_.GreeksSettingsStatus() == 0 ? u"NexumGreeks" : host_.GreeksAdapter();
  const std::u16string contractKey = qx::FormatW(u"%s:%s.%s.%s", source, g.exchange, g.product2, g.month);
  const std::u16string kindKey = qx::FormatW(u"%s:%s", source, g.kind);
  std::u16string setting = host_.GreeksSettingsField(contractKey);
  if (setting.empty()) setting = host_.GreeksSettingsField(kindKey);
  if (setting.empty()) {
    Log(qx::FormatW(u"GetCalUnderlying can't find GreeksSetting:%s, %s", symbol, kindKey));
    return {};
  }
  const std::vector<std::u16string_view> pieces = Split(setting, u';');
  if (pieces.size() < 5) return {};
  const std::u16string mode(pieces[4]);

  const std::u16string productMonth = qx::FormatW(u"QX.O.%s.%s.%s", g.exchange, g.product, g.month);
  GreeksCandidates c;
  bool known = false;
  {
    qx::MutexLock lock(greeksLock_);
    if (const GreeksCandidates* held = greeksCandidates_.Find(productMonth)) {
      if (held->mode == mode) return held->answer;
      c = *held;
      known = true;
    }
  }
  const std::uint64_t generation = Generation();
  bool found = true;
  if (!known) c = CandidatesForGreeks(g, symbol, &found);
  found = found && (!links_ || links_->NamesReadable());
  if (mode == u"1") {
    c.answer = c.underlying;
  } else if (mode == u"2") {
    const bool hot = g.kind != u"Index" && !Contains(c.underlying, u"TWF") && !Contains(c.underlying, u".S.");
    c.answer = hot ? c.hot : c.future;
  } else if (mode == u"3") {
    c.answer = c.synthetic;
  }  // any other mode keeps the last answer
  c.mode = mode;
  Log(qx::FormatW(u"GetCalUnderlying :Symbol=%s(%s), %s, %s, %s, %s, ret=%s", symbol, mode, c.underlying, c.future,
                  c.hot, c.synthetic, c.answer));
  std::u16string answer = c.answer;
  {
    // Lock order: the greeks lock, then the cache lock. Candidates computed
    // before the cache was emptied, or while a field's sources or the names
    // could not be reached, are not kept.
    qx::MutexLock lock(greeksLock_);
    if (found && Generation() == generation) greeksCandidates_.SetAt(productMonth, std::move(c));
  }
  return answer;
}

}  // namespace qx::refdata
