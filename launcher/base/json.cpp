#include "launcher/base/json.h"

#include "launcher/base/utf8.h"

namespace zorv {

bool parseJson(std::string_view text, Json& out) {
  out = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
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
