// String helpers on UTF-16 text. Pure functions; any thread may call them.
#pragma once

#include <string>
#include <vector>

#include "common/strarg.h"

// Splits `text` at every occurrence of `separator` (which may be several
// units long), scanning from position 0: each piece runs from the current
// position to the next separator or to the end. An empty text gives no pieces,
// adjacent separators give an empty piece, a separator at the very end gives
// no trailing empty piece, and an empty separator gives the whole text as one
// piece. The caller owns the returned strings.
std::vector<std::u16string> SplitString(qx::U16Arg text, qx::U16Arg separator);

// `text` with every occurrence of `from` (not empty) replaced by `to`,
// scanning left to right; replaced text is not scanned again.
std::u16string ReplaceAll(qx::U16Arg text, qx::U16Arg from, qx::U16Arg to);
