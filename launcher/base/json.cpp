#include "launcher/base/json.h"

#include <unordered_map>
#include <vector>

#include "launcher/base/utf8.h"

namespace zorv {

namespace {

// The parser keeps a key written twice at its first place with its last value. The
// key belongs at its last place, so that findKey's "last match wins" follows the
// document; order lists obj's keys as they were written.
void placeRepeatedKeysLast(Json& obj, const std::vector<std::string>& order) {
  if (!obj.is_object() || order.size() == obj.size()) return;  // no key written twice
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < order.size(); i++) last[order[i]] = i;
  Json placed = Json::object();
  for (std::size_t i = 0; i < order.size(); i++) {
    if (last[order[i]] == i) placed[order[i]] = std::move(obj[order[i]]);
  }
  obj = std::move(placed);
}

}  // namespace

bool parseJson(std::string_view text, Json& out, std::string* why) {
  // The keys of the objects being read, innermost last.
  std::vector<std::vector<std::string>> keys;
  const auto track = [&keys](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == Json::parse_event_t::key) {
      keys.back().push_back(parsed.get<std::string>());
    } else if (event == Json::parse_event_t::object_end) {
      placeRepeatedKeysLast(parsed, keys.back());
      keys.pop_back();
    }
    return true;
  };
  try {
    out = Json::parse(text.begin(), text.end(), track);
  } catch (const Json::exception& e) {
    out = nullptr;
    // The decoder's message quotes the input near the fault, which may be a
    // megabyte of it: a readable head is enough.
    if (why) *why = safeText(e.what(), kJsonWhyMax);
    return false;
  }
  return true;
}

const Json* findKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), key)) found = &it.value();
  }
  return found;
}

namespace {

bool wrongType(const Json& v, std::string_view key, const char* want, std::string& why) {
  why = std::string("cannot read ") + v.type_name() + " \"" + std::string(key) + "\" as " + want;
  return false;
}

}  // namespace

bool readString(const Json& obj, std::string_view key, std::string& into, std::string& why) {
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return wrongType(*v, key, "a string", why);
  into = v->get<std::string>();
  return true;
}

bool readInt64(const Json& obj, std::string_view key, std::int64_t& into, std::string& why) {
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return true;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return wrongType(*v, key, "a 64-bit integer", why);
    into = static_cast<std::int64_t>(u);
    return true;
  }
  if (!v->is_number_integer()) return wrongType(*v, key, "an integer", why);
  into = v->get<std::int64_t>();
  return true;
}

bool readObject(const Json& obj, std::string_view key, const Json*& into, std::string& why) {
  into = nullptr;
  const Json* v = findKey(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return wrongType(*v, key, "an object", why);
  into = v;
  return true;
}

std::string dumpJson(const Json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zorv
