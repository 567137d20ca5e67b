#include "launcher/news.h"

#include "launcher/base/http.h"
#include "launcher/base/json.h"
#include "launcher/doccache.h"
#include "launcher/log.h"
#include "launcher/manifest.h"
#include "launcher/os/files.h"

namespace zorv {

namespace {

constexpr std::size_t kNewsLimit = 256 * 1024;
constexpr auto kNewsTimeout = std::chrono::seconds(8);

bool decodeItem(const JsonValue& v, NewsItem& item, std::string& why) {
  if (v.is_null()) return true;
  if (!v.is_object()) {
    why = std::string("cannot read ") + v.type_name() + " as a news item";
    return false;
  }
  return readString(v, "date", item.Date, why) && readString(v, "title", item.Title, why) &&
         readString(v, "body", item.Body, why) && readString(v, "build", item.Build, why) &&
         readString(v, "tag", item.Tag, why);
}

bool decode(const JsonValue& doc, News& news, std::string& why) {
  if (doc.is_null()) return true;
  if (!doc.is_object()) {
    why = std::string("cannot read ") + doc.type_name() + " as a news feed";
    return false;
  }
  const JsonValue* items = findKey(doc, "items");
  if (!items || items->is_null()) return true;
  if (!items->is_array()) {
    why = std::string("cannot read ") + items->type_name() + " \"items\" as an array";
    return false;
  }
  news.Items.resize(items->size());
  for (std::size_t i = 0; i < items->size(); i++) {
    if (!decodeItem((*items)[i], news.Items[i], why)) return false;
  }
  return true;
}

std::shared_ptr<const News> readCache(const std::filesystem::path& path) {
  const FileText f = readFile(path, kNewsLimit);
  if (f.err) return nullptr;
  NewsResult r = parseNews(f.bytes);
  if (r.err) return nullptr;
  return std::make_shared<const News>(std::move(r.news));
}

}  // namespace

std::string newsURL(std::string_view manifestURL) {
  if (manifestURL.find('/') == std::string_view::npos) return "";
  return siblingAddress(manifestURL, "news.json");
}

NewsResult parseNews(std::string_view bytes) {
  NewsResult r;
  JsonValue doc;
  std::string why;
  if (!parseJson(bytes, doc, &why) || !decode(doc, r.news, why)) {
    r.news = News{};
    r.err = Error::make("news: bad json: " + why);
  }
  return r;
}

std::shared_ptr<const News> fetchNews(const std::string& url, const std::filesystem::path& dir,
                                      const Context& ctx, const std::vector<std::string>& keys) {
  const std::filesystem::path cache = dir / "news.json";
  if (url.empty()) return readCache(cache);
  // Conditional on the copy kept of the last feed: a 304 gives it back, to be read
  // and checked as the host's answer.
  const DocFetch got = fetchDocument(ctx, HttpRequest{url, {}, kNewsTimeout}, kNewsLimit, dir);
  // A read error keeps what was read: the parse decides.
  if (got.status == 200 && (!got.res.err || !got.bytes.empty())) {
    NewsResult r = parseNews(got.bytes);
    if (!r.err) {
      // A feed the host changed is not shown, nor is the cache: it may hold words
      // the makers withdrew, and the built-in note is safe.
      if (Error err = checkDetachedSignature(ctx, url, got.bytes, keys, "the news feed", dir)) {
        logf("%v (%v)", err, err.cause());
        return nullptr;
      }
      (void)writeFileAtomic(cache, got.bytes, 0644);
      return std::make_shared<const News>(std::move(r.news));
    }
  }
  return readCache(cache);
}

}  // namespace zorv
