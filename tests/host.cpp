#include "tests/host.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace zorv::test {

namespace {

// ---- Sockets on both systems ----
// Sockets are kept as int: Winsock's handles are small numbers too, and OpenSSL's
// SSL_set_fd takes an int on both systems.
#ifdef _WIN32
constexpr int kNoSignal = 0;
constexpr int kShutBoth = SD_BOTH, kShutWrite = SD_SEND;
int pollAll(pollfd* p, int n, int ms) { return WSAPoll(p, static_cast<ULONG>(n), ms); }
void closeSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
int acceptOn(int fd) {
  const SOCKET s = ::accept(static_cast<SOCKET>(fd), nullptr, nullptr);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
int newSocket(int type) {
  // Winsock must be started before the first socket call. The static runs this once per process
  // and keeps the result, so after a failed start each later call returns -1 as well.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return -1;
  const SOCKET s = ::socket(AF_INET, type, 0);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
// The stop signal: a UDP socket connected to itself, readable once a byte is sent.
int newStopSignal() {
  const int fd = newSocket(SOCK_DGRAM);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  // The order matters: bind with port 0 lets the system choose a port, getsockname reads it back
  // into addr, and connect then aims the socket at that same address. Once connected, the socket
  // also drops datagrams from other senders.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) closeSocket(fd);
    return -1;
  }
  return fd;
}
// The byte is never received, so the socket stays readable and wakes every thread that polls it,
// now or later.
void raiseStopSignal(int fd) { ::send(static_cast<SOCKET>(fd), "x", 1, 0); }
void closeStopSignal(int fd) { closeSocket(fd); }
using ssize_t = long long;
#else
constexpr int kNoSignal = MSG_NOSIGNAL;
constexpr int kShutBoth = SHUT_RDWR, kShutWrite = SHUT_WR;
int pollAll(pollfd* p, int n, int ms) { return ::poll(p, static_cast<nfds_t>(n), ms); }
void closeSocket(int fd) { ::close(fd); }
// An accepted socket does not inherit close-on-exec from the listener, so the flag is given again
// here.
int acceptOn(int fd) { return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC); }
int newSocket(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }
int newStopSignal() { return ::eventfd(0, EFD_CLOEXEC); }
void raiseStopSignal(int fd) {
  // An eventfd takes its value as an 8-byte integer. Nobody reads the counter back, so it stays
  // non-zero and the descriptor stays readable for all pollers.
  const std::uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}
void closeStopSignal(int fd) { ::close(fd); }
#endif

// A poll entry waiting for input on fd.
pollfd readable(int fd) {
  pollfd p{};
  // The field is an int on POSIX but a SOCKET on Windows; decltype gives the right cast on both.
  p.fd = static_cast<decltype(p.fd)>(fd);
  p.events = POLLIN;
  return p;
}

// Throws with the oldest queued OpenSSL error as the detail, or with errno when that queue is
// empty. Code that cleans up before calling this has to preserve errno if the message is to name
// the real cause.
[[noreturn]] void fail(const std::string& what) {
  const unsigned long ssl = ERR_get_error();
  std::string msg = "test host: " + what;
  if (ssl) msg += std::string(": ") + ERR_error_string(ssl, nullptr);
  else if (errno) msg += std::string(": ") + std::strerror(errno);
  throw std::runtime_error(msg);
}

// ---- Certificates ----

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) fail("key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies what some values are computed from: "hash" reads the public key of cert,
  // and "keyid:always" reads the subject key identifier of issuer. Both must be in place before
  // this call.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail(std::string("certificate extension ") + value);
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stores its own copy, so ext is still owned here and has to be freed.
  X509_EXTENSION_free(ext);
}

// A certificate for key named cn. Without an issuer it is a self-signed CA;
// with one it is a server certificate for 127.0.0.1 and localhost signed by it.
CertPtr newCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey) {
  CertPtr cert(X509_new(), X509_free);
  X509* c = cert.get();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  // Random serials, so two CAs of one run never look like the same certificate.
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // DER integers are signed, so a set top bit would cost an extra leading zero byte. Clearing it
  // keeps the serial within 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Starting an hour in the past keeps the certificate valid for a client whose clock runs
  // slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509* signer = issuer ? issuer : c;
  // For a CA the signer is the certificate itself, so its subject name has to be set before it is
  // copied as the issuer name.
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  if (!issuer) {
    addExtension(c, c, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(c, c, NID_subject_key_identifier, "hash");
  } else {
    addExtension(c, issuer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(c, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(c, issuer, NID_ext_key_usage, "serverAuth");
    addExtension(c, issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(c, issuer, NID_subject_key_identifier, "hash");
    addExtension(c, issuer, NID_authority_key_identifier, "keyid:always");
  }
  // Signing comes last because the signature covers every field and extension set above; a later
  // change would invalidate it. issuerKey is used only when there is an issuer, so a CA may pass
  // null for it.
  if (X509_sign(c, issuer ? issuerKey : key, EVP_sha256()) <= 0) fail("signing a certificate");
  return cert;
}

void writePem(const std::filesystem::path& path, X509* cert) {
  FILE* f = std::fopen(path.string().c_str(), "w");
  if (!f) fail("create " + path.string());
  const bool ok = PEM_write_X509(f, cert) == 1;
  // fclose comes first in the test so that the file is closed even when the PEM write failed. Its
  // result counts too, because buffered data may only reach the disk at that point.
  if (std::fclose(f) != 0 || !ok) fail("write " + path.string());
}

// ---- Connections ----

// One accepted connection, plain or TLS.
struct Link {
  int fd;
  SSL* ssl;

  // Bytes read, 0 at the end or on any error.
  std::size_t read(char* buf, std::size_t n) const {
    if (ssl) {
      // The cap of 1 MiB keeps the length within the int that SSL_read takes.
      const int r = SSL_read(ssl, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)));
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
    for (;;) {
      const ssize_t r = ::recv(fd, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 20)), 0);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? static_cast<std::size_t>(r) : 0;
    }
  }

  // Sends all n bytes or returns false; after a failure part of the data may already have gone
  // out. Plain sockets may accept fewer bytes than offered, hence the loop.
  bool write(const char* p, std::size_t n) const {
    while (n > 0) {
      if (ssl) {
        const int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
        if (SSL_write(ssl, p, chunk) <= 0) return false;  // all of chunk or nothing
        p += chunk;
        n -= static_cast<std::size_t>(chunk);
        continue;
      }
      const ssize_t r = ::send(fd, p, static_cast<int>(std::min<std::size_t>(n, 1 << 20)), kNoSignal);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  bool write(const std::string& s) const { return write(s.data(), s.size()); }
};

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 0x7f can have, so the cast
  // to unsigned char is needed.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Drops the query: "/a?x=1" becomes "/a". Without a '?' find gives npos and substr keeps the whole
// target.
std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// Reads up to the blank line that ends the request head and parses it. Whatever a
// request sends after its head (a body, a pipelined request) is not read here.
std::optional<Seen> readRequest(const Link& link) {
  std::string head;
  char buf[4096];
  // The whole buffer is searched after each read, so a blank line split between two reads is still
  // found.
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Checked before each read, so the head can pass 64 KiB by at most one buffer. A nullopt makes
    // handle() drop the connection without an answer and without recording a request.
    if (head.size() > 64 * 1024) return std::nullopt;
    const std::size_t n = link.read(buf, sizeof buf);
    if (n == 0) return std::nullopt;
    head.append(buf, n);
  }
  head.resize(head.find("\r\n\r\n"));
  Seen req;
  std::size_t eol = head.find("\r\n");
  const std::string line = head.substr(0, eol);
  // The target lies between the first and the last space. For "GET /a?x=1 HTTP/1.1" these are at 3
  // and 10, which gives "/a?x=1" with its query kept. A line with fewer than two spaces is
  // rejected.
  const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
  req.method = line.substr(0, sp1);
  req.path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // The head was cut before its blank line, so the last header has no line end after it; eol then
  // becomes npos and this is the final round.
  while (eol != std::string::npos) {
    const std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string h = head.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
    const auto colon = h.find(':');
    if (colon == std::string::npos) continue;
    // Names are stored in lower case, so lookups such as headers["range"] must use lower case too.
    // A repeated header is joined to the earlier value with ", ".
    std::string& value = req.headers[lower(trim(h.substr(0, colon)))];
    value += (value.empty() ? "" : ", ") + trim(h.substr(colon + 1));
  }
  return req;
}

// Accepts plain decimal digits only. The digit check turns away signs and spaces, since from_chars
// by itself would take a leading '-', and from_chars reports a value too large for long long,
// which also gives false.
bool number(const std::string& s, long long& out) {
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

struct Range {
  long long first, last;  // last is clamped to the size; first may lie past it
};

// A single "bytes=" range against a body of size bytes; nullopt when the header is
// absent or not understood, which means the whole body.
std::optional<Range> parseRange(const std::string& value, long long size) {
  const std::string unit = "bytes=";
  if (lower(value.substr(0, unit.size())) != unit) return std::nullopt;
  const std::string ranges = trim(value.substr(unit.size()));
  const auto dash = ranges.find('-');
  if (dash == std::string::npos || ranges.find(',') != std::string::npos) return std::nullopt;
  const std::string a = trim(ranges.substr(0, dash)), b = trim(ranges.substr(dash + 1));
  long long first = 0, last = 0;
  if (a.empty()) {  // the last b bytes
    if (!number(b, last)) return std::nullopt;
    // A suffix of zero bytes, or one of an empty body, selects nothing. Setting first to size
    // makes handle() answer 416.
    if (last == 0 || size == 0) return Range{size, size - 1};
    // With size 10, "bytes=-4" gives 6 to 9, and "bytes=-20" is held at 0 and gives 0 to 9.
    return Range{std::max(0LL, size - last), size - 1};
  }
  if (!number(a, first)) return std::nullopt;
  // first is not checked against size here. With size 10, "bytes=12-" gives first 12 and last 9,
  // and handle() turns that into 416.
  if (b.empty()) return Range{first, size - 1};
  if (!number(b, last) || last < first) return std::nullopt;
  // With size 10, "bytes=2-100" gives 2 to 9. A reversed range such as "bytes=5-2" was refused
  // above and so counts as no range.
  return Range{first, std::min(last, size - 1)};
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Scripts may ask for codes not listed here; the status line still gets a phrase.
    default: return "Status";
  }
}

// The body of one answer: served bytes, an open file, or a short text.
class Body {
 public:
  Body() = default;
  ~Body() {
    if (fd_ >= 0) ::close(fd_);
  }
  Body(const Body&) = delete;
  Body& operator=(const Body&) = delete;

  // False when a served file cannot be opened.
  bool open(std::shared_ptr<const void> owner, const std::string* bytes, const std::filesystem::path& file) {
    owner_ = std::move(owner);
    if (file.empty()) {
      bytes_ = bytes;
      size_ = static_cast<long long>(bytes->size());
      return true;
    }
#ifdef _WIN32
    fd_ = ::_wopen(file.c_str(), _O_RDONLY | _O_BINARY);
    struct _stati64 st {};
    if (fd_ < 0 || ::_fstati64(fd_, &st) != 0) return false;
#else
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return false;
#endif
    // The size is fixed at this moment and the answer's Content-Length is derived from it. If the
    // file shrinks later, read() returns less than was announced.
    size_ = st.st_size;
    return true;
  }

  // Makes the body this text, in place of anything opened before.
  void setText(std::string text) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    owner_.reset();
    bytes_ = nullptr;
    text_ = std::move(text);
    size_ = static_cast<long long>(text_.size());
  }

  long long size() const { return size_; }

  // Returns up to n bytes from offset, cut at the size noted when the body was opened: with size
  // 10, read(8, 5) gives 2 bytes. An empty result means the end was reached or the file could not
  // be read.
  std::string read(long long offset, std::size_t n) const {
    if (offset >= size_) return "";
    n = static_cast<std::size_t>(std::min<long long>(static_cast<long long>(n), size_ - offset));
    if (fd_ < 0) {
      const std::string& s = bytes_ ? *bytes_ : text_;
      return s.substr(static_cast<std::size_t>(offset), n);
    }
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = readAt(out.data() + got, n - got, offset + static_cast<long long>(got));
      // Interrupted reads are retried; an end of file or another error stops the loop, and what
      // was read so far is returned.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

 private:
  // Reads at an explicit offset on both systems, so read() does not depend on a file position left
  // by an earlier call.
  ssize_t readAt(char* buf, std::size_t n, long long offset) const {
#ifdef _WIN32
    OVERLAPPED at{};
    // The 64-bit offset is passed in two halves: 4294967301, which is 2^32 + 5, becomes Offset 5
    // and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(_get_osfhandle(fd_)), buf, static_cast<DWORD>(std::min<std::size_t>(n, 1 << 20)),
                  &got, &at)) {
      // A positional read past the end fails with this error on Windows; mapping it to 0 matches
      // what pread returns there.
      return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return got;
#else
    return ::pread(fd_, buf, n, offset);
#endif
  }

  std::string text_;
  std::shared_ptr<const void> owner_;  // keeps bytes_ alive while a new serve() replaces it
  const std::string* bytes_ = nullptr;
  int fd_ = -1;
  long long size_ = 0;
};

}  // namespace

// Not modified once it is in content_: serve() and serveFile() put a new object in its place, so
// an answer already under way keeps sending the old one through its shared_ptr.
struct TestHost::Content {
  std::string bytes;
  std::filesystem::path file;  // when set, the body is this file and bytes is unused
};

// One connection and its thread. The thread holds a reference to this object, so conns_ stores it
// by unique_ptr: when the vector grows, only the pointers move.
struct TestHost::Conn {
  int fd = -1;  // set to -1 under mu_ when closed, so the destructor never shuts down a reused number
  // Set as the thread's last step, after the socket is closed; reapFinished() joins only
  // connections with this flag, so that join does not wait on a client.
  std::atomic<bool> done{false};
  std::thread thread;
};

struct TestHost::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

TestHost::TestHost(bool https) {
  if (https) {
    // The directory must exist before the PEM files are written, because caFile() and
    // untrustedCaFile() return empty paths without it.
    dir_.emplace();
    const KeyPtr caKey = newKey(), serverKey = newKey(), otherKey = newKey();
    const CertPtr ca = newCert("ZORVANTIS test CA", caKey.get(), nullptr, nullptr);
    const CertPtr server = newCert("127.0.0.1", serverKey.get(), ca.get(), caKey.get());
    // The untrusted CA has the same name as the real one, so only the signature
    // tells them apart: a client that matched issuer names alone would accept it.
    const CertPtr other = newCert("ZORVANTIS test CA", otherKey.get(), nullptr, nullptr);
    writePem(caFile(), ca.get());
    writePem(untrustedCaFile(), other.get());
    tls_ = std::make_unique<Tls>();
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to the certificate and key, so the local owners may
    // free theirs at the end of this block.
    if (!tls_->ctx || SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(tls_->ctx, server.get()) != 1 ||
        SSL_CTX_use_PrivateKey(tls_->ctx, serverKey.get()) != 1) {
      fail("TLS set-up");
    }
  }
  stopFd_ = newStopSignal();
  listenFd_ = newSocket(SOCK_STREAM);
  sockaddr_in addr{};
  // The port stays 0, so the system picks a free one; getsockname below reads it back for url().
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
#ifdef _WIN32
  // Without this a second host could take the same port while this one listens.
  BOOL exclusive = TRUE;
  if (listenFd_ >= 0) {
    ::setsockopt(static_cast<SOCKET>(listenFd_), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  }
#endif
  if (stopFd_ < 0 || listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Closing the descriptors may overwrite errno, which fail() needs for its message. The
    // destructor does not run when a constructor throws, so they are closed here.
    const int err = errno;
    if (stopFd_ >= 0) closeStopSignal(stopFd_);
    if (listenFd_ >= 0) closeSocket(listenFd_);
    errno = err;
    fail("listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket, the stop signal and the TLS
  // context as soon as it runs.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestHost::~TestHost() {
  // Order matters here: the flag and signal go first, then the acceptor is joined so that conns_
  // stops changing, and stopFd_ is closed only after the last thread that polls it has ended.
  stopping_ = true;
  raiseStopSignal(stopFd_);
  acceptor_.join();
  // No connection is added from here on. Shutting the sockets down ends every
  // blocked read, write and handshake at once; pauses watch stopFd_.
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) {
      if (c->fd >= 0) ::shutdown(c->fd, kShutBoth);
    }
  }
  // Joined without holding mu_, because each connection thread takes that lock to close its socket
  // and would otherwise wait forever.
  for (auto& c : conns_) c->thread.join();
  closeSocket(listenFd_);
  closeStopSignal(stopFd_);
}

std::string TestHost::url(const std::string& path) const {
#ifdef _WIN32
  // Schannel matches a host only against the certificate's DNS names, never its IP
  // addresses; the certificate names localhost too.
  if (tls_) return "https://localhost:" + std::to_string(port_) + path;
#endif
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::filesystem::path TestHost::caFile() const { return dir_ ? dir_->path() / "ca.pem" : std::filesystem::path(); }

std::filesystem::path TestHost::untrustedCaFile() const {
  return dir_ ? dir_->path() / "other-ca.pem" : std::filesystem::path();
}

void TestHost::serve(const std::string& path, std::string bytes) {
  auto c = std::make_shared<Content>();
  c->bytes = std::move(bytes);
  std::lock_guard lock(mu_);
  // Replaces the pointer and leaves the old object untouched, so answers already being sent are
  // not disturbed.
  content_[path] = std::move(c);
}

void TestHost::serveFile(const std::string& path, std::filesystem::path file) {
  auto c = std::make_shared<Content>();
  c->file = std::move(file);
  std::lock_guard lock(mu_);
  content_[path] = std::move(c);
}

void TestHost::script(const std::string& path, Script s) {
  std::lock_guard lock(mu_);
  // Scripts for one path queue up and are used in the order they were added; handle() decides when
  // one is spent. The path must be given without a query, since the lookup strips it.
  scripts_[path].push_back(std::move(s));
}

std::vector<Seen> TestHost::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

int TestHost::hits(const std::string& path) const {
  // Asking for "/a" counts both "/a" and "/a?x=1", while asking for "/a?x=1" counts only that
  // exact target.
  const bool withQuery = path.find('?') != std::string::npos;
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) {
    return (withQuery ? s.path : pathOf(s.path)) == path;
  }));
}

void TestHost::clearRequests() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

// Waits ms milliseconds and returns true if the full time passed. False means the host is stopping
// or the poll failed, and the caller should give up.
bool TestHost::pause(int ms) const {
  pollfd p = readable(stopFd_);
  return pollAll(&p, 1, ms) == 0;
}

void TestHost::acceptLoop() {
  // A client that goes away makes writes fail; keep that from raising SIGPIPE in
  // the test process (SSL_write cannot pass MSG_NOSIGNAL). Connection threads
  // inherit this mask.
#ifndef _WIN32
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
  for (;;) {
    // Rebuilt each round with revents cleared, so after an interrupted poll both entries read as
    // idle and the loop simply waits again.
    pollfd p[2] = {readable(listenFd_), readable(stopFd_)};
    if (pollAll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    const int fd = acceptOn(listenFd_);
    if (fd < 0) continue;
    // Called before the lock below because it takes mu_ itself. Finished threads are thus
    // collected at the next accept, or else by the destructor.
    reapFinished();
    // Held until c.thread is assigned. The new thread needs the same lock to close its socket, so
    // it cannot mark itself done before its handle is stored.
    std::lock_guard lock(mu_);
    Conn& c = *conns_.emplace_back(std::make_unique<Conn>());
    c.fd = fd;
    c.thread = std::thread([this, &c] {
      handle(c);
      {
        // handle() has returned, so its SSL object is already freed; SSL_set_fd leaves closing the
        // socket to us. Closing and clearing fd under one lock keeps the destructor from seeing a
        // number that is no longer ours.
        std::lock_guard lock(mu_);
        closeSocket(c.fd);
        c.fd = -1;
      }
      c.done = true;
    });
  }
}

void TestHost::reapFinished() {
  std::vector<std::unique_ptr<Conn>> finished;
  {
    std::lock_guard lock(mu_);
    auto mid = std::stable_partition(conns_.begin(), conns_.end(), [](const auto& c) { return !c->done; });
    std::move(mid, conns_.end(), std::back_inserter(finished));
    conns_.erase(mid, conns_.end());
  }
  // The joins happen after mu_ is released, so other threads are not held up by them.
  for (auto& c : finished) c->thread.join();
}

void TestHost::handle(Conn& conn) {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  if (tls_) {
    ssl.reset(SSL_new(tls_->ctx));
    // A failed handshake, for instance when the client rejects the certificate, ends the
    // connection before a request is recorded, so requests() shows nothing for it.
    if (!ssl || SSL_set_fd(ssl.get(), conn.fd) != 1 || SSL_accept(ssl.get()) <= 0) return;
  }
  const Link link{conn.fd, ssl.get()};

  // Ends the connection: a TLS close_notify unless the close is meant to be abrupt,
  // then our end of the stream, then waiting for the client to close its end, so the
  // kernel never answers its last bytes with a reset that could drop what we sent.
  auto finish = [&](bool abrupt) {
    if (ssl && !abrupt) SSL_shutdown(ssl.get());
    ::shutdown(conn.fd, kShutWrite);
    // Bounds the wait, so a client that keeps its end open holds this thread for at most about ten
    // seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p[2] = {readable(conn.fd), readable(stopFd_)};
      if (left.count() <= 0 || pollAll(p, 2, static_cast<int>(left.count())) <= 0 || p[1].revents) return;
      // Reads the socket directly even under TLS: the bytes are thrown away, so there is no need
      // to decrypt them.
      if (::recv(conn.fd, buf, sizeof buf, 0) <= 0) return;
    }
  };

  std::optional<Seen> req = readRequest(link);
  if (!req) return;
  const std::string path = pathOf(req->path);
  Script s;
  std::shared_ptr<const Content> content;
  {
    std::lock_guard lock(mu_);
    // Recorded before anything is sent, so a test that has received an answer will find its
    // request in requests().
    seen_.push_back(*req);
    auto it = scripts_.find(path);
    if (it != scripts_.end()) {
      auto& queue = it->second;
      while (!queue.empty() && queue.front().times == 0) queue.pop_front();
      if (!queue.empty()) {
        // The script is copied before it is counted down. With times 2 it serves two requests and
        // is then removed. A negative count is never lowered, so that script stays in front and
        // later ones for the path are not reached.
        s = queue.front();
        if (queue.front().times > 0 && --queue.front().times == 0) queue.pop_front();
      }
    }
    auto c = content_.find(path);
    if (c != content_.end()) content = c->second;
  }

  // Parked: nothing (more) is sent. Returns when the client hangs up or the host stops.
  auto park = [&] {
    char buf[4096];
    for (;;) {
      pollfd p[2] = {readable(conn.fd), readable(stopFd_)};
      if (pollAll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && link.read(buf, sizeof buf) == 0) return;
    }
  };
  if (s.neverAnswer) return park();
  if (!s.raw.empty()) {
    // Raw text is the complete answer: no status line, headers or length are added to it.
    if (link.write(s.raw)) finish(false);
    return;
  }

  // Decide the status, the headers and which slice of which body to send.
  int status = 200;
  std::string headers;
  Body body;
  long long from = 0, length = 0;
  auto text = [&](int code, const std::string& t) {
    status = code;
    // These statuses carry no body in HTTP, and a client would take extra bytes for the start of
    // another answer.
    const bool bodiless = code < 200 || code == 204 || code == 304;
    body.setText(bodiless ? "" : t);
    length = body.size();
  };
  if (!s.redirectTo.empty()) {
    // A status outside 300 to 399 is replaced by 302 so that the Location header has a redirect to
    // go with.
    text(s.status >= 300 && s.status < 400 ? s.status : 302, "moved\n");
    headers += "Location: " + s.redirectTo + "\r\n";
  } else if (s.status != 0) {
    text(s.status, "status " + std::to_string(s.status) + "\n");
  } else if (!content || !body.open(content, &content->bytes, content->file)) {
    // Also reached when a served file cannot be opened; setText replaces whatever open() left
    // behind.
    text(404, "not found\n");
  } else if (req->method != "GET" && req->method != "HEAD") {
    text(405, "method not allowed\n");
    headers += "Allow: GET, HEAD\r\n";
  } else {
    const long long size = body.size();
    headers += "Accept-Ranges: bytes\r\nContent-Type: application/octet-stream\r\n";
    const auto range = s.ignoreRange ? std::nullopt : parseRange(req->headers["range"], size);
    // Any of these makes the answer a 206 with a Content-Range header, even if the request had no
    // usable range, unless ignoreRange is set, which wins and sends the whole body.
    const bool forced = s.wrongOffset >= 0 || s.starRange || s.starTotal || !s.contentRange.empty();
    if (s.ignoreRange || (!range && !forced)) {
      length = size;
    } else if (!forced && range->first >= size) {
      status = 416;
      headers += "Content-Range: bytes */" + std::to_string(size) + "\r\n";
    } else {
      status = 206;
      from = range ? range->first : 0;
      long long last = range ? range->last : size - 1;
      // Moves the slice away from what was asked. With size 10, a request for 2-9 and wrongOffset
      // 4, bytes 4 to 9 are sent and labelled "bytes 4-9/10".
      if (s.wrongOffset >= 0) from = s.wrongOffset;
      // An offset beyond the requested end runs to the end of the body instead: for a request of
      // 0-3 with wrongOffset 5 and size 10, last becomes 9. An offset past the body is held at
      // size and gives length 0.
      if (last < from) last = size - 1;
      from = std::min(from, size);
      length = std::max(0LL, last - from + 1);
      const std::string first = std::to_string(from), end = std::to_string(last), total = std::to_string(size);
      // Only the label changes here. The bytes sent still follow from and length, so a scripted
      // value can disagree with them.
      const std::string value = !s.contentRange.empty() ? s.contentRange
                                : s.starRange           ? "bytes */" + total
                                : s.starTotal           ? "bytes " + first + "-" + end + "/*"
                                                        : "bytes " + first + "-" + end + "/" + total;
      headers += "Content-Range: " + value + "\r\n";
    }
  }

  // Added as they are, so each scripted header line must bring its own "\r\n"; otherwise it would
  // run into the next header.
  headers += s.headers;
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" + headers;
  if (!s.noLength) head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (!link.write(head)) return;
  // HEAD gets the same headers as GET, including the length of the body that is left out.
  if (req->method == "HEAD") return finish(false);

  // The announced length is not reduced. With length 100 and cutAfter 40, the header says 100 but
  // 40 bytes follow, which the client sees as a broken transfer.
  const long long limit = s.cutAfter >= 0 ? std::min(s.cutAfter, length) : length;
  const bool trickle = s.trickleBytes > 0;
  const std::size_t piece = trickle ? s.trickleBytes : 64 * 1024;
  for (long long sent = 0; sent < limit;) {
    // Waits before each piece but the first: 10 bytes with trickleBytes 4 go out as 4, 4 and 2
    // with two pauses.
    if (stopping_ || (trickle && sent > 0 && !pause(s.trickleMs))) return;
    const std::string chunk = body.read(from + sent, static_cast<std::size_t>(std::min<long long>(
                                                         static_cast<long long>(piece), limit - sent)));
    // An empty chunk before the limit means the file has become shorter or unreadable; the
    // connection then ends before the announced length is reached.
    if (chunk.empty() || !link.write(chunk)) return;
    sent += static_cast<long long>(chunk.size());
  }
  if (s.cutAfter >= 0) return s.holdAfterCut ? park() : finish(true);
  const std::string filler(64 * 1024, '#');
  // Sends filler past the announced length. 100000 extra bytes go out as 65536 and then 34464. A
  // negative count never reaches zero, so it goes on until the client leaves or the host stops.
  for (long long extra = s.extraBytes; extra != 0;) {
    const std::size_t n = extra < 0 ? filler.size() : static_cast<std::size_t>(std::min<long long>(extra, 64 * 1024));
    if (stopping_ || !link.write(filler.data(), n)) return;
    if (extra > 0) extra -= static_cast<long long>(n);
  }
  finish(false);
}

}  // namespace zorv::test
