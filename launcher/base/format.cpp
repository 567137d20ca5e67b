/*
 * Turns a format string and typed arguments into text, quotes strings and prints time spans. vstrf
 * scans the format once, gathers each directive's flags, width, precision and verb, and passes
 * them with the next argument to Formatter, which chooses by the argument's type first and by the
 * verb second. Plain numbers go through snprintf, which applies width and flags itself; text goes
 * through cut and pad, which count characters. A time span reaches vstrf already turned into text
 * by compactDuration.
 */
#include "launcher/base/format.h"

#include <cinttypes>
#include <cstdio>

#include "launcher/base/utf8.h"

namespace zorv {

namespace {

const char kLowerHex[] = "0123456789abcdef";

// One parsed directive. A width or precision of -1 means none was given, which differs from 0:
// "%.0s" prints no text at all.
struct Directive {
  std::string flags;  // any of "-+ 0#"
  int width = -1;
  int prec = -1;
  char verb = 'v';
  bool minus() const { return flags.find('-') != std::string::npos; }
};

// Pads text to the directive's width, counting characters, on the side the "-" flag picks.
std::string pad(std::string text, const Directive& sp) {
  if (sp.width < 0) return text;
  std::size_t chars = 0;
  for (std::string_view v = text; !v.empty(); chars++) v.remove_prefix(decodeRune(v).size);
  if (chars >= static_cast<std::size_t>(sp.width)) return text;
  const std::string fill(static_cast<std::size_t>(sp.width) - chars, ' ');
  return sp.minus() ? text + fill : fill + text;
}

// Cuts text to at most prec characters.
std::string_view cut(std::string_view text, int prec) {
  if (prec < 0) return text;
  std::size_t at = 0;
  for (int i = 0; i < prec && at < text.size(); i++) at += decodeRune(text.substr(at)).size;
  return text.substr(0, at);
}

// Rebuilds a C format and lets snprintf apply it: width 8, precision 2 and "f" give "%8.2f".
// lengthAndVerb must fit the type of value ("lld" for long long, "llu" for unsigned long long, "g"
// for double), since the compiler cannot check a format built at run time.
std::string cFormat(const Directive& sp, const char* lengthAndVerb, auto value) {
  std::string cfmt = "%" + sp.flags;
  if (sp.width >= 0) cfmt += std::to_string(sp.width);
  if (sp.prec >= 0) cfmt += "." + std::to_string(sp.prec);
  cfmt += lengthAndVerb;
  char buf[128];
  const int n = std::snprintf(buf, sizeof buf, cfmt.c_str(), value);
  if (n < 0) return {};
  // n leaves out the closing NUL, so 127 characters still fit in buf and 128 do not.
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  // The extra byte takes the NUL that snprintf writes; the resize below drops it again.
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), cfmt.c_str(), value);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

std::string listText(const std::vector<std::string>& list, bool quoted) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); i++) {
    if (i) out += ' ';
    out += quoted ? quote(list[i]) : list[i];
  }
  return out + "]";
}

}  // namespace

// Turns one argument into text by one verb. A friend of FmtArg.
struct Formatter {
  // A verb that does not suit the type is no error: "%d" of a string prints the string, and "%s"
  // of an integer prints it in decimal.
  static std::string text(const FmtArg& a, const Directive& sp) {
    switch (a.type_) {
      case FmtArg::Type::Int: return integer(a, sp);
      case FmtArg::Type::Uint: return integer(a, sp);
      case FmtArg::Type::Float: return floating(a.f_, sp);
      case FmtArg::Type::Bool: return pad(a.i_ ? "true" : "false", sp);
      case FmtArg::Type::Str: return textual(a.s_, sp);
      case FmtArg::Type::Err: {
        // The empty error prints this for every verb, "%q" included, and the precision does not
        // cut it.
        if (!*a.err_) return pad("<nil>", sp);
        return textual(a.err_->message(), sp);
      }
      case FmtArg::Type::List: return pad(listText(*a.list_, sp.verb == 'q'), sp);
    }
    return {};
  }

  static std::string textual(std::string_view s, const Directive& sp) {
    // Cutting comes before quoting or hex coding, so the precision counts characters of the
    // source: "%.2x" of "abc" gives "6162".
    s = cut(s, sp.prec);
    if (sp.verb == 'q') return pad(quote(s), sp);
    if (sp.verb == 'x' || sp.verb == 'X') {
      std::string hex;
      for (unsigned char c : s) {
        const char h = kLowerHex[c >> 4], l = kLowerHex[c & 15];
        hex += sp.verb == 'X' ? static_cast<char>(std::toupper(h)) : h;
        hex += sp.verb == 'X' ? static_cast<char>(std::toupper(l)) : l;
      }
      return pad(hex, sp);
    }
    return pad(std::string(s), sp);
  }

  static std::string integer(const FmtArg& a, const Directive& sp) {
    const bool isSigned = a.type_ == FmtArg::Type::Int;
    switch (sp.verb) {
      case 'x': case 'X': case 'o': {
        const char v[] = {'l', 'l', sp.verb, '\0'};
        if (isSigned && a.i_ < 0) {
          // Hex of a negative number: a minus sign and the magnitude, not two's complement.
          Directive pos = sp;
          // Formatted without the width, so that pad counts the minus sign too: "%5x" of -255
          // gives two spaces and "-ff".
          pos.width = -1;
          // Adding 1 before negating and again as unsigned gives the magnitude without overflow,
          // even for the smallest 64-bit value.
          return pad("-" + cFormat(pos, v, static_cast<unsigned long long>(-(a.i_ + 1)) + 1ULL), sp);
        }
        return cFormat(sp, v, isSigned ? static_cast<unsigned long long>(a.i_)
                                       : static_cast<unsigned long long>(a.u_));
      }
      case 'c': {
        std::string s;
        appendRune(s, static_cast<char32_t>(isSigned ? a.i_ : static_cast<std::int64_t>(a.u_)));
        return pad(s, sp);
      }
      case 'q': {
        std::string s;
        appendRune(s, static_cast<char32_t>(isSigned ? a.i_ : static_cast<std::int64_t>(a.u_)));
        std::string q = quote(s);
        // Borrows the escapes of quote and swaps its outer double quotes for single ones: 65
        // prints as 'A'.
        return pad("'" + q.substr(1, q.size() - 2) + "'", sp);
      }
      case 'f': case 'e': case 'g': case 'F': case 'E': case 'G':
        return floating(isSigned ? static_cast<double>(a.i_) : static_cast<double>(a.u_), sp);
      default:
        if (isSigned) return cFormat(sp, "lld", static_cast<long long>(a.i_));
        return cFormat(sp, "llu", static_cast<unsigned long long>(a.u_));
    }
  }

  static std::string floating(double v, const Directive& sp) {
    switch (sp.verb) {
      case 'f': case 'e': case 'g': case 'F': case 'E': case 'G': {
        const char verb[] = {sp.verb, '\0'};
        return cFormat(sp, verb, v);
      }
      default:
        // Other verbs, "%v" and "%s" among them, use "g", which keeps six significant digits
        // unless a precision is given: 1234567.0 prints as 1.23457e+06.
        return cFormat(sp, "g", v);
    }
  }
};

// Arguments are used up in order, one for each verb except "%%"; those left over at the end are
// ignored.
std::string vstrf(std::string_view fmt, std::span<const FmtArg> args, int* wrapped) {
  if (wrapped) *wrapped = -1;
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); i++) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    Directive sp;
    std::size_t j = i + 1;
    while (j < fmt.size() && std::string_view("-+ 0#").find(fmt[j]) != std::string_view::npos) {
      sp.flags += fmt[j++];
    }
    // Leaves its target alone when no digit follows, so a missing width stays -1 and "%.s" keeps
    // the precision 0 set just before the call.
    auto number = [&](int& into) {
      if (j >= fmt.size() || fmt[j] < '0' || fmt[j] > '9') return;
      into = 0;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9' && into < 10000) into = into * 10 + (fmt[j++] - '0');
    };
    number(sp.width);
    if (j < fmt.size() && fmt[j] == '.') {
      j++;
      sp.prec = 0;
      number(sp.prec);
    }
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[j];
    // Moves i onto the verb here, so that the loop's own i++ steps past the directive whichever
    // branch follows.
    i = j;
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    // Records only the first "%w" that meets an Error argument. This must happen before next
    // advances, since errorf uses the index to pick the cause from its own arguments.
    if (sp.verb == 'w' && wrapped && *wrapped < 0 && args[next].type() == FmtArg::Type::Err) {
      *wrapped = static_cast<int>(next);
    }
    out += Formatter::text(args[next++], sp);
  }
  return out;
}

std::string asciiLower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const Rune r = decodeRune(s);
    // kBadRune alone does not prove a broken byte, because the text may validly hold that very
    // character; validRuneAt tells the two apart.
    const bool invalid = r.cp == kBadRune && !validRuneAt(s);
    const auto c = static_cast<unsigned char>(s[0]);
    if (invalid) {
      out += "\\x";
      out += kLowerHex[c >> 4];
      out += kLowerHex[c & 15];
    } else if (r.cp == '"' || r.cp == '\\') {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if (isPrintable(r.cp)) {
      out.append(s.substr(0, r.size));
    } else {
      switch (r.cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          char buf[16];
          // Control characters without a letter escape take the two-digit form, such as \x01 or
          // \x7f; higher code points take four or eight digits.
          if (r.cp < 0x20 || r.cp == 0x7F) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r.cp));
          else if (r.cp < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r.cp));
          else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r.cp));
          out += buf;
        }
      }
    }
    s.remove_prefix(r.size);
  }
  return out + "\"";
}

namespace {

// Writes v / 10^prec's fraction digits into the front of out, without trailing
// zeros and without the point when they are all zero; gives v / 10^prec.
std::uint64_t fraction(std::string& out, std::uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const auto digit = static_cast<char>(v % 10);
    // Digits come lowest first, so printing starts at the first non-zero one and then keeps inner
    // zeros: 1050 with prec 3 puts ".05" into out and returns 1.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

}  // namespace

std::string compactDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  // The magnitude is taken in unsigned steps, because negating the smallest 64-bit count directly
  // would overflow.
  std::uint64_t u = n < 0 ? static_cast<std::uint64_t>(-(n + 1)) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  const std::uint64_t second = 1'000'000'000;
  if (u < second) {
    // Without this case zero would fall into the smallest unit and print as "0ns".
    if (u == 0) return "0s";
    int prec;
    if (u < 1000) { out = "ns"; prec = 0; }
    else if (u < 1'000'000) { out = "\xC2\xB5s"; prec = 3; }
    else { out = "ms"; prec = 6; }
    // The unit must already be in out, as the fraction and then the whole part go in front of it:
    // 1500 ns becomes ".5" before the unit, then "1.5".
    u = fraction(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    // Built from right to left: 3725.5 seconds grows from "5.5s" to "2m5.5s" to "1h2m5.5s". Zero
    // units below a larger one are kept, as in "1h0m0s".
    out = "s";
    u = fraction(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  // The sign goes in last, so that it stands before the largest unit.
  if (n < 0) out.insert(0, "-");
  return out;
}

}  // namespace zorv
