// HTTP GET over libcurl, one exchange per call, for the manifest, the news feed and
// the downloads.
//
// Only http and https addresses are followed, on the first request and on every
// redirect; certificates are verified as usual (the environment variable
// ZORVANTIS_CA_BUNDLE names an extra PEM bundle to trust beside the system's);
// proxies come from the usual environment variables. The final response's status
// and headers reach the receiver before the first body byte; the body follows in
// pieces of at most kHttpChunk bytes. Cancelling the context aborts the exchange
// at once, whatever it is waiting for.
//
// httpGet runs on the calling thread and calls the receiver there; any number of
// threads may run exchanges at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/base/clock.h"
#include "launcher/base/context.h"
#include "launcher/base/error.h"

namespace zorv {

inline constexpr std::size_t kHttpChunk = 256 * 1024;

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, also after redirects
  Duration timeout{0};  // for the whole exchange, body included; 0 means none
  // The exchange fails (ErrKind::Timeout) when nothing arrives for this long, from
  // the start until the body ends: a host that goes silent. 0 means no such limit.
  Duration stallTimeout{0};
  // Asks the host for a compressed body (gzip or deflate, as it offers), which
  // arrives decoded: for large text documents, never for files fetched by range.
  // Otherwise the request says "Accept-Encoding: identity", and an answer in any
  // other coding is refused (ErrKind::BadAnswer) before the receiver sees it.
  bool compressed = false;
  // The exchange fails (ErrKind::Timeout) when a window of speedWindow, from the start
  // until the body ends, brings fewer than minBytesPerSecond bytes a second: a host
  // that drips a byte now and then. 0 in either means no such limit.
  std::int64_t minBytesPerSecond = 0;
  Duration speedWindow{0};
  // The body is paced by the launcher's download cap (downloadBucket, base/rate.h):
  // for archives and chunks, never for the small documents.
  bool capped = false;
};

struct HttpResponse {
  int status = 0;
  std::int64_t contentLength = -1;  // the announced body length; -1 when none
  std::vector<std::pair<std::string, std::string>> headers;
  // The last value of the header, matched without regard to letter case; "" when absent.
  std::string header(std::string_view name) const;
};

class HttpReceiver {
 public:
  virtual ~HttpReceiver() = default;
  // The final response (after redirects), before any body. Return false to end the
  // exchange here without reading the body.
  virtual bool onResponse(const HttpResponse& response) = 0;
  // The next piece of the body. Return false to end the exchange (the receiver keeps
  // its own reason).
  virtual bool onBody(std::string_view piece) = 0;
  // Called between pieces and while the exchange waits, at least every
  // kHttpIdleEvery, so that a receiver can report what it has while data is slow.
  virtual void onIdle() {}
};

inline constexpr Duration kHttpIdleEvery = std::chrono::milliseconds(200);

struct HttpResult {
  // The transport failure, or none when the exchange completed or the receiver
  // ended it. Failures wrap their cause in an ErrKind::Transport error reading
  // `Get "URL": cause`; the cause has a kind where one applies (Dns with the name,
  // ConnRefused, Deadline for the time limit, Timeout for a stall, ShortStream, Tls,
  // Redirects for more than 10 redirects, Cancelled, BadAnswer for a reply that is
  // not HTTP/1.x or comes in a coding not asked for, Proxy for a proxy that cannot be
  // reached or refuses, 407 included, naming it).
  Error err;
  bool responded = false;  // onResponse was called
  bool stopped = false;    // the receiver ended the exchange
  std::string finalUrl;    // the address the answer came from, after redirects; "" when none came
};

HttpResult httpGet(const Context& ctx, const HttpRequest& request, HttpReceiver& receiver);

// A connection cache for successive exchanges on one thread: a connection that the
// host keeps open is used again by the next exchange with that host, which saves a
// handshake per request. One thread uses a session at a time.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

 private:
  friend HttpResult httpGet(const Context&, const HttpRequest&, HttpReceiver&, HttpSession*);
  void* multi_;  // CURLM*, which holds the connection cache; null when curl could not make one
};
// httpGet through session's connections; a null session is httpGet's own.
HttpResult httpGet(const Context& ctx, const HttpRequest& request, HttpReceiver& receiver, HttpSession* session);

// Resolves ref against base by the rules for relative references (RFC 3986): an
// absolute ref stands as it is, "//host/x", "/x", "x", "../x" and "?q" take what
// they lack from base. Gives false (out untouched) when either does not read as an
// address or the result's scheme is not http or https.
bool resolveAddress(const std::string& base, const std::string& ref, std::string& out);
// The address of the document name beside the one at url: url's path with its last
// segment replaced by name, url's query and fragment kept where they were
// ("https://h/a/latest.json?t=1" and "news.json" give "https://h/a/news.json?t=1").
// A url without a path gets "/" + name. An address without "://" is taken as a
// path alone.
std::string siblingAddress(std::string_view url, std::string_view name);

// url without a user name and password (the user-info before "@" in its authority);
// anything else is left as written.
std::string withoutUserInfo(std::string_view url);
// url with the user-info of from, when url has none and both name the same scheme,
// host and port (letter case aside); else url as it is.
std::string withUserInfoOf(std::string_view url, std::string_view from);

// The proxy an exchange with url goes through, as libcurl picks it from the
// environment (http_proxy, https_proxy or HTTPS_PROXY, then all_proxy or ALL_PROXY;
// no_proxy or NO_PROXY naming the host, a domain above it or "*" means none); ""
// when none.
std::string proxyFor(const std::string& url);

// The host of an address as written, with ":port" when withPort and one is given;
// "" when the text is not an address with a host.
std::string urlHost(const std::string& url, bool withPort);

// The longest wait a Retry-After is taken for: a host asking for more is asked
// again after this.
inline constexpr Duration kRetryAfterCap = std::chrono::minutes(10);
// The wait a Retry-After header asks for, in whole seconds from now: its
// delta-seconds, or the time from now to its HTTP date (0 when that has passed).
// -1 when value is empty or reads as neither.
long long retryAfterSeconds(std::string_view value, std::chrono::system_clock::time_point now);

// The User-Agent the launcher sends: "ZorvantisLauncher/" and its version.
std::string userAgent();

}  // namespace zorv
