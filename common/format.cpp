/*
 * Printf-style formatting in which each argument carries its own kind and width, so a conversion
 * adapts to what was passed instead of assuming it. VFormatW copies literal text, parses a
 * conversion into a Directive, takes the next argument and passes both to an Emit function. These
 * build a prefix and a body and leave the padding to EmitField, which appends to the output.
 * Arguments are used strictly in order, with those for '*' taken before the value itself. VFormat
 * wraps the same path for UTF-8.
 */
#include "common/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/utf.h"

namespace qx {

// A null pointer is kept with length 0, since strlen must not see it; %s later prints it as
// (null).
FormatArg::FormatArg(const char* s) noexcept : kind_(Kind::kStr8), str_(s), len_(s ? std::strlen(s) : 0) {}

namespace {

// Bounds the padding one conversion can ask for, and keeps the arithmetic in ReadNumber within
// int.
constexpr int kMaxWidthOrPrecision = 65536;

// Flags and sizes of one conversion. The defaults equal a conversion without any, so Directive{}
// also serves for formatting a value plainly.
struct Directive {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool alt = false;
  int width = 0;
  int precision = -1;   // -1: none given
  int narrow_bits = 0;  // 8 or 16 for hh / h, else 0
};

// Integer view of an argument: the bits and the width they were passed at.
struct IntValue {
  std::uint64_t bits = 0;
  int bytes = 8;
  bool is_signed = true;
};

// Reads any argument as an integer, so %d works whatever was passed; a string counts as 0.
IntValue ToInt(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kInt:
    case FormatArg::Kind::kChar:
      return {a.bits(), a.bytes(), a.is_signed()};
    case FormatArg::Kind::kDouble: {
      const double d = a.dbl();
      std::int64_t v = 0;
      // Casting a NaN or an out-of-range double to an integer is undefined, so these are settled
      // first. The upper literal rounds to 2^63, which is why >= is needed there. Other values
      // lose their fraction toward zero.
      if (std::isnan(d)) {
        v = 0;
      } else if (d >= 9223372036854775807.0) {
        v = std::numeric_limits<std::int64_t>::max();
      } else if (d <= -9223372036854775808.0) {
        v = std::numeric_limits<std::int64_t>::min();
      } else {
        v = static_cast<std::int64_t>(d);
      }
      return {static_cast<std::uint64_t>(v), 8, true};
    }
    case FormatArg::Kind::kPointer:
      return {reinterpret_cast<std::uintptr_t>(a.ptr()), 8, false};
    default:  // strings
      return {0, 8, true};
  }
}

std::int64_t SignExtend(std::uint64_t bits, int bytes) {
  if (bytes >= 8) return static_cast<std::int64_t>(bits);
  // Moves the sign bit of the original width up to bit 63 and shifts it back down: 0xFF from one
  // byte becomes -1.
  const int shift = 64 - bytes * 8;
  return static_cast<std::int64_t>(bits << shift) >> shift;
}

std::uint64_t Mask(std::uint64_t bits, int bytes) {
  // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined.
  return bytes >= 8 ? bits : bits & ((std::uint64_t{1} << (bytes * 8)) - 1);
}

// Signed value of an integer argument under %d, after h / hh narrowing.
std::int64_t SignedValue(const IntValue& v, const Directive& dir) {
  // Either way the sign bit at the passed width decides, so an unsigned 4-byte 4294967295 prints
  // as -1 under %d.
  std::int64_t s = v.is_signed ? SignExtend(v.bits, v.bytes) : SignExtend(Mask(v.bits, v.bytes), v.bytes);
  if (dir.narrow_bits == 16) s = static_cast<std::int16_t>(s);
  if (dir.narrow_bits == 8) s = static_cast<std::int8_t>(s);
  return s;
}

std::uint64_t UnsignedValue(const IntValue& v, const Directive& dir) {
  // Cutting to the passed width first makes a 4-byte -1 print as ffffffff under %x, not as sixteen
  // digits; %hhx then gives ff.
  std::uint64_t u = Mask(v.bits, v.bytes);
  if (dir.narrow_bits) u = Mask(u, dir.narrow_bits / 8);
  return u;
}

double ToDouble(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kDouble:
      return a.dbl();
    case FormatArg::Kind::kInt:
    case FormatArg::Kind::kChar: {
      const IntValue v = ToInt(a);
      return v.is_signed ? static_cast<double>(SignExtend(v.bits, v.bytes))
                         : static_cast<double>(Mask(v.bits, v.bytes));
    }
    default:
      return 0.0;
  }
}

void AppendAscii(std::u16string& out, std::string_view s) {
  // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended.
  for (char c : s) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
}

// Writes prefix (sign, 0x) and body into a field of dir.width units.
// Zero padding goes between prefix and body when allowed.
void EmitField(std::u16string& out, const Directive& dir, std::u16string_view prefix, std::u16string_view body,
               bool zero_pad_allowed) {
  const std::size_t len = prefix.size() + body.size();
  // Testing first avoids an unsigned wrap when the content is wider than the field; content is
  // never cut here.
  const std::size_t pad = static_cast<std::size_t>(dir.width) > len ? dir.width - len : 0;
  // The left flag wins over the zero flag. With width 6 and the zero flag, -42 becomes -00042.
  if (dir.left) {
    out.append(prefix).append(body).append(pad, u' ');
  } else if (dir.zero && zero_pad_allowed) {
    out.append(prefix).append(pad, u'0').append(body);
  } else {
    out.append(pad, u' ').append(prefix).append(body);
  }
}

void EmitInteger(std::u16string& out, const Directive& dir, char16_t conv, const FormatArg& arg) {
  const IntValue v = ToInt(arg);
  bool negative = false;
  std::uint64_t magnitude;
  int base = 10;
  if (conv == u'd' || conv == u'i') {
    const std::int64_t s = SignedValue(v, dir);
    negative = s < 0;
    // Negating as unsigned also works for the smallest 64-bit value, whose magnitude no signed
    // type of that size holds.
    magnitude = negative ? 0 - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
  } else {
    magnitude = UnsignedValue(v, dir);
    if (conv == u'x' || conv == u'X') base = 16;
    if (conv == u'o') base = 8;
  }

  // 64 bits need at most 22 digits, in octal. They are produced from the last to the first and
  // appended in reverse.
  char digits[24];
  int n = 0;
  const char* set = conv == u'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  for (std::uint64_t m = magnitude; m; m /= base) digits[n++] = set[m % base];
  std::u16string body;
  // Zero yields no digits in the loop, so the default minimum of 1 supplies its "0", while %.0d of
  // 0 prints nothing.
  const int min_digits = dir.precision >= 0 ? dir.precision : 1;
  if (n < min_digits) body.append(min_digits - n, u'0');
  while (n) body.push_back(static_cast<char16_t>(digits[--n]));
  // Adds a 0 only where none leads already; for %#.0o of 0 the body is empty and becomes "0".
  if (conv == u'o' && dir.alt && (body.empty() || body[0] != u'0')) body.insert(body.begin(), u'0');

  std::u16string_view prefix;
  if (conv == u'd' || conv == u'i') {
    if (negative)
      prefix = u"-";
    else if (dir.plus)
      prefix = u"+";
    else if (dir.space)
      prefix = u" ";
  } else if (dir.alt && magnitude != 0 && base == 16) {
    prefix = conv == u'X' ? u"0X" : u"0x";
  }
  // An explicit precision switches zero padding off: %08.3d of 5 gives five spaces and then 005.
  EmitField(out, dir, prefix, body, dir.precision < 0);
}

// Prints sixteen uppercase digits with no 0x. A string argument shows the address of its text, and
// any other kind its integer value.
void EmitPointer(std::u16string& out, const Directive& dir, const FormatArg& arg) {
  std::uint64_t value;
  if (arg.kind() == FormatArg::Kind::kPointer || arg.kind() == FormatArg::Kind::kStr16 ||
      arg.kind() == FormatArg::Kind::kStr8) {
    value = reinterpret_cast<std::uintptr_t>(arg.ptr());
  } else {
    value = UnsignedValue(ToInt(arg), Directive{});
  }
  char16_t body[16];
  for (int i = 15; i >= 0; --i, value >>= 4) body[i] = static_cast<char16_t>("0123456789ABCDEF"[value & 15]);
  EmitField(out, dir, {}, std::u16string_view(body, 16), false);
}

// Formats |d| with std::to_chars (locale-independent) into `buf`.
std::string_view ToChars(std::string& buf, double d, std::chars_format fmt, int precision) {
  // The largest double has 309 digits before the point, so the first size normally suffices; if
  // not, the loop doubles it. The returned view points into buf and lasts only until buf changes.
  std::size_t size = 400 + static_cast<std::size_t>(std::max(precision, 0));
  for (;;) {
    buf.resize(size);
    const auto r = precision < 0 ? std::to_chars(buf.data(), buf.data() + buf.size(), d, fmt)
                                 : std::to_chars(buf.data(), buf.data() + buf.size(), d, fmt, precision);
    if (r.ec == std::errc()) return std::string_view(buf.data(), r.ptr - buf.data());
    size *= 2;
  }
}

// Inserts a decimal point before the exponent (or at the end) if none.
void EnsurePoint(std::string& s, char exp_char) {
  if (s.find('.') != std::string::npos) return;
  const std::size_t e = s.find(exp_char);
  s.insert(e == std::string::npos ? s.size() : e, 1, '.');
}

void EmitFloat(std::u16string& out, const Directive& dir, char16_t conv, const FormatArg& arg) {
  const double d = ToDouble(arg);
  // Taking the sign apart from the digits keeps the minus of -0.0 and lets zero padding go between
  // sign and number.
  const bool negative = std::signbit(d);
  const double a = std::fabs(d);
  const char16_t lower = static_cast<char16_t>(conv | 0x20);
  std::string body;
  std::string buf;
  if (!std::isfinite(a)) {
    body = std::isnan(a) ? "nan" : "inf";
  } else if (lower == u'f') {
    body = ToChars(buf, a, std::chars_format::fixed, dir.precision < 0 ? 6 : dir.precision);
    if (dir.alt) EnsurePoint(body, 'e');
  } else if (lower == u'e') {
    body = ToChars(buf, a, std::chars_format::scientific, dir.precision < 0 ? 6 : dir.precision);
    if (dir.alt) EnsurePoint(body, 'e');
  } else if (lower == u'g') {
    const int p = dir.precision < 0 ? 6 : (dir.precision == 0 ? 1 : dir.precision);
    if (!dir.alt) {
      body = ToChars(buf, a, std::chars_format::general, p);
    } else {
      // %#g keeps trailing zeros: pick the style as %g does, then keep them.
      const std::string_view sci = ToChars(buf, a, std::chars_format::scientific, p - 1);
      const int x = std::atoi(std::string(sci.substr(sci.find('e') + 1)).c_str());
      // x is read from text already rounded to p digits. With p = 6, 999999.9 has become
      // 1.00000e+06, so x is 6 and that form stays; 1.5 has x = 0 and is printed with 5 decimals
      // as 1.50000.
      if (p > x && x >= -4) {
        body = ToChars(buf, a, std::chars_format::fixed, p - 1 - x);
      } else {
        body = sci;
      }
      EnsurePoint(body, 'e');
    }
  } else {  // a
    // to_chars writes no 0x for hex; it is added to the prefix below, so that zero padding follows
    // it.
    body = ToChars(buf, a, std::chars_format::hex, dir.precision);
    if (dir.alt) EnsurePoint(body, 'p');
  }

  std::u16string prefix;
  if (negative)
    prefix = u"-";
  else if (dir.plus)
    prefix = u"+";
  else if (dir.space)
    prefix = u" ";
  if (lower == u'a' && std::isfinite(a)) prefix += u"0x";
  if (conv != lower) {
    std::transform(body.begin(), body.end(), body.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    for (auto& c : prefix) c = c == u'x' ? u'X' : c;
  }
  std::u16string wide;
  AppendAscii(wide, body);
  // Infinity and NaN are padded with spaces even under the zero flag: %06f of infinity gives three
  // spaces and inf.
  EmitField(out, dir, prefix, wide, std::isfinite(a));
}

// The text an argument gives under %s.
void StringOf(const FormatArg& arg, std::u16string& scratch, std::u16string_view& text) {
  using K = FormatArg::Kind;
  // text ends up viewing either the argument's own memory or scratch, so both must outlive it.
  // scratch must come in empty, since the Emit functions append to it.
  switch (arg.kind()) {
    case K::kStr16:
      text = arg.ptr() ? std::u16string_view(static_cast<const char16_t*>(arg.ptr()), arg.length())
                       : std::u16string_view(u"(null)");
      return;
    case K::kStr8:
      if (!arg.ptr()) {
        text = u"(null)";
        return;
      }
      scratch = Utf8ToUtf16(std::string_view(static_cast<const char*>(arg.ptr()), arg.length()));
      break;
    case K::kChar:
      AppendCodePoint(scratch, static_cast<char32_t>(arg.bits()));
      break;
    case K::kInt: {
      const IntValue v = ToInt(arg);
      Directive plain;
      // The inner directive is plain, so flags such as '+' have no effect on a number under %s;
      // EmitString still applies width and precision.
      EmitInteger(scratch, plain, v.is_signed ? u'd' : u'u', arg);
      break;
    }
    case K::kDouble: {
      Directive plain;
      EmitFloat(scratch, plain, u'g', arg);
      break;
    }
    case K::kPointer:
      if (!arg.ptr()) {
        text = u"(null)";
        return;
      }
      EmitPointer(scratch, Directive{}, arg);
      break;
    case K::kNone:
      break;
  }
  text = scratch;
}

void EmitString(std::u16string& out, const Directive& dir, const FormatArg& arg) {
  std::u16string scratch;
  std::u16string_view text;
  StringOf(arg, scratch, text);
  // Precision counts UTF-16 units. text is longer than n here, so reading text[n] below stays in
  // range, and a pair split by the limit is dropped whole.
  if (dir.precision >= 0 && text.size() > static_cast<std::size_t>(dir.precision)) {
    std::size_t n = dir.precision;
    // Keep surrogate pairs whole.
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF && text[n] >= 0xDC00 && text[n] <= 0xDFFF) --n;
    text = text.substr(0, n);
  }
  EmitField(out, dir, {}, text, true);
}

void EmitChar(std::u16string& out, const Directive& dir, const FormatArg& arg) {
  const IntValue v = ToInt(arg);
  std::uint64_t cp = Mask(v.bits, v.bytes);
  // Both h and hh reduce the value to its low byte here.
  if (dir.narrow_bits) cp &= 0xFF;
  std::u16string body;
  // A zero character writes nothing, though the field is still padded to its width; a value above
  // the Unicode range becomes U+FFFD.
  if (cp != 0) AppendCodePoint(body, cp > 0x10FFFF ? char32_t{0xFFFD} : static_cast<char32_t>(cp));
  EmitField(out, dir, {}, body, true);
}

// Integer taken by '*'.
int StarValue(const FormatArg& arg) {
  const std::int64_t v = SignedValue(ToInt(arg), Directive{});
  // Clamped before the cast to int, and evenly on both sides, so the caller can negate a negative
  // width without overflow.
  return static_cast<int>(std::clamp<std::int64_t>(v, -kMaxWidthOrPrecision, kMaxWidthOrPrecision));
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

int ReadNumber(std::u16string_view fmt, std::size_t& i) {
  int v = 0;
  while (i < fmt.size() && IsDigit(fmt[i])) {
    // Limiting after every digit keeps the product small, and the loop still consumes the
    // remaining digits of an oversized number.
    v = std::min(v * 10 + (fmt[i] - u'0'), kMaxWidthOrPrecision);
    ++i;
  }
  return v;
}

}  // namespace

void VFormatW(std::u16string& out, std::u16string_view fmt, const FormatArg* args, std::size_t count) {
  std::size_t next_arg = 0;
  // Answers null once the arguments run out, and does not advance any further.
  auto take = [&]() -> const FormatArg* { return next_arg < count ? &args[next_arg++] : nullptr; };

  std::size_t i = 0;
  const std::size_t n = fmt.size();
  while (i < n) {
    const std::size_t pct = fmt.find(u'%', i);
    if (pct == std::u16string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    // Remembers where the conversion began, so an unfinished or unknown one can be copied out as
    // written.
    const std::size_t start = pct;
    i = pct + 1;

    Directive dir;
    // Flags may come in any order and repeat. A 0 is taken here as a flag, so in %08d the width
    // read next is 8.
    for (; i < n; ++i) {
      const char16_t c = fmt[i];
      if (c == u'-')
        dir.left = true;
      else if (c == u'+')
        dir.plus = true;
      else if (c == u' ')
        dir.space = true;
      else if (c == u'0')
        dir.zero = true;
      else if (c == u'#')
        dir.alt = true;
      else
        break;
    }
    if (i < n && fmt[i] == u'*') {
      ++i;
      if (const FormatArg* a = take()) {
        const int w = StarValue(*a);
        // A negative '*' width means left-aligned: -5 acts like %-5d. Without an argument the
        // width stays 0.
        if (w < 0) dir.left = true;
        dir.width = w < 0 ? -w : w;
      }
    } else {
      dir.width = ReadNumber(fmt, i);
    }
    if (i < n && fmt[i] == u'.') {
      ++i;
      if (i < n && fmt[i] == u'*') {
        ++i;
        const FormatArg* a = take();
        const int p = a ? StarValue(*a) : -1;
        // A negative '*' precision counts as none given, while a point with no digits after it, as
        // in %.f, means 0.
        dir.precision = p < 0 ? -1 : p;
      } else {
        dir.precision = ReadNumber(fmt, i);
      }
    }
    if (i < n) {
      // Length modifiers are skipped except h and hh, since the argument knows its own width; %d
      // and %lld print the same value alike.
      switch (fmt[i]) {
        case u'h':
          ++i;
          dir.narrow_bits = 16;
          if (i < n && fmt[i] == u'h') {
            ++i;
            dir.narrow_bits = 8;
          }
          break;
        case u'l':
          ++i;
          if (i < n && fmt[i] == u'l') ++i;
          break;
        case u'L':
        case u'q':
        case u'z':
        case u'j':
        case u't':
        case u'w':
          ++i;
          break;
        case u'I':
          ++i;
          if (fmt.substr(i, 2) == u"64" || fmt.substr(i, 2) == u"32") i += 2;
          break;
        default:
          break;
      }
    }
    if (i >= n) {  // the format ends inside a conversion
      out.append(fmt.substr(start));
      break;
    }
    const char16_t conv = fmt[i++];
    // Sorts the letters before an argument is taken, so that %% and an unknown conversion leave
    // the next value for the conversion after them.
    switch (conv) {
      case u'%':
        out.push_back(u'%');
        continue;
      case u'd':
      case u'i':
      case u'u':
      case u'x':
      case u'X':
      case u'o':
      case u'c':
      case u's':
      case u'S':
      case u'f':
      case u'F':
      case u'e':
      case u'E':
      case u'g':
      case u'G':
      case u'a':
      case u'A':
      case u'p':
      case u'n':
        break;
      default:  // unknown: copy as written, consume nothing
        out.append(fmt.substr(start, i - start));
        continue;
    }
    const FormatArg* arg = take();
    // With no argument left the conversion prints nothing, not even padding, and formatting goes
    // on with the rest of the text.
    if (!arg) continue;
    switch (conv) {
      case u'c':
        EmitChar(out, dir, *arg);
        break;
      case u's':
      case u'S':
        EmitString(out, dir, *arg);
        break;
      case u'p':
        EmitPointer(out, dir, *arg);
        break;
      case u'n':
        // Uses up its argument to keep later ones in step, but writes nothing, neither to the
        // output nor through the pointer.
        break;
      case u'f':
      case u'F':
      case u'e':
      case u'E':
      case u'g':
      case u'G':
      case u'a':
      case u'A':
        EmitFloat(out, dir, conv, *arg);
        break;
      default:
        EmitInteger(out, dir, conv, *arg);
        break;
    }
  }
}

std::string VFormat(std::string_view fmt, const FormatArg* args, std::size_t count) {
  std::u16string wide;
  // Formatting happens in UTF-16, so widths and precisions count UTF-16 units, not the bytes of
  // the UTF-8 input.
  VFormatW(wide, Utf8ToUtf16(fmt), args, count);
  return Utf16ToUtf8(wide);
}

}  // namespace qx
