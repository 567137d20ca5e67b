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

// Builds the document from the parser's events, keeping the keys of each open object
// as they were written so that place can settle keys written twice when the object
// ends. Unlike the library's callback parser, which looks through the parent for a
// discarded value at the end of every object, this costs the same per value however
// large the document: linear in the input.
template <class J, class Placer>
class DomBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  DomBuilder(J& root, const Placer& place, const JsonLimits& limits) : root_(root), place_(place), limits_(limits) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(number_integer_t v) { return put(v); }
  bool number_unsigned(number_unsigned_t v) { return put(v); }
  bool number_float(number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(binary_t& v) { return put(J::binary(std::move(v))); }
  bool start_object(std::size_t) {
    if (limits_.maxObjects > 0 && ++objects_ > limits_.maxObjects) {
      why_ = "more than " + std::to_string(limits_.maxObjects) + " objects";
      return false;
    }
    if (!open(typename J::value_t(J::value_t::object))) return false;
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) {
    keys_.back().push_back(k);
    element_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() {
    place_(*stack_.back(), keys_.back());
    keys_.pop_back();
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(typename J::value_t(J::value_t::array)); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    why_ = e.what();
    return false;
  }
  const std::string& why() const { return why_; }

 private:
  // Places a value where the document is: the root, the next element of the open
  // array, or the member named by the last key.
  template <class V>
  J* place(V&& v) {
    if (stack_.empty()) {
      root_ = J(std::forward<V>(v));
      return &root_;
    }
    if (stack_.back()->is_array()) {
      stack_.back()->emplace_back(std::forward<V>(v));
      return &stack_.back()->back();
    }
    *element_ = J(std::forward<V>(v));
    return element_;
  }
  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return live();
  }
  bool open(typename J::value_t kind) {
    stack_.push_back(place(kind));
    return live();
  }
  // Whether reading goes on: not once a stop is asked for (looked at every 4096 values).
  bool live() {
    if ((values_++ & 4095) == 0 && limits_.stop.stop_requested()) {
      why_ = "cancelled";
      return false;
    }
    return true;
  }

  J& root_;
  const Placer& place_;
  const JsonLimits& limits_;
  std::vector<J*> stack_;                       // the open arrays and objects, innermost last
  std::vector<std::vector<std::string>> keys_;  // the keys of each open object, as written
  J* element_ = nullptr;                        // the member the last key named
  std::size_t values_ = 0, objects_ = 0;
  std::string why_;
};

template <class J, class Placer>
bool parseTracked(std::string_view text, J& out, std::string* why, const Placer& place, const JsonLimits& limits) {
  J doc;
  DomBuilder<J, Placer> builder(doc, place, limits);
  bool ok = false;
  try {
    ok = J::sax_parse(text.begin(), text.end(), &builder);
  } catch (const typename J::exception& e) {
    ok = false;
    if (why) *why = safeText(e.what(), kJsonWhyMax);
    out = nullptr;
    return false;
  }
  if (!ok) {
    out = nullptr;
    // The decoder's message quotes the input near the fault, which may be a
    // megabyte of it: a readable head is enough.
    if (why) *why = safeText(builder.why(), kJsonWhyMax);
    return false;
  }
  out = std::move(doc);
  return true;
}

}  // namespace

bool parseJson(std::string_view text, JsonValue& out, std::string* why) {
  return parseTracked(text, out, why, dropShadowedKeys, JsonLimits{});
}

bool parseJson(std::string_view text, JsonValue& out, std::string* why, const JsonLimits& limits) {
  return parseTracked(text, out, why, dropShadowedKeys, limits);
}

bool parseJson(std::string_view text, Json& out, std::string* why) {
  return parseTracked(text, out, why, placeRepeatedKeysLast, JsonLimits{});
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
