// TextToVariant: turns the host's text encoding of a VARIANT array
// ("API_I4ARRAY=8195,3|0,7|2,9" and its siblings) into a real VARIANT array.
// Pure function; any thread may call it.
#pragma once

#include "com/types.h"

// Largest element count a header may announce; a larger (or negative) count
// reads as 0, so hostile text cannot make the call allocate without bound.
inline constexpr LONG kTextToVariantMaxElements = 1 << 20;

// Fills *out (initialised here; the caller owns it and clears it with
// VariantClear) from `in`:
// - `in` is not a string, or a string without any of the markers
//   "API_VARIANTARRAY=", "API_CHARARRAY=", "API_I2ARRAY=", "API_I4ARRAY=",
//   "API_R4ARRAY=", "API_R8ARRAY=", "API_BSTRARRAY=" (tested in this order):
//   a deep copy of `in`.
// - Otherwise the text is "|"-separated items. The first item is the header:
//   after its first "=" come the result's VARIANT type and the element count
//   n, separated by ",". The result is a one-dimensional array (lower bound 0,
//   n elements of the marker's type: VARIANT, UI1, I2, I4, R4, R8, BSTR).
//   Typed arrays: each further item "index,value" sets one element (integers
//   and reals read as decimal text, BSTR takes the text after the first ",").
//   VARIANT arrays: elements start empty; each item "index,vt,value" gives the
//   element that type and the value read by it (2 and 11 as 16-bit integer,
//   3 as 32-bit, 4 and 5 as reals, 8 as text; any other type sets only the
//   type). Character arrays: the n bytes after the first "|" of the UTF-8 form
//   of the whole text, zero-filled when fewer follow.
// Malformed text never fails: malformed numbers read as 0, items whose index
// lies outside 0..n-1 are ignored, a header without numbers gives n = 0. A
// header type other than VT_ARRAY | the marker's element type is replaced by
// that type, so the result is always safe to read and to clear.
// Answers S_OK, E_POINTER for a null `out`, or E_OUTOFMEMORY (then *out is
// VT_EMPTY).
HRESULT TextToVariant(const VARIANT& in, VARIANT* out) noexcept;
