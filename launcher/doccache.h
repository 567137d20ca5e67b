// Conditional fetches of the host's small documents: the manifest, the news feed,
// their signatures and the build index. The last whole 200 answer for an address,
// with its ETag and Last-Modified, is kept in the channel folder's http-cache/ under
// the SHA-256 of the address (the address itself, which may carry a token, is not
// written down). The next fetch of that address asks with If-None-Match and
// If-Modified-Since, and a 304 gives back the kept bytes. Those bytes vouch for
// nothing by themselves: the caller checks them by every rule it checks fresh ones by
// (signature, sequence, expiry), as the same bytes were checked before.
//
// A 304 when no copy is kept is an error of the host's; the document is then asked
// for once more, plainly, and so is it after a 4xx to a conditional request. A kept copy whose bytes no longer match their record is
// dropped and the fetch is a plain one.
//
// Plain functions: any thread may call them, for different addresses at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "launcher/base/context.h"
#include "launcher/base/http.h"

namespace zorv {

// Documents larger than this are fetched without conditions and never kept.
inline constexpr std::size_t kDocCacheMax = 16 << 20;
// At most this many addresses are kept per channel folder; the oldest kept go.
// A validator longer than kValidatorMax, or holding a control character, is not
// kept: it is not sent back.
inline constexpr std::size_t kValidatorMax = 1024;
inline constexpr int kDocCacheEntries = 32;

struct CachedDoc {
  std::string etag;          // the ETag the 200 came with, as sent; "" when none
  std::string lastModified;  // its Last-Modified, as sent; "" when none
  std::string bytes;         // its body
};

// The copy kept for url under dir, when there is one and its bytes are whole.
std::optional<CachedDoc> readCachedDoc(const std::filesystem::path& dir, const std::string& url);
// Keeps doc for url (when it has an ETag or a Last-Modified and fits kDocCacheMax),
// replacing any copy; without either, any copy goes. Failures are only logged.
void keepCachedDoc(const std::filesystem::path& dir, const std::string& url, const CachedDoc& doc);
// Forgets the copy kept for url. A host's validators can repeat for a changed file
// (nginx makes its ETag of the time in whole seconds and the size), so a kept copy
// that fails a check beside a fresh document is dropped and fetched again.
void dropCachedDoc(const std::filesystem::path& dir, const std::string& url);

struct DocFetch {
  HttpResult res;             // the last exchange, as httpGet gave it
  int status = 0;             // its status; 200 for a 304 that the kept copy answers
  std::string bytes;          // the body of a 200 (at most limit bytes), or the kept copy
  bool tooLong = false;       // the body ran past limit: bytes holds its first limit bytes
  bool notModified = false;   // bytes is the kept copy: the host answered 304
  std::string etag, lastModified;  // the validators the answer came with, as sent
};

// GETs req.url with httpGet (through session when given), reading at most limit
// bytes of a 200 and nothing of any other status. With dir given, the fetch is
// conditional on the copy kept there, and a whole 200 is kept for the next one.
DocFetch fetchDocument(const Context& ctx, const HttpRequest& req, std::size_t limit,
                       const std::filesystem::path& dir, HttpSession* session = nullptr);

}  // namespace zorv
