// A small HTTP/1.1 download host for tests, listening on 127.0.0.1 at a port the
// system picks. It serves byte strings and files with range requests and can be told
// to misbehave on a path (wrong status, cut or stalled bodies, bad Content-Range,
// redirects) so the launcher's download code meets each fault on purpose. With https
// it makes a fresh certificate authority and a server certificate for 127.0.0.1 and
// localhost at start, and gives the CA's PEM file for the client to trust.
//
// Every answer carries "Connection: close"; each connection has its own thread. All
// methods are safe from any thread, also while requests are being served. The
// destructor stops the host promptly, also with connections that are parked, slow,
// or whose client stopped reading, and joins all of its threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil.h"

namespace zorv::test {

// How the host misbehaves for a path. Fields combine where that makes sense; the
// body faults (cutAfter, holdAfterCut, noLength, trickle, extraBytes) apply to whatever answer the
// others give. A script is used by the next `times` requests for its path, whatever
// they ask; after that the next script queued for the path applies, and when none
// is left the path behaves normally again.
struct Script {
  // Answer this status with a short text body (none for 204 and 304), in place of
  // the file. A 3xx with redirectTo is sent in place of 302.
  int status = 0;
  int times = 1;  // -1: forever
  // Announce the full length, send this many body bytes, then close (over TLS
  // without close_notify).
  long long cutAfter = -1;
  // With cutAfter: stay connected and silent after the cut in place of closing (a
  // stalled transfer), until the client hangs up or the host stops.
  bool holdAfterCut = false;
  // wrongOffset, starRange, starTotal and contentRange make the answer a 206 even
  // for a request without Range (which then counts as asking from 0). The body runs
  // from the start they give to the asked end, or to the end of the file when none
  // was asked or it lies before that start.
  long long wrongOffset = -1;  // Content-Range and body start here, not where asked
  bool starRange = false;      // "Content-Range: bytes */SIZE", body from the asked offset
  bool starTotal = false;      // "Content-Range: bytes N-END/*"
  bool noLength = false;       // no Content-Length; the close ends the body (200 and 206)
  bool ignoreRange = false;    // 200 with the whole file even when a range is asked
  bool neverAnswer = false;    // read the request, then stay silent until the host stops
  std::string redirectTo{};    // 302 with this Location (any text, absolute or not)
  int trickleMs = 0;           // with trickleBytes: send the body in pieces of that
  std::size_t trickleBytes = 0;  //   many bytes with this pause before each further piece
  long long extraBytes = 0;      // after the announced body, send this many more bytes ('#');
                                 //   -1: without end, until the client hangs up
  std::string contentRange{};    // a 206 with this exact Content-Range text, body from the asked offset
  std::string headers{};         // extra header lines, each ending in "\r\n" ("Content-Encoding: gzip\r\n")
  std::string raw{};             // send these bytes as the whole answer (no status line or headers
                                 //   of ours: an HTTP/0.9 reply, a garbled one), then close
};

// A request as the host received it. path is the request target as sent (with any
// query); header names are in lower case.
struct Seen {
  std::string method, path;
  std::map<std::string, std::string> headers;
};

class TestHost {
 public:
  explicit TestHost(bool https = false);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  int port() const { return port_; }
  // "http(s)://127.0.0.1:PORT" + path; path starts with "/". On Windows an HTTPS
  // host is https://localhost:PORT.
  std::string url(const std::string& path) const;
  // With https: the PEM of the CA that signed the host's certificate, and of a
  // second CA that signed nothing the host presents. Empty paths without https.
  std::filesystem::path caFile() const;
  std::filesystem::path untrustedCaFile() const;

  // GET (and HEAD) on path answers bytes: 200 without Range; "bytes=N-", "bytes=N-M"
  // and "bytes=-K" give 206 with the slice; a start at or past the end gives 416 with
  // "Content-Range: bytes */SIZE". A Range header it cannot parse is ignored. Paths
  // are matched without their query; anything not served is 404.
  void serve(const std::string& path, std::string bytes);
  // The same for a file on disk, read at each request and streamed, never held whole.
  void serveFile(const std::string& path, std::filesystem::path file);
  // Queues a misbehaviour for path (see Script).
  void script(const std::string& path, Script s);

  std::vector<Seen> requests() const;
  // Requests for path, compared without the query unless path has one.
  int hits(const std::string& path) const;
  void clearRequests();

 private:
  struct Content;
  struct Conn;
  struct Tls;

  void acceptLoop();
  void handle(Conn& c);
  void reapFinished();  // joins connection threads that ended; holds no lock on entry
  bool pause(int ms) const;  // false when the host stops during the pause

  int listenFd_ = -1;
  int stopFd_ = -1;  // an eventfd that becomes readable when the host stops
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::optional<TempDir> dir_;
  std::unique_ptr<Tls> tls_;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, std::shared_ptr<const Content>> content_;
  std::map<std::string, std::deque<Script>> scripts_;
  std::vector<Seen> seen_;
  std::vector<std::unique_ptr<Conn>> conns_;

  std::thread acceptor_;
};

}  // namespace zorv::test
