// Fuzzes symbol building and topic building and decoding: the fields of a
// data-parameters object become an identifier, the identifier and the
// settings become a topic under a data type, and the topic (and raw text)
// are read back, cut into permission, whitelist and change keys and
// converted as data-core symbols. Nothing may crash or read out of bounds;
// a few relations between the helpers must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_text.h"
#include "subscribe/symbols.h"
#include "subscribe/topics.h"

namespace {

using namespace qx::subscribe;

// Every data type with a topic form, and some without.
constexpr std::int32_t kDataTypes[] = {0,   1,   2,   3,   4,    5,    6,    7,   8,   9,   10,  12,   14,        19,
                                       20,  22,  32,  500, 510,  520,  600,  610, 620, 700, 710, 720,  730,       800,
                                       810, 820, 830, 900, 1000, 1100, 1200, 11,  13,  -1,  999, 1300, 2147483647};

void Keys(const std::u16string& s) {
  (void)ClassifySymbol(s);
  (void)PermissionKeys(s);
  (void)SpreadPermissionKeys(s);
  (void)UnderlyingListKey(s);
  (void)WhitelistKeys(s);
  (void)PriceChangeKey(s);
  (void)VolatilityChangeKey(s);
  (void)DecodeTopic(s);
  (void)IsExchangeSpread(s);
  (void)IsUserDefinedIndex(s);
  (void)IsUserDefinedQuote(s);
  (void)IsUserDefinedHotMonth(s);
  (void)IsStockPlaceholder(s);
  const std::u16string cut = CutBackAdjustMarker(s);
  // The text before the first "/Q": a prefix without the marker.
  if (s.compare(0, cut.size(), cut) != 0 || cut.find(u"/Q") != std::u16string::npos) std::abort();
  if (HasBackAdjustMarker(s) != (cut.size() != s.size())) std::abort();
  const DotFields fields(s);
  for (std::size_t i = 0; i <= fields.size(); ++i) (void)fields[i];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  SymbolFields f;
  f.security_type =
      in.ConsumeBool() ? in.ConsumeIntegralInRange<std::int32_t>(0, 10) : in.ConsumeIntegral<std::int32_t>();
  f.security = qxfuzz::NextWide(in, 64);
  f.exchange = qxfuzz::NextWide(in, 32);
  f.month = qxfuzz::NextWide(in, 32);
  f.month2 = qxfuzz::NextWide(in, 32);
  f.call_put = qxfuzz::NextWide(in, 16);
  f.call_put2 = qxfuzz::NextWide(in, 16);
  f.strike_price = in.ConsumeIntegral<std::int64_t>();
  f.strike_price2 = in.ConsumeIntegral<std::int64_t>();
  f.symbol = qxfuzz::NextWide(in, 128);

  TopicRequest r;
  r.data_type = in.ConsumeBool() ? in.PickValueInArray(kDataTypes) : in.ConsumeIntegral<std::int32_t>();
  r.start = in.ConsumeIntegral<std::int64_t>();
  r.end = in.ConsumeIntegral<std::int64_t>();
  r.end_time = in.ConsumeIntegral<std::int32_t>();
  r.only_cache = in.ConsumeIntegral<std::int32_t>();
  r.greeks_type = qxfuzz::NextWide(in, 32);
  r.extend_greeks = qxfuzz::NextWide(in, 32);
  r.piecewise_key = qxfuzz::NextWide(in, 32);
  r.option_underlying = in.ConsumeBool();
  const std::u16string raw = qxfuzz::Wide(in.ConsumeRemainingBytesAsString());

  const SymbolInfo symbol = BuildSymbol(f);
  (void)QuoteClassForSecurityType(f.security_type);
  (void)FormatStrike(f.strike_price);
  (void)NormalizeCallPut(f.call_put);
  r.symbol = symbol.symbol;
  r.security_type = symbol.security_type;
  const TopicInfo topic = BuildTopic(r);
  (void)TopicLevel(r.data_type);

  Keys(symbol.symbol);
  Keys(topic.topic);
  Keys(raw);

  // The cached conversion answers what the plain one does, when first
  // converted and when found in the cache (a cache per input: it never
  // shrinks).
  DataCoreSymbolCache cache;
  if (cache.Convert(raw) != ConvertDataCoreSymbol(raw)) std::abort();
  if (cache.Convert(symbol.symbol) != ConvertDataCoreSymbol(symbol.symbol)) std::abort();
  if (cache.Convert(raw) != ConvertDataCoreSymbol(raw)) std::abort();
  return 0;
}
