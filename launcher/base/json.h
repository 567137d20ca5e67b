// Small helpers over nlohmann/json for reading the launcher's records: parsing
// without exceptions, and finding an object's key without regard to letter case.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zorv {

using Json = nlohmann::ordered_json;

// Parses text into out. Gives false (and leaves out null) when text is not JSON.
bool parseJson(std::string_view text, Json& out);

// The value of key in obj, matched without regard to letter case; when several keys
// match, the last one in the document wins. nullptr when obj is not an object or has
// no such key.
const Json* findKey(const Json& obj, std::string_view key);

// Writes j indented by two spaces, without a trailing line feed. Text that is not
// valid UTF-8 has the bad bytes replaced by U+FFFD rather than failing.
std::string dumpJson(const Json& j);

}  // namespace zorv
