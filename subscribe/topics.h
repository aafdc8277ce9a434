// Topic strings: the host's name of one subscription, built from a data type,
// a symbol identifier and the time-range, piecewise, cache and greeks
// settings of a data-parameters object; and the parameter string (ExtParam)
// that may override them. Pure functions: any thread may call them; every
// returned string is owned by the caller.
#pragma once

#include <cstdint>
#include <string>

#include "common/strarg.h"

namespace qx::subscribe {

// What an ExtParam text says. start/end begin as the StartTime/EndTime
// properties and are replaced by "StartTime=" / "EndTime=" items.
struct ExtParams {
  std::u16string piecewise_key;
  std::u16string extend_greeks;
  bool ud_hot_month = false;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// Parses the ";"-separated ExtParam items; a later item overrides an earlier.
ExtParams ParseExtParam(U16Arg ext_param, std::int32_t start_time, std::int32_t end_time);

// Signed 64-bit decimal: leading blanks and a sign accepted, stops at the
// first non-digit, no digits give 0; values out of range saturate.
std::int64_t ParseInt64(U16Arg text);

// The level number a data type puts in its topic, or -1 for data types
// without one.
std::int32_t TopicLevel(std::int32_t data_type);

// Everything a topic is built from.
struct TopicRequest {
  std::int32_t data_type = 0;
  std::u16string symbol;           // the built identifier
  std::int32_t security_type = 0;  // after building the identifier
  std::int64_t start = 0;          // StartTime, or its ExtParam override
  std::int64_t end = 0;            // EndTime, or its ExtParam override
  std::int32_t end_time = 0;       // the EndTime property itself
  std::int32_t only_cache = 0;
  std::u16string greeks_type;  // empty reads as "REAL"
  std::u16string extend_greeks;
  std::u16string piecewise_key;    // non-empty selects the piecewise forms
  bool option_underlying = false;  // the product is in the option-underlying list
};

// The topic and the class of the data object that carries it; both empty
// when the data type has no topic for this symbol, or when the topic would be
// longer than kMaxTopicLength (subscribe/input_limits.h).
struct TopicInfo {
  std::u16string topic;
  std::u16string class_name;
};

TopicInfo BuildTopic(const TopicRequest& request);

}  // namespace qx::subscribe

namespace qx::subscribe {

// The family of a topic (its first "."-separated piece), as delivery groups
// them.
enum class TopicFamily {
  kOther,
  kQuote,          // "QX"
  kGreeks,         // "OPT"
  kOptionChain,    // "OPT2"
  kSeries,         // "KS", "KSSP", "KSUD"
  kUserDefined,    // "UD"
  kGreeksSeries,   // "GK", "GD"
  kGreeksTicks,    // "GT", "GS"
  kAtTheMoney,     // "ATM"
  kOutOfTheMoney,  // "OTM"
  kDogs,           // "DOGS"
  kSkew,           // "SS"
  kSmile,          // "SMILE", "SMILED", "SMILEHQ"
};

// What a topic read back says: the SymbolType and DataType of its events.
struct TopicKind {
  TopicFamily family = TopicFamily::kOther;
  std::int32_t symbol_type = 0;
  std::int32_t data_type = 0;
};

// Inverts the topic forms: family, SymbolType (0 when unknown) and DataType
// (0 when unknown) of a topic.
TopicKind DecodeTopic(U16Arg topic);

}  // namespace qx::subscribe
