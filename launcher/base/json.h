// Small helpers over nlohmann/json for reading the launcher's records: parsing
// without exceptions, and finding an object's key without regard to letter case.
// Records are read into JsonValue, whose objects are search trees, so that a hostile
// document with very many keys costs n log n to read; Json keeps the document's key
// order and is for what is written, or read only to be written back.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorv {

using Json = nlohmann::ordered_json;
using JsonValue = nlohmann::json;

// The longest parser message parseJson gives, in bytes.
inline constexpr std::size_t kJsonWhyMax = 256;

// Parses text into out. Gives false (and leaves out null) when text is not JSON;
// why then receives the parser's message, made safe and cut to kJsonWhyMax bytes
// (safeText), as it quotes the input. Of the keys of one object that match one
// another without regard to letter case, only the one written last is kept (for a
// JsonValue; a Json keeps them all, in document order).
// The time taken grows in step with the size of text.
bool parseJson(std::string_view text, JsonValue& out, std::string* why = nullptr);
bool parseJson(std::string_view text, Json& out, std::string* why = nullptr);

// Bounds for reading a large document.
struct JsonLimits {
  std::stop_token stop;        // reading ends ("cancelled") soon after a stop is asked for
  std::size_t maxObjects = 0;  // a document with more objects is refused ("more than N objects"); 0: no bound
};
bool parseJson(std::string_view text, JsonValue& out, std::string* why, const JsonLimits& limits);

// The value of key in obj, matched without regard to letter case; when several keys
// match, the last one in the document wins. nullptr when obj is not an object or has
// no such key. J is Json or JsonValue.
template <class J>
const J* findKey(const J& obj, std::string_view key);

// Typed reads of an object's member, found by findKey. An absent member or null
// leaves into alone and succeeds; a member of another JSON type fails and why says
// which. readInt64 takes only integral numbers that fit a signed 64-bit integer.
template <class J>
bool readString(const J& obj, std::string_view key, std::string& into, std::string& why);
template <class J>
bool readInt64(const J& obj, std::string_view key, std::int64_t& into, std::string& why);
// Whether the member is an object (into points at it), absent or null (into is
// nullptr), or of another type (false).
template <class J>
bool readObject(const J& obj, std::string_view key, const J*& into, std::string& why);

// Writes j indented by two spaces, without a trailing line feed. Text that is not
// valid UTF-8 has the bad bytes replaced by U+FFFD rather than failing.
std::string dumpJson(const Json& j);
std::string dumpJson(const JsonValue& j);

}  // namespace zorv
