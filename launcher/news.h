// The channel's news feed (news.json beside the manifest): its record, reading and
// fetching with the cache copy in the channel folder. Any thread; fetches share
// nothing, and the cache is written only by the flow's news task.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/context.h"
#include "launcher/base/error.h"

namespace zorv {

struct NewsItem {
  std::string Date;   // normally 2024-05-31
  std::string Title;
  std::string Body;   // free text of several lines
  std::string Build;  // the build the note belongs to, or ""
  std::string Tag;    // a free tag word, or ""
};

struct News {
  std::vector<NewsItem> Items;  // shown in this order
};

// The feed's address: the manifest address's path with its last segment replaced by
// "news.json", its query kept (siblingAddress); "" when the address has no "/".
std::string newsURL(std::string_view manifestURL);

struct NewsResult {
  News news;
  Error err;
};
// Reads the feed: keys without regard to case, unknown keys ignored, null or absent
// leaves a field empty, a member of the wrong type fails the whole feed.
NewsResult parseNews(std::string_view bytes);

// GETs the feed (8 s, no extra headers, at most 256 KiB read). A 200 that parses is
// written to dir/news.json byte for byte and returned; otherwise the cache's feed is
// returned when it parses; otherwise nullptr. Never an error. Cancelling ctx ends
// the fetch at once (the cache's feed is then returned as for a failed fetch).
// With trusted keys, a feed that parses is taken only when news.json.sig beside it
// verifies (checkDetachedSignature); when it does not, the result is nullptr, so
// the card shows the built-in note, and the cache is left as it was.
std::shared_ptr<const News> fetchNews(const std::string& url, const std::filesystem::path& dir,
                                      const Context& ctx = Context::background(),
                                      const std::vector<std::string>& keys = {});

}  // namespace zorv
