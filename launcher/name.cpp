/*
 * Tidies a player's name, judges it, words the complaint and turns a good name into a launch
 * argument. The other functions all go through validName, so they judge the cleaned text, not the
 * raw input.
 */
#include "launcher/name.h"

#include "launcher/base/utf8.h"
#include "launcher/channel.h"

namespace zorv {

std::string cleanName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  while (!text.empty()) {
    const Rune r = decodeRune(text);
    if (isUnicodeSpace(r.cp)) {
      // A space is written only once another character follows, so leading and trailing runs
      // vanish: "  a   b " gives "a b".
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(text.substr(0, r.size));
    }
    text.remove_prefix(r.size);
  }
  return out;
}

NameVerdict validName(std::string_view text) {
  NameVerdict v{cleanName(text), false};
  if (v.name.size() < 2 || v.name.size() > 16) return v;
  for (const char c : v.name) {
    // Every byte of a multi-byte character is above 0x7F, so none is in the set.
    if (kNameChars.find(c) == std::string_view::npos) return v;
  }
  v.ok = true;
  return v;
}

std::string nameProblem(std::string_view text) {
  const NameVerdict v = validName(text);
  if (v.ok) return "";
  if (v.name.empty()) return "pick a name: it is what the others see";
  if (v.name.size() == 1) return "at least 2 characters";
  // Length 2 to 16 already holds here, so only the character set can have failed.
  if (v.name.size() <= 16) return "letters, digits, space, _ and - only";
  return "16 characters at most";
}

std::vector<std::string> nickArgs(std::string_view name, const std::vector<std::string>& args) {
  const NameVerdict v = validName(name);
  // An invalid name or an existing --nick leaves args unchanged.
  if (!v.ok || hasArg(args, "--nick")) return args;
  std::vector<std::string> out = args;
  out.push_back("--nick=" + v.name);
  return out;
}

}  // namespace zorv
