#include "launcher/base/json.h"

#include <algorithm>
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

namespace {

// Where case-insensitive matching puts a key: runes mapped to lower case through
// upper case. Keys that match one another share a bucket.
std::string foldBucket(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  while (!key.empty()) {
    const Rune r = decodeRune(key);
    if (r.cp == kBadRune) out.append(key.substr(0, r.size));
    else appendRune(out, toLowerRune(toUpperRune(r.cp)));
    key.remove_prefix(r.size);
  }
  return out;
}

// Keeps, of obj's keys that match one another without regard to case, only the one
// written last; order lists the keys as they were written.
void dropShadowedKeys(JsonValue& obj, const std::vector<std::string>& order) {
  if (!obj.is_object() || obj.size() < 2) return;
  std::unordered_map<std::string_view, std::size_t> last;  // each key's last place
  for (std::size_t i = 0; i < order.size(); i++) last[order[i]] = i;
  std::unordered_map<std::string, std::vector<std::string_view>> buckets;
  for (const auto& [key, at] : last) buckets[foldBucket(key)].push_back(key);
  for (auto& [bucket, keys] : buckets) {
    // The key written last wins over every key that matches it; keys of the bucket
    // that do not match it (rare) are settled in a further round.
    while (keys.size() > 1) {
      const auto winner = *std::max_element(keys.begin(), keys.end(), [&](std::string_view a, std::string_view b) {
        return last[a] < last[b];
      });
      std::vector<std::string_view> rest;
      for (const std::string_view k : keys) {
        if (k == winner) continue;
        if (equalFold(k, winner)) obj.erase(std::string(k));
        else rest.push_back(k);
      }
      keys = std::move(rest);
    }
  }
}

template <class J, class Placer>
bool parseTracked(std::string_view text, J& out, std::string* why, const Placer& place) {
  // The keys of the objects being read, innermost last.
  std::vector<std::vector<std::string>> keys;
  const auto track = [&keys, &place](int, typename J::parse_event_t event, J& parsed) {
    if (event == J::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == J::parse_event_t::key) {
      keys.back().push_back(parsed.template get<std::string>());
    } else if (event == J::parse_event_t::object_end) {
      place(parsed, keys.back());
      keys.pop_back();
    }
    return true;
  };
  try {
    out = J::parse(text.begin(), text.end(), track);
  } catch (const typename J::exception& e) {
    out = nullptr;
    // The decoder's message quotes the input near the fault, which may be a
    // megabyte of it: a readable head is enough.
    if (why) *why = safeText(e.what(), kJsonWhyMax);
    return false;
  }
  return true;
}

}  // namespace

bool parseJson(std::string_view text, JsonValue& out, std::string* why) {
  return parseTracked(text, out, why, dropShadowedKeys);
}

bool parseJson(std::string_view text, Json& out, std::string* why) {
  return parseTracked(text, out, why, placeRepeatedKeysLast);
}

template <class J>
const J* findKey(const J& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const J* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), key)) found = &it.value();
  }
  return found;
}

namespace {

template <class J>
bool wrongType(const J& v, std::string_view key, const char* want, std::string& why) {
  why = std::string("cannot read ") + v.type_name() + " \"" + std::string(key) + "\" as " + want;
  return false;
}

}  // namespace

template <class J>
bool readString(const J& obj, std::string_view key, std::string& into, std::string& why) {
  const J* v = findKey(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return wrongType(*v, key, "a string", why);
  into = v->template get<std::string>();
  return true;
}

template <class J>
bool readInt64(const J& obj, std::string_view key, std::int64_t& into, std::string& why) {
  const J* v = findKey(obj, key);
  if (!v || v->is_null()) return true;
  if (v->is_number_unsigned()) {
    const auto u = v->template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return wrongType(*v, key, "a 64-bit integer", why);
    into = static_cast<std::int64_t>(u);
    return true;
  }
  if (!v->is_number_integer()) return wrongType(*v, key, "an integer", why);
  into = v->template get<std::int64_t>();
  return true;
}

template <class J>
bool readObject(const J& obj, std::string_view key, const J*& into, std::string& why) {
  into = nullptr;
  const J* v = findKey(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return wrongType(*v, key, "an object", why);
  into = v;
  return true;
}

std::string dumpJson(const Json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dumpJson(const JsonValue& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

#define ZORV_JSON_READERS(J)                                                                     \
  template const J* findKey<J>(const J&, std::string_view);                                      \
  template bool readString<J>(const J&, std::string_view, std::string&, std::string&);          \
  template bool readInt64<J>(const J&, std::string_view, std::int64_t&, std::string&);          \
  template bool readObject<J>(const J&, std::string_view, const J*&, std::string&);
ZORV_JSON_READERS(Json)
ZORV_JSON_READERS(JsonValue)
#undef ZORV_JSON_READERS

}  // namespace zorv
