// libFuzzer target: Content-Range reading never crashes, and a rejected text always
// gives start 0 and total -1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const zorv::ContentRange cr = zorv::parseContentRange(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!cr.ok && (cr.start != 0 || cr.total != -1)) std::abort();
  return 0;
}
