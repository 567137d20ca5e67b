#include "launcher/base/http.h"

#include "launcher/os/neterr.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stop_token>

#include "launcher/base/format.h"
#include "launcher/base/rate.h"
#include "launcher/base/utf8.h"
#include "launcher/version.h"

namespace zorv {

long long retryAfterSeconds(std::string_view value, std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return -1;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More digits than any wait needs read as the longest one.
    if (value.size() > 12) return 999'999'999'999;
    long long n = 0;
    for (const char c : value) n = n * 10 + (c - '0');
    return n;
  }
  const std::string text(value);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return -1;
  const long long left = static_cast<long long>(at) - std::chrono::system_clock::to_time_t(now);
  return left > 0 ? left : 0;
}

std::string userAgent() { return std::string("ZorvantisLauncher/") + launcherVersion; }

std::string HttpResponse::header(std::string_view name) const {
  std::string value;
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) value = v;
  }
  return value;
}

std::string urlHost(const std::string& url, bool withPort) {
  std::string host;
  CURLU* u = curl_url();
  char* h = nullptr;
  char* port = nullptr;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
    host = h;
    if (withPort && !host.empty() && curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && port) {
      host += std::string(":") + port;
    }
  }
  curl_free(h);
  curl_free(port);
  curl_url_cleanup(u);
  return host;
}

namespace {

// The part before "://" when it is a scheme (a letter, then letters, digits, "+",
// "-" or "."); npos when the text has none.
std::size_t schemeEnd(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) {
    return std::string_view::npos;
  }
  for (std::size_t i = 1; i < sep; i++) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::string_view::npos;
  }
  return sep;
}

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string unbracket(std::string s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return s;
}

// Whether the no_proxy list names host: "*", the host itself, or a domain it lies in.
bool noProxyNames(const std::string& list, const std::string& host) {
  if (list == "*") return true;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    std::size_t end = list.find_first_of(", ", pos);
    if (end == std::string::npos) end = list.size();
    std::string entry = lowerAscii(list.substr(pos, end - pos));
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    entry = unbracket(entry);
    if (!entry.empty() && (host == entry || (host.size() > entry.size() && host.ends_with("." + entry)))) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

bool resolveAddress(const std::string& base, const std::string& ref, std::string& out) {
  CURLU* u = curl_url();
  char* scheme = nullptr;
  char* full = nullptr;
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  bool ok = u && curl_url_set(u, CURLUPART_URL, base.c_str(), flags) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, ref.c_str(), flags) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK && scheme && full;
  ok = ok && (equalFold(scheme, "http") || equalFold(scheme, "https"));
  if (ok) out = full;
  curl_free(scheme);
  curl_free(full);
  curl_url_cleanup(u);
  return ok;
}

namespace {

// An address cut at its authority: scheme and "://", the user-info with its "@" (or
// ""), the host and port, and the rest. False when it has no "://".
struct Authority {
  std::string_view scheme, userInfo, hostPort, rest;
};
bool splitAuthority(std::string_view url, Authority& a) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos || url.substr(0, sep).find_first_of("/?#") != std::string_view::npos) return false;
  const std::size_t start = sep + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  a.scheme = url.substr(0, start);
  a.userInfo = at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
  a.hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  a.rest = url.substr(end);
  return true;
}

}  // namespace

std::string withoutUserInfo(std::string_view url) {
  Authority a;
  if (!splitAuthority(url, a) || a.userInfo.empty()) return std::string(url);
  return std::string(a.scheme) + std::string(a.hostPort) + std::string(a.rest);
}

std::string withUserInfoOf(std::string_view url, std::string_view from) {
  Authority a, f;
  if (!splitAuthority(url, a) || !splitAuthority(from, f) || !a.userInfo.empty() || f.userInfo.empty() ||
      !equalFold(a.scheme, f.scheme) || !equalFold(a.hostPort, f.hostPort)) {
    return std::string(url);
  }
  return std::string(a.scheme) + std::string(f.userInfo) + std::string(a.hostPort) + std::string(a.rest);
}

std::string siblingAddress(std::string_view url, std::string_view name) {
  std::size_t pathStart = 0;
  const bool absolute = schemeEnd(url) != std::string_view::npos;
  if (absolute) {
    pathStart = url.find_first_of("/?#", schemeEnd(url) + 3);
    if (pathStart == std::string_view::npos) pathStart = url.size();
  }
  std::size_t pathEnd = url.find_first_of("?#", pathStart);
  if (pathEnd == std::string_view::npos) pathEnd = url.size();
  const std::string_view path = url.substr(pathStart, pathEnd - pathStart);
  const std::size_t slash = path.rfind('/');
  std::string out(url.substr(0, pathStart));
  if (slash != std::string_view::npos) out += path.substr(0, slash + 1);
  else if (absolute) out += '/';
  out += name;
  out += url.substr(pathEnd);
  return out;
}

std::string proxyFor(const std::string& url) {
  const std::size_t sep = schemeEnd(url);
  const std::string scheme = sep == std::string::npos ? "http" : lowerAscii(url.substr(0, sep));
  std::string proxy;
  if (scheme == "http") proxy = getEnv("http_proxy");  // libcurl never reads HTTP_PROXY
  if (scheme == "https") proxy = getEnv("https_proxy");
  if (scheme == "https" && proxy.empty()) proxy = getEnv("HTTPS_PROXY");
  if (proxy.empty()) proxy = getEnv("all_proxy");
  if (proxy.empty()) proxy = getEnv("ALL_PROXY");
  if (proxy.empty()) return "";
  std::string skip = getEnv("no_proxy");
  if (skip.empty()) skip = getEnv("NO_PROXY");
  if (!skip.empty() && noProxyNames(skip, lowerAscii(unbracket(urlHost(url, false))))) return "";
  return proxy;
}

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The proxy as a refusal names it: host and port, never its user-info.
std::string proxyName(const std::string& proxy) {
  const std::string host = urlHost(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy, true);
  return host.empty() ? std::string("of the environment") : host;
}

// A proxy that answered code in place of the host (to the request, or to the
// tunnel that was to carry it).
Error proxyRefusal(const std::string& url, long code) {
  const std::string name = proxyName(proxyFor(url));
  if (code == 407) {
    return Error::make(strf("the proxy %s asks for a user name and password (HTTP 407)", name), ErrKind::Proxy);
  }
  return Error::make(strf("the proxy %s refused the way to the host (HTTP %d)", name, code), ErrKind::Proxy);
}

// One exchange: the curl handles, the receiver and what the callbacks learnt.
struct Exchange {
  CURL* easy = nullptr;
  HttpReceiver* rx = nullptr;
  const HttpRequest* req = nullptr;
  const Context* ctx = nullptr;
  HttpResponse response;
  bool responded = false;
  bool stopped = false;
  Error refused;  // a final response refused before the receiver saw it
  char errbuf[CURL_ERROR_SIZE] = {};
  // When the host last sent anything (a header line or body bytes); the stall watch reads it.
  std::chrono::steady_clock::time_point lastHeard = std::chrono::steady_clock::now();
  // Bytes the host has sent (header lines and body, as they arrive); the speed watch reads it.
  std::int64_t heard = 0;

  // Calls onResponse once, with the final status and headers, unless the response
  // is refused here (refusal).
  bool respond() {
    if (responded || refused) return !stopped;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    response.status = static_cast<int>(code);
    response.contentLength = length;
    refused = refusal();
    if (refused) {
      stopped = true;
      return false;
    }
    responded = true;
    if (!rx->onResponse(response)) stopped = true;
    return !stopped;
  }

  // What no receiver should be shown: a proxy asking for credentials, or a body in a
  // coding that was not asked for (its bytes are not the document's).
  Error refusal() const {
    if (response.status == 407) {
      char* effective = nullptr;
      curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
      return proxyRefusal(effective ? effective : req->url, 407);
    }
    const std::string coding = std::string(trim(response.header("Content-Encoding")));
    if (!req->compressed && response.status / 100 == 2 && !coding.empty() && !equalFold(coding, "identity")) {
      return Error::make(strf("the host sent the body %s-coded, which was not asked for", safeText(coding, 40)),
                         ErrKind::BadAnswer);
    }
    return Error();
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    ex->lastHeard = std::chrono::steady_clock::now();
    ex->heard += static_cast<std::int64_t>(size * n);
    const std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      ex->response.headers.clear();  // a new response: a redirect or an interim answer came first
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      ex->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                        std::string(trim(line.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t onWrite(char* data, size_t size, size_t n, void* self) {
    auto* ex = static_cast<Exchange*>(self);
    ex->lastHeard = std::chrono::steady_clock::now();
    ex->heard += static_cast<std::int64_t>(size * n);
    if (!ex->respond()) return CURL_WRITEFUNC_ERROR;
    // Under a cap the piece waits for its share here; while it waits nothing more is
    // read from the connection, so the host slows down with it.
    if (ex->req->capped && downloadBucket().take(*ex->ctx, static_cast<std::int64_t>(size * n))) {
      return CURL_WRITEFUNC_ERROR;
    }
    if (!ex->rx->onBody(std::string_view(data, size * n))) {
      ex->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return size * n;
  }
};

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// The cause of a failed exchange, with its kind.
Error causeOf(CURLcode code, Exchange& ex, const HttpRequest& req) {
  long osErr = 0;
  curl_easy_getinfo(ex.easy, CURLINFO_OS_ERRNO, &osErr);
  char* effective = nullptr;
  curl_easy_getinfo(ex.easy, CURLINFO_EFFECTIVE_URL, &effective);
  const std::string where = effective ? effective : req.url;
  const std::string detail = ex.errbuf[0] ? lowerFirst(ex.errbuf) : curl_easy_strerror(code);
  // A tunnel the proxy would not open: the proxy answered, the host was never asked.
  long connectCode = 0;
  curl_easy_getinfo(ex.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode >= 300) return proxyRefusal(where, connectCode);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: {
      const std::string name = urlHost(where, false);
      return Error::dns(strf("lookup %s: no such host", name), name);
    }
    case CURLE_COULDNT_RESOLVE_PROXY: {
      const std::string name = urlHost("http://" + proxyName(proxyFor(where)), false);
      return Error::wrap(strf("no DNS answer for the proxy %s", name), Error::dns("proxy: " + detail, name),
                         ErrKind::Proxy);
    }
    case CURLE_COULDNT_CONNECT: {
      Error cause = isConnRefused(osErr) ? Error::make("connect: connection refused", ErrKind::ConnRefused)
                    : osErr != 0         ? Error::make("connect: " + netErrText(osErr))
                                         : Error::make("connect: " + detail);
      // What refused was the proxy, when one stands between: the words name it.
      if (const std::string proxy = proxyFor(where); !proxy.empty()) {
        const std::string words = hasKind(cause, ErrKind::ConnRefused)
                                      ? strf("the proxy %s refused the connection", proxyName(proxy))
                                      : strf("cannot connect to the proxy %s (%s)", proxyName(proxy), cause.message());
        return Error::wrap(words, cause, ErrKind::Proxy);
      }
      return cause;
    }
    case CURLE_WEIRD_SERVER_REPLY:
      return Error::make("the host's answer is not HTTP", ErrKind::BadAnswer);
    case CURLE_OPERATION_TIMEDOUT:
      return Error::make(strf("client time-out of %v exceeded", req.timeout), ErrKind::Deadline);
    case CURLE_PARTIAL_FILE:
      return Error::make("unexpected EOF", ErrKind::ShortStream);
    case CURLE_GOT_NOTHING:
      return Error::make("EOF");
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      if (isConnReset(osErr)) return Error::make("read: connection reset by peer");
      if (osErr != 0) return Error::make("read: " + netErrText(osErr));
      return Error::make("read: " + detail);
    case CURLE_UNSUPPORTED_PROTOCOL:
      // An answer without a status line is HTTP/0.9, which curl refuses this way.
      if (detail.find("HTTP/0.9") != std::string::npos) {
        return Error::make("the host answered without an HTTP status line (HTTP/0.9)", ErrKind::BadAnswer);
      }
      // The same code stands for a status line of a version curl does not speak.
      if (detail.find("rotocol") == std::string::npos) {
        return Error::wrap("the host's answer is not HTTP", Error::make(detail), ErrKind::BadAnswer);
      }
      return Error::make("only http and https addresses are followed: " + detail, ErrKind::Scheme);
    case CURLE_URL_MALFORMAT: {
      // A curl built for HTTP alone (the Windows build) cannot even parse another
      // scheme's address, so a redirect to one ends here rather than as an
      // unsupported protocol.
      long status = 0;
      curl_easy_getinfo(ex.easy, CURLINFO_RESPONSE_CODE, &status);
      if (status >= 300 && status < 400) {
        return Error::make("only http and https addresses are followed: " + detail, ErrKind::Scheme);
      }
      return Error::make("bad address: " + detail);
    }
    case CURLE_TOO_MANY_REDIRECTS:
      return Error::make("stopped after 10 redirects", ErrKind::Redirects);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return Error::make("tls: " + detail, ErrKind::Tls);
    default:
      return Error::make(detail);
  }
}

Error transportError(const std::string& url, Error cause) {
  return Error::wrap(strf("Get %q: %s", url, cause.message()), cause, ErrKind::Transport);
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
};

void configure(Exchange& ex, const HttpRequest& req, CurlSlist& headers) {
  CURL* e = ex.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // Under a cap the pieces are about an eighth of a second's worth, so that each waits
  // a moment for its share rather than seconds, and progress keeps coming.
  long buffer = static_cast<long>(kHttpChunk);
  if (const std::int64_t cap = req.capped ? downloadBucket().rate() : 0; cap > 0) {
    buffer = static_cast<long>(std::clamp<std::int64_t>(cap / 8, 16 * 1024, static_cast<std::int64_t>(kHttpChunk)));
  }
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, buffer);
  if (req.timeout > Duration::zero()) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count();
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(ms > 0 ? ms : 1));
  }
  if (req.compressed) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  if (const char* ca = std::getenv("ZORVANTIS_CA_BUNDLE"); ca && *ca) {
    // The extra bundle is the CA file; the system's certificates stay trusted
    // through the hashed certificate folder.
    curl_easy_setopt(e, CURLOPT_CAINFO, ca);
    curl_easy_setopt(e, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  bool codingAsked = false;
  for (const auto& [name, value] : req.headers) {
    headers.list = curl_slist_append(headers.list, (name + ": " + value).c_str());
    codingAsked = codingAsked || equalFold(name, "Accept-Encoding");
  }
  // The bytes are hashed or parsed as they come: they must be the document's own.
  if (!req.compressed && !codingAsked) headers.list = curl_slist_append(headers.list, "Accept-Encoding: identity");
  if (headers.list) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);
}

// How perform ended: on its own (the code tells how), or cut short by us.
enum class Ending {
  Finished = 0,   // curl ended the transfer
  Cancelled = 1,  // the context was cancelled
  Stalled = 2,    // the host sent nothing for the request's stallTimeout
  Slow = 3,       // the host sent less than the request's minimum speed over its window
};

// Watches the speed of a transfer over whole windows of the request's length: each
// window must bring at least its share of the minimum speed. A host that drips a
// byte now and then passes the silence watch, never this one.
class SpeedWatch {
 public:
  explicit SpeedWatch(const HttpRequest& req) : bytesPerSecond_(req.minBytesPerSecond), window_(req.speedWindow) {}
  // Whether the window that ended by now brought too little; starts the next one.
  bool tooSlow(std::int64_t heard) {
    if (bytesPerSecond_ <= 0 || window_ <= Duration::zero()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - start_ < window_) return false;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const bool slow = static_cast<double>(heard - startHeard_) < static_cast<double>(bytesPerSecond_) * seconds;
    start_ = now;
    startHeard_ = heard;
    return slow;
  }
  // How long until the current window ends (the longest wait when there is no watch).
  Duration untilCheck() const {
    if (bytesPerSecond_ <= 0 || window_ <= Duration::zero()) return kHttpIdleEvery;
    return std::max<Duration>(Duration::zero(), window_ - (std::chrono::steady_clock::now() - start_));
  }

 private:
  const std::int64_t bytesPerSecond_;
  const Duration window_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::int64_t startHeard_ = 0;
};

// Runs the transfer until it ends, ctx is cancelled or the host stalls. Gives the
// transfer's code; how says whether we cut it short.
CURLcode perform(CURLM* multi, const Context& ctx, Exchange& ex, const HttpRequest& req, Ending& how) {
  const std::stop_callback wake(ctx.token(), [multi] { curl_multi_wakeup(multi); });
  const Duration stall = req.stallTimeout;
  ex.lastHeard = std::chrono::steady_clock::now();
  SpeedWatch speed(req);
  int running = 1;
  while (running) {
    if (ctx.cancelled()) {
      how = Ending::Cancelled;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    if (!running) break;
    if (!ex.stopped) ex.rx->onIdle();
    Duration wait = kHttpIdleEvery;
    if (stall > Duration::zero()) {
      const Duration quiet = std::chrono::steady_clock::now() - ex.lastHeard;
      if (quiet >= stall) {
        how = Ending::Stalled;
        return CURLE_OPERATION_TIMEDOUT;
      }
      wait = std::min(wait, stall - quiet);
    }
    if (speed.tooSlow(ex.heard)) {
      how = Ending::Slow;
      return CURLE_OPERATION_TIMEDOUT;
    }
    wait = std::min(wait, std::max<Duration>(speed.untilCheck(), std::chrono::milliseconds(1)));
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(ms, 1)), nullptr) != CURLM_OK) {
      return CURLE_FAILED_INIT;
    }
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg == CURLMSG_DONE) return msg->data.result;
  }
  return CURLE_OK;
}

}  // namespace

HttpSession::HttpSession() {
  globalInit();
  multi_ = curl_multi_init();
}

HttpSession::~HttpSession() { curl_multi_cleanup(static_cast<CURLM*>(multi_)); }

HttpResult httpGet(const Context& ctx, const HttpRequest& request, HttpReceiver& receiver) {
  return httpGet(ctx, request, receiver, nullptr);
}

HttpResult httpGet(const Context& ctx, const HttpRequest& request, HttpReceiver& receiver, HttpSession* session) {
  globalInit();
  HttpResult result;
  if (ctx.cancelled()) {
    result.err = transportError(request.url, ctx.err());
    return result;
  }
  Exchange ex;
  ex.rx = &receiver;
  ex.req = &request;
  ex.ctx = &ctx;
  ex.easy = curl_easy_init();
  CURLM* const shared = session ? static_cast<CURLM*>(session->multi_) : nullptr;
  CURLM* multi = shared ? shared : curl_multi_init();
  if (!ex.easy || !multi) {
    curl_easy_cleanup(ex.easy);
    if (!shared) curl_multi_cleanup(multi);
    result.err = transportError(request.url, Error::make("cannot start an HTTP exchange"));
    return result;
  }
  CurlSlist headers;
  configure(ex, request, headers);
  curl_multi_add_handle(multi, ex.easy);
  Ending how = Ending::Finished;
  const CURLcode code = perform(multi, ctx, ex, request, how);
  if (how == Ending::Finished && code != CURLE_OK && ctx.cancelled()) how = Ending::Cancelled;  // while paced
  if (how == Ending::Cancelled) {
    result.err = transportError(request.url, ctx.err());
  } else if (how == Ending::Stalled) {
    result.err = transportError(
        request.url, Error::make(strf("the host sent nothing for %v", request.stallTimeout), ErrKind::Timeout));
  } else if (how == Ending::Slow) {
    result.err = transportError(request.url,
                                Error::make(strf("the host sent less than %d bytes a second for %v",
                                                 request.minBytesPerSecond, request.speedWindow),
                                            ErrKind::Timeout));
  } else if (code == CURLE_OK) {
    ex.respond();  // a response without a body: the receiver still sees it
  } else if (!(code == CURLE_WRITE_ERROR && ex.stopped)) {
    result.err = transportError(request.url, causeOf(code, ex, request));
  }
  if (ex.refused) result.err = transportError(request.url, ex.refused);
  result.responded = ex.responded;
  result.stopped = ex.stopped;
  if (ex.responded) {
    char* effective = nullptr;
    curl_easy_getinfo(ex.easy, CURLINFO_EFFECTIVE_URL, &effective);
    result.finalUrl = effective ? effective : request.url;
  }
  curl_multi_remove_handle(multi, ex.easy);
  curl_easy_cleanup(ex.easy);
  if (!shared) curl_multi_cleanup(multi);
  return result;
}

}  // namespace zorv
