/*
 * Converts BSTR to UTF-8 and back; the explicit length keeps SysAllocStringLen from stopping at an
 * embedded null.
 */
#include "sim/db/text.h"

#include "common/utf.h"

namespace sim::db {

std::string FromBstr(BSTR text) {
  if (!text) return {};
  return qx::Utf16ToUtf8(BstrView(text));
}

BSTR ToBstr(std::string_view utf8) {
  const std::u16string wide = qx::Utf8ToUtf16(utf8);
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

}  // namespace sim::db
