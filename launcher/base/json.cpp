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

bool parseJson(std::string_view text, Json& out) {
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
  out = Json::parse(text.begin(), text.end(), track, /*allow_exceptions=*/false);
  if (out.is_discarded()) {
    out = nullptr;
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

std::string dumpJson(const Json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zorv
