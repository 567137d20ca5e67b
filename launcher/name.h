// Player-name rules: cleaning typed text, and whether a name may be used in the game
// (2 to 16 bytes of letters, digits, space, "_" and "-"). Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorv {

// The characters a name may hold; also the name field's input filter.
inline constexpr std::string_view kNameChars =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 _-";

// Trims white space (as Unicode defines it) at both ends and turns every inner run
// of it into one ASCII space.
std::string cleanName(std::string_view text);

struct NameVerdict {
  std::string name;  // the cleaned name
  bool ok = false;   // 2 to 16 bytes, every character allowed
};
NameVerdict validName(std::string_view text);

// What is wrong with the name for the player, or "" when it is acceptable.
std::string nameProblem(std::string_view text);

// The game arguments with "--nick=" and the cleaned name added, unless the name is
// not acceptable or an argument already begins with "--nick". A new list.
std::vector<std::string> nickArgs(std::string_view name, const std::vector<std::string>& args);

}  // namespace zorv
