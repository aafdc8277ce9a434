// Limits on the text of a SubQuote / UnsubQuote request. Identifiers and
// topics travel to the host (topics, log lines, parameter strings), so a
// request whose text is over-long or not clean UTF-16 is refused before any of
// it leaves the call. Lengths count UTF-16 units. Pure functions: any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "subscribe/symbols.h"
#include "subscribe/topics.h"

namespace qx::subscribe {

// Each identifier field of a data-parameters object (Security, Exchange,
// Month, Month2, CallPut, CallPut2, Symbol, GreeksType) and the PiecewiseKey
// and ExtendGreeks items of its ExtParam.
inline constexpr std::size_t kMaxIdentifierFieldLength = 256;
// A symbol identifier built from the fields (BuildSymbol answers an empty
// identifier for a longer one).
inline constexpr std::size_t kMaxSymbolLength = 512;
// A topic (BuildTopic answers no topic for a longer one).
inline constexpr std::size_t kMaxTopicLength = 1024;
// The ExtParam text as a whole (it reaches the host as the parameter string).
inline constexpr std::size_t kMaxParameterStringLength = 4096;

// No NUL and no lone surrogate: every surrogate unit is half of a high-low
// pair, so the text converts to other encodings without loss or collision.
bool IsCleanText(std::u16string_view text) noexcept;

// At most kMaxIdentifierFieldLength units of clean text without control
// characters (U+0000-U+001F, U+007F-U+009F).
bool IsAcceptableIdentifierField(std::u16string_view text) noexcept;

// Whether every identifier field of a request, the identifier items of its
// ExtParam (`ext`, parsed from `ext_param`) and the ExtParam text itself
// (at most kMaxParameterStringLength units of clean text) are acceptable.
bool RequestWithinLimits(const SymbolFields& fields, std::u16string_view greeks_type, std::u16string_view ext_param,
                         const ExtParams& ext) noexcept;

}  // namespace qx::subscribe
