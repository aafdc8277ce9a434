// The module's object map: the automation classes it hands out, in
// registration order. Each entry names the class identifier, the versioned
// ProgID, the description and the function that creates the class object.
// The map is built once, at first use, and read-only afterwards.
#pragma once

#include <span>
#include <string_view>

#include "com/types.h"

namespace qx::server {

struct ObjectMapEntry {
  const CLSID* clsid;
  std::u16string_view progId;       // versioned, ends in ".1"
  std::u16string_view description;  // "QuoteAPI Class" and the like
  // Hands out the class object (IClassFactory) of the class.
  HRESULT (*getClassObject)(REFIID riid, void** ppv);
};

std::span<const ObjectMapEntry> ObjectMap();

}  // namespace qx::server
