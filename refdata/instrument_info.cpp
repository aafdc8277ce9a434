/*
 * Answers property requests for one identifier by turning it into product and exchange keys and
 * choosing a path by the requested type. Plain fields run from Get through FieldAnswer, which
 * tries the cache, to GetField, which asks the sources; defaults are put on afterwards. The joined
 * object, the spread tick size and the underlying fields build on those same steps. Cached work
 * follows one order: look up, read the generation, read the source, then store, so that whatever
 * was computed across an emptying is dropped.
 */
#include "refdata/instrument_info.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdlib>
#include <vector>

#include "common/format.h"
#include "common/utf.h"
#include "platform/profile.h"
#include "refdata/instrument_keys.h"

namespace qx::refdata {
namespace {

bool IsSupportedType(std::u16string_view t) {
  return t == u"O" || t == u"F2" || t == u"O2" || t == u"S" || t == u"F" || t == u"FO";
}

// The information field a numbered (or aliased) type asks for.
std::u16string_view FieldOfType(std::u16string_view type) {
  static constexpr std::u16string_view kNumbered[] = {u"TicksPerPoint",  u"TickSize",    u"OpenCloseTime",
                                                      u"Multiplier.GQ2", u"Denominator", u"Weight",
                                                      u"OrderType",      u"Duration"};
  // The length test keeps a text such as "10" from being read as type "1"; it passes through as a
  // field name instead.
  if (type.size() == 1 && type[0] >= u'1' && type[0] <= u'8') return kNumbered[type[0] - u'1'];
  if (type == u"Future") return u"Underlying.F";
  return type;
}

// Goes by the type as the caller wrote it, not by its field: with no value found, "2" answers
// "0.001" while "TickSize" stays empty.
std::u16string DefaultOf(std::u16string_view type) {
  if (type == u"1" || type == u"4" || type == u"5" || type.find(u"PriceExpression") != std::u16string_view::npos)
    return u"1";
  if (type == u"2") return std::u16string(InstrumentInfo::kDefaultTickSize);
  return {};
}

// The string member `field` of the JSON object `text`; empty when the text is
// not an object or the member is missing or not a string.
std::u16string JsonMember(std::u16string_view text, std::u16string_view field) {
  // Two characters hold at most "{}", which has no members, so parsing is skipped.
  if (text.size() <= 2) return {};
  rapidjson::Document doc;
  const std::string utf8 = qx::Utf16ToUtf8(text);
  doc.Parse(utf8.data(), utf8.size());
  if (doc.HasParseError() || !doc.IsObject()) return {};
  const std::string name = qx::Utf16ToUtf8(field);
  const rapidjson::Document& object = doc;
  // StringRef keeps a pointer to the characters without copying them, so `name` must outlive the
  // lookup.
  const auto it = object.FindMember(rapidjson::Value(rapidjson::StringRef(name.data(), name.size())));
  if (it == object.MemberEnd() || !it->value.IsString()) return {};
  return qx::Utf8ToUtf16(std::string_view(it->value.GetString(), it->value.GetStringLength()));
}

// Text that does not begin with a number counts as 0, and anything after the number is ignored.
double Decimal(const std::u16string& text) {
  const std::string utf8 = qx::Utf16ToUtf8(text);
  return std::strtod(utf8.c_str(), nullptr);
}

}  // namespace

std::u16string CustomSettingsPath(std::u16string_view moduleFolder) {
  // "/app/Components/x" gives "/app/ComShared/CustomSetting.ini". Without "Components" the whole
  // folder is kept; no separator is added, so that folder must already end in one.
  const std::size_t p = moduleFolder.find(u"Components");
  return std::u16string(moduleFolder.substr(0, p)) + u"ComShared/CustomSetting.ini";
}

bool IsPlainIdentifier(std::u16string_view text) {
  for (char16_t c : text)
    if (c < 0x20 || c == 0x7f || c == u'/' || c == u'\\') return false;
  // SplitDots returns at least one part, so the empty text fails here too, as do "A..B" and a
  // leading or trailing dot.
  for (std::u16string_view part : SplitDots(text))
    if (part.empty()) return false;
  return true;
}

void InstrumentInfo::ClearCache() {
  {
    qx::MutexLock lock(cacheLock_);
    cache_.RemoveAll();
    // Raised under the same lock as the emptying, so a CacheStore running alongside comes either
    // wholly before both or wholly after both.
    ++generation_;
  }
  qx::MutexLock lock(greeksLock_);
  greeksKeys_.RemoveAll();
  greeksCandidates_.RemoveAll();
}

void InstrumentInfo::SetSourceKnown() {
  qx::MutexLock lock(cacheLock_);
  // Later calls must leave the generation alone, or they would discard answers still being
  // computed from the known source.
  if (sourceKnown_) return;
  sourceKnown_ = true;
  ++generation_;
}

bool InstrumentInfo::CacheLookup(const std::u16string& key, std::u16string* value) {
  qx::MutexLock lock(cacheLock_);
  return cache_.Lookup(key, *value);
}

void InstrumentInfo::CacheStore(const std::u16string& key, std::u16string value, std::uint64_t generation) {
  qx::MutexLock lock(cacheLock_);
  // An answer begun at generation 4 is dropped if ClearCache has made it 5 meanwhile; storing it
  // would bring back data from before the change.
  if (sourceKnown_ && generation_ == generation) cache_.SetAt(key, std::move(value));
}

std::uint64_t InstrumentInfo::Generation() {
  qx::MutexLock lock(cacheLock_);
  return generation_;
}

std::u16string InstrumentInfo::SettingsPath() {
  qx::MutexLock lock(pathLock_);
  if (settingsPath_.empty()) {
    const std::u16string folder = host_.ModuleFolder();
    // An empty folder is not remembered, so the next call asks the host again.
    if (!folder.empty()) settingsPath_ = CustomSettingsPath(folder);
  }
  return settingsPath_;
}

std::u16string InstrumentInfo::Setting(std::u16string_view section, const Keys& keys) {
  const std::u16string path = SettingsPath();
  if (path.empty()) return {};
  const std::u16string s(section);
  std::u16string value = platform::GetProfileString(s, keys.product, u"", path);
  if (value.empty() && keys.exchange != keys.product) value = platform::GetProfileString(s, keys.exchange, u"", path);
  return value;
}

// Neither `type` nor `symbol` may view into *answer, which is cleared before they are read. The
// part count is tested first, so a short identifier gives S_FALSE even when it is not plain.
HRESULT InstrumentInfo::Get(std::u16string_view type, std::u16string_view symbol, std::u16string* answer) {
  answer->clear();
  std::vector<std::u16string_view> parts = SplitDots(symbol);
  if (parts.size() < 4) return S_FALSE;
  if (!IsPlainIdentifier(symbol) || !IsSupportedType(parts[1])) return S_OK;
  // The keys hold views into `symbol` and are good only for the length of this call.
  const Keys keys = Keys::Of(symbol, std::move(parts));

  if (type == u"HotMonth" || type == u"HotMonth2" || type == u"QutMonth" || type == u"QutMonth2") {
    // The host's current-month record field "<product>.<word>", or
    // "<product>.<word>.<rest>" for an option or spread.
    const bool qut = type.starts_with(u"Qut");
    // For "QX.F2.EX.A.M1^B.M2" the product key is "QX.F.EX.A" and the rest "B.M2", so "HotMonth"
    // asks for "QX.F.EX.A.HOT.B.M2".
    std::u16string field = keys.product + (qut ? u".QUT" : u".HOT") + (type.ends_with(u'2') ? u"2" : u"");
    if (!keys.rest.empty()) field += u"." + std::u16string(keys.rest);
    *answer = host_.MonthTableField(qut ? RefDataHost::MonthTable::kQut : RefDataHost::MonthTable::kHot, field);
    return S_OK;
  }
  if (type == u"ALL") {
    *answer = All(keys);
  } else if (type == u"BULimit" || type == u"SULimit" || type == u"BUnit" || type == u"SUnit") {
    *answer = store_.FirstField(keys.product, type, u"SymbolSearch");
  } else if (type == u"TradingDate") {
    *answer = store_.FirstField(keys.product, u"TradeDate", u"TradingDate");
  } else if (type == u"SpreadType") {
    // The product after the caret decides: "QX.F2.EX.A.M1^A.M2" gives "2", and the same with
    // "^B.M2" gives "7".
    if (keys.rest.empty())
      *answer = u"0";
    else
      *answer = keys.rest.substr(0, keys.rest.find(u'.')) == keys.parts[3] ? u"2" : u"7";
  } else if (type == u"Instrument") {
    *answer = host_.SymbolSearchNameField(symbol);
    if (answer->empty() && keys.product.starts_with(u"QX.S.")) *answer = std::u16string(keys.parts[3]);
  } else if (type == u"ListedDate") {
    // The listed date comes with the trading calendar; nothing answers it yet.
  } else if (type == u"Underlying.G") {
    *answer = GreeksUnderlying(keys, symbol);
  } else {
    const std::u16string_view field = FieldOfType(type);
    // Stays true on a cache hit, since FieldAnswer writes it only after asking the sources.
    bool found = true;
    // A future without a month part, or with one of these two, takes its underlying's hours first
    // and its own only when those are empty. The test is on the field, so type "3" comes here as
    // well.
    if (keys.type == u"F" && field == u"OpenCloseTime" &&
        (keys.parts.size() < 5 || keys.parts[4] == u"000000" || keys.parts[4] == u"008888")) {
      *answer = FieldAnswer(keys, u"Underlying.OpenCloseTime", u"Underlying.OpenCloseTime");
      if (answer->empty()) *answer = FieldAnswer(keys, type, field);
    } else {
      *answer = FieldAnswer(keys, type, field, &found);
    }
    if (type == u"2" && keys.spread) *answer = SpreadTickSize(keys, std::move(*answer));
    if (field == u"Underlying" || field == u"Underlying.F" || field == u"Underlying.O")
      *answer = Underlying(keys, symbol, field, std::move(*answer), found);
  }
  return S_OK;
}

std::u16string InstrumentInfo::FieldAnswer(const Keys& keys, std::u16string_view type, std::u16string_view field,
                                           bool* sourceFound) {
  // The cache holds what the sources gave; defaults are applied on every
  // answer, so a type and its field name share one entry.
  const std::u16string cacheKey = keys.product + u"." + std::u16string(field);
  std::u16string value;
  if (!CacheLookup(cacheKey, &value)) {
    // Must be read before the sources; read later, it could match an emptying that the value
    // predates.
    const std::uint64_t generation = Generation();
    bool found = true;
    value = GetField(keys, field, &found);
    Log(qx::FormatW(u"GetInstrumentInfo :%s, %s, strResult=%s(%x)", keys.product, type, value, found ? 1 : 0));
    // An empty value from a source that was reached is stored too, which spares asking again; an
    // unreached source is retried on the next call.
    if (found) CacheStore(cacheKey, value, generation);
    if (sourceFound) *sourceFound = found;
  }
  if (value.empty()) value = DefaultOf(type);
  return value;
}

std::u16string InstrumentInfo::InformationObject(const std::u16string& key) {
  const std::u16string cacheKey = key + u".NexumInfo";
  std::u16string text;
  if (CacheLookup(cacheKey, &text)) return text;
  const std::uint64_t generation = Generation();
  text = store_.InformationText(key);
  // A key without information is not remembered, so it is read again on each request.
  if (!text.empty()) CacheStore(cacheKey, text, generation);
  return text;
}

std::u16string InstrumentInfo::GetField(const Keys& keys, std::u16string_view field, bool* found) {
  std::u16string value;
  // This override returns before any source is asked and leaves *found set, so FieldAnswer may
  // cache it; an edit of the settings file then shows only after the cache is emptied.
  if (field == u"Position") {
    value = Setting(u"PositionEffect", keys);
    if (!value.empty()) {
      Log(qx::FormatW(u"GetInstrumentInfo CustomSetting(%s):strSymbolID=%s, strResult=%s", field, keys.product, value));
      return value;
    }
  }
  if (host_.InformationSource() == 1) {
    // Stocks look up their trading hours under the exchange key, other types under the product
    // key.
    if (field == u"OpenCloseTime" || field == u"ResetTime")
      value =
          store_.FirstField(keys.product.starts_with(u"QX.S.") ? keys.exchange : keys.product, field, u"TradingHours");
    if (value.empty()) {
      const std::u16string product = InformationObject(keys.product);
      value = JsonMember(product, field);
      // Tells an object that merely lacks the field, whose empty result may be cached, from having
      // no object at all.
      bool loaded = !product.empty();
      if (value.empty() && keys.exchange != keys.product) {
        const std::u16string exchange = InformationObject(keys.exchange);
        value = JsonMember(exchange, field);
        loaded = loaded || !exchange.empty();
      }
      if (!loaded) {
        Log(u"GetPLTInfo fail:" + keys.product);
        *found = false;
      }
    }
  } else if (!host_.QueryInformation(keys.product, field, &value)) {
    *found = false;
  }
  // Also tried when no source was reached; *found stays cleared then, so the setting's value is
  // answered but not cached.
  if (value.empty()) {
    const std::u16string setting = Setting(u"Security.Info", keys);
    if (!setting.empty()) {
      value = JsonMember(setting, field);
      Log(qx::FormatW(u"GetInstrumentInfo CustomSetting:strSymbolID=%s, strResult=%s", keys.product, value));
    }
  }
  return value;
}

std::u16string InstrumentInfo::All(const Keys& keys) {
  const std::u16string cacheKey = keys.product + u".ALL";
  std::u16string answer;
  // An empty cached text stands for a host query that succeeded with nothing, answered as "{}".
  if (CacheLookup(cacheKey, &answer)) return answer.empty() ? u"{}" : answer;
  // Read ahead of both information objects, so an emptying between the two reads keeps the joined
  // result out of the cache.
  const std::uint64_t generation = Generation();
  if (host_.InformationSource() != 1) {
    if (!host_.QueryInformation(keys.product, u"ALL", &answer)) return u"{}";
    CacheStore(cacheKey, answer, generation);
    return answer.empty() ? u"{}" : answer;
  }
  const std::string product = qx::Utf16ToUtf8(InformationObject(keys.product));
  rapidjson::Document productDoc;
  if (!product.empty()) productDoc.Parse(product.data(), product.size());
  // The product object is required, and without it the answer is empty and uncached; a missing or
  // unreadable exchange object is only replaced by "{}" below.
  if (product.empty() || productDoc.HasParseError() || !productDoc.IsObject()) {
    Log(u"GetInstrumentInfo ALL isEmpty:" + keys.product);
    return {};
  }
  const std::string exchange = qx::Utf16ToUtf8(InformationObject(keys.exchange));
  rapidjson::Document exchangeDoc;
  if (!exchange.empty()) exchangeDoc.Parse(exchange.data(), exchange.size());
  if (exchange.empty() || exchangeDoc.HasParseError() || !exchangeDoc.IsObject()) {
    Log(u"GetInstrumentInfo ALL isEmpty:" + keys.exchange);
    exchangeDoc.SetObject();
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  const std::string productKey = qx::Utf16ToUtf8(keys.product);
  const std::string exchangeKey = qx::Utf16ToUtf8(keys.exchange);
  writer.StartObject();
  writer.Key(productKey.data(), static_cast<rapidjson::SizeType>(productKey.size()));
  productDoc.Accept(writer);
  writer.Key(exchangeKey.data(), static_cast<rapidjson::SizeType>(exchangeKey.size()));
  exchangeDoc.Accept(writer);
  writer.EndObject();
  answer = qx::Utf8ToUtf16(std::string_view(buffer.GetString(), buffer.GetSize()));
  CacheStore(cacheKey, answer, generation);
  return answer;
}

// Takes the smaller tick size of the two legs, where a leg's SP_TickSize replaces its TickSize.
// With "0.25" for the first leg and "0.1" for the second the result is "0.1"; an SP_TickSize of
// "0.05" on the first makes it "0.05".
std::u16string InstrumentInfo::SpreadTickSize(const Keys& keys, std::u16string answer) {
  // SP_TickSize of a key: cached under "<key>.SP_TickSize" like any field.
  auto spTick = [&](const Keys& k) { return FieldAnswer(k, u"SP_TickSize", u"SP_TickSize"); };
  const std::u16string sp = spTick(keys);
  Log(qx::FormatW(u"GetInstrumentInfo:SymbolID=%s, SP_TickSize=%s", keys.product, sp));
  // SP_TickSize has no built-in default, so empty really means that none is given.
  if (!sp.empty()) answer = sp;
  if (keys.secondLeg.empty()) return answer;

  // Only the product key changes: both legs share the exchange key, so its fallbacks apply to the
  // second leg too.
  Keys leg = keys;
  leg.product = keys.secondLeg;
  leg.spread = false;
  // Type "2" brings the default along, so a second leg without a tick size enters the comparison
  // as "0.001".
  std::u16string second = FieldAnswer(leg, u"2", u"TickSize");
  Log(qx::FormatW(u"GetInstrumentInfo TickSize:strSymbolID=%s, strResult=%s, strResult2=%s", leg.product, answer,
                  second));
  const std::u16string sp2 = spTick(leg);
  Log(qx::FormatW(u"GetInstrumentInfo:SymbolID2=%s, SP_TickSize=%s", leg.product, sp2));
  if (!sp2.empty()) second = sp2;
  Log(qx::FormatW(u"GetInstrumentInfo SpreadTickSize:%s, SymbolID=%s, SP_TickSize=%s, SymbolID2=%s, SP_TickSize2=%s",
                  answer, keys.product, sp, leg.product, sp2));
  if (answer.empty()) return second;
  if (second.empty()) return answer;
  // Compared as numbers, because as text "10" would sort before "5". The chosen text is returned
  // unchanged, and a tie keeps the first leg's.
  return Decimal(second) < Decimal(answer) ? second : answer;
}

}  // namespace qx::refdata
