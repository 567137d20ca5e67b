// Small helpers over nlohmann/json for reading the launcher's records: parsing
// without exceptions, and finding an object's key without regard to letter case.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorv {

using Json = nlohmann::ordered_json;

// The longest parser message parseJson gives, in bytes.
inline constexpr std::size_t kJsonWhyMax = 256;

// Parses text into out. Gives false (and leaves out null) when text is not JSON;
// why then receives the parser's message, made safe and cut to kJsonWhyMax bytes
// (safeText), as it quotes the input.
bool parseJson(std::string_view text, Json& out, std::string* why = nullptr);

// The value of key in obj, matched without regard to letter case; when several keys
// match, the last one in the document wins. nullptr when obj is not an object or has
// no such key.
const Json* findKey(const Json& obj, std::string_view key);

// Typed reads of an object's member, found by findKey. An absent member or null
// leaves into alone and succeeds; a member of another JSON type fails and why says
// which. readInt64 takes only integral numbers that fit a signed 64-bit integer.
bool readString(const Json& obj, std::string_view key, std::string& into, std::string& why);
bool readInt64(const Json& obj, std::string_view key, std::int64_t& into, std::string& why);
// Whether the member is an object (into points at it), absent or null (into is
// nullptr), or of another type (false).
bool readObject(const Json& obj, std::string_view key, const Json*& into, std::string& why);

// Writes j indented by two spaces, without a trailing line feed. Text that is not
// valid UTF-8 has the bad bytes replaced by U+FFFD rather than failing.
std::string dumpJson(const Json& j);

}  // namespace zorv
