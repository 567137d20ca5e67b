// libFuzzer target: the news feed reader must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "launcher/news.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)zorv::parseNews(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
