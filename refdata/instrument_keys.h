// The keys that the instrument information derives from an identifier;
// shared by the files of InstrumentInfo, not used elsewhere.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "refdata/instrument_info.h"

namespace qx::refdata {

inline std::vector<std::u16string_view> SplitDots(std::u16string_view s) {
  std::vector<std::u16string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find(u'.', start);
    parts.push_back(s.substr(start, dot == std::u16string_view::npos ? std::u16string_view::npos : dot - start));
    if (dot == std::u16string_view::npos) return parts;
    start = dot + 1;
  }
}

inline std::u16string Join(std::initializer_list<std::u16string_view> parts) {
  std::u16string out;
  for (std::u16string_view p : parts) {
    if (!out.empty()) out += u'.';
    out += p;
  }
  return out;
}

// The keys of one identifier.
struct InstrumentInfo::Keys {
  std::u16string product;   // prefix.type.exchange.product (spread types by their first letter)
  std::u16string exchange;  // prefix.type.exchange, or prefix.O.exchange for a "U_" exchange
  std::u16string type;      // the type part as given
  std::vector<std::u16string_view> parts;
  std::u16string_view rest;  // options: after the fifth part; spreads: after the first "^"
  bool spread = false;
  std::u16string secondLeg;  // spreads: prefix.type.exchange.(first part after "^")

  static Keys Of(std::u16string_view symbol, std::vector<std::u16string_view> parts) {
    Keys k;
    k.parts = std::move(parts);
    k.type = std::u16string(k.parts[1]);
    k.spread = k.type == u"F2" || k.type == u"O2";
    const std::u16string_view t = k.spread ? std::u16string_view(k.type).substr(0, 1) : std::u16string_view(k.type);
    const std::u16string_view exchange = k.parts[2];
    k.product = Join({k.parts[0], t, exchange, k.parts[3]});
    k.exchange =
        exchange.starts_with(u"U_") ? Join({k.parts[0], u"O", exchange.substr(2)}) : Join({k.parts[0], t, exchange});
    if (k.spread) {
      const std::size_t caret = symbol.find(u'^');
      if (caret != std::u16string_view::npos) {
        k.rest = symbol.substr(caret + 1);
        const std::u16string_view legProduct = k.rest.substr(0, k.rest.find(u'.'));
        if (!legProduct.empty()) k.secondLeg = Join({k.parts[0], t, exchange, legProduct});
      }
    } else if (k.type == u"O" && k.parts.size() > 5) {
      std::size_t pos = 0;
      for (int i = 0; i < 5; ++i) pos = symbol.find(u'.', pos) + 1;
      k.rest = symbol.substr(pos);
    }
    return k;
  }
};

}  // namespace qx::refdata
