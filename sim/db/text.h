// Conversions between the component's BSTR arguments and the engine's UTF-8
// text. Pure functions, any thread; the caller owns returned BSTRs.
#pragma once

#include <string>
#include <string_view>

#include "com/oleauto.h"

namespace sim::db {

// A null BSTR reads as empty text; lone surrogates become U+FFFD.
std::string FromBstr(BSTR text);
// A new BSTR (null only when out of memory).
BSTR ToBstr(std::string_view utf8);

}  // namespace sim::db
