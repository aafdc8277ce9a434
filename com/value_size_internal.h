// Private helper of com/: the size of one value of a VARTYPE, shared by the
// VARIANT and SAFEARRAY code. Not for use outside this folder. Any thread.
#pragma once

#include <cstddef>

#include "com/types.h"

namespace qx::com::detail {

// Bytes of one value of the plain type vt (VT_BSTR and the interfaces: a
// pointer; VT_VARIANT: a VARIANT); 0 for any other type.
std::size_t ValueSize(VARTYPE vt) noexcept;

}  // namespace qx::com::detail
