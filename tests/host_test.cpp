/*
 * Checks the test HTTP host, and an nginx wrapper, from the client's side. Two kinds of client are
 * used: a plain socket, where connectTo, sendGet and rawGet hand back the exact bytes up to the
 * close, and the curl program, which shows how a real client judges the same answers by its exit
 * status. Each test starts its own host, registers content or queues scripts, sends requests and
 * then compares answers or the host's request log. Scripts are used up by requests, so the order
 * of calls within a test matters.
 */
#include "tests/host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tests/nginx.h"
#include "tests/testutil.h"

namespace zorv::test {
namespace {

// Each digit equals its own offset, so a body shows which range it came from: "345" can only be
// bytes 3-5.
const std::string kTen = "0123456789";

// Returns a connected socket that the caller must close. The check is an EXPECT because gtest's
// ASSERT macros work only in functions returning void.
int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  timeval tv{10, 0};  // a host that never closes fails the test instead of hanging it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Each line in headers must end in "\r\n", since the "\r\n" added after them forms the blank line
// that ends the request. MSG_NOSIGNAL turns a send to a closed peer into an error, where SIGPIPE
// would kill the whole test program. A failing ASSERT here leaves only this function, not the
// calling test.
void sendGet(int fd, const std::string& path, const std::string& headers) {
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
}

struct Raw {
  std::string head, body;  // head without the blank line that ends it
};

// A GET over a plain socket, everything the host sent up to its close taken as is:
// it shows the exact bytes, also where a real client would refuse them.
Raw rawGet(int port, const std::string& path, const std::string& headers = "") {
  const int fd = connectTo(port);
  sendGet(fd, path, headers);
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<std::size_t>(n));
  // 0 is an orderly close; -1 means a reset or that the 10 second receive timeout ran out.
  EXPECT_EQ(n, 0) << "the host must close the connection";
  ::close(fd);
  // The first blank line splits the answer. The last header therefore loses its "\r\n", which
  // matters to searches for whole lines in head. An answer with no blank line goes entirely into
  // head.
  const auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return {all, ""};
  return {all.substr(0, end), all.substr(end + 4)};
}

// curl honours -q only as its first argument, so these go in front of the caller's; it keeps a
// user's .curlrc out. --noproxy "*" stops proxy variables in the environment from diverting
// requests, and -sS drops the progress meter but keeps error messages.
RunResult curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/curl", "-q", "-sS", "--noproxy", "*"});
  return run(args);
}

// 7919 is odd, so the first term alone would repeat every 256 bytes. Adding i / 251 shifts the
// pattern as it goes, so that a slice from a wrong offset is unlikely to compare equal.
std::string bigBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7919 + i / 251) & 0xff);
  return s;
}

TEST(HostServe, AnswersRangesFromMemoryAndDisk) {
  TempDir dir;
  spit(dir / "ten", kTen);
  TestHost host;
  host.serve("/mem", kTen);
  host.serveFile("/disk", dir / "ten");
  struct Case {
    std::string range, status, contentRange, body;
  };
  const Case cases[] = {
      {"", "200", "", kTen},
      {"bytes=3-", "206", "bytes 3-9/10", "3456789"},
      {"bytes=3-5", "206", "bytes 3-5/10", "345"},
      {"bytes=8-100", "206", "bytes 8-9/10", "89"},
      {"bytes=-4", "206", "bytes 6-9/10", "6789"},
      {"bytes=10-", "416", "bytes */10", ""},
      {"bytes=5-2", "200", "", kTen},  // not understood: ignored
      {"lines=1-", "200", "", kTen},
  };
  // The query on the second path also checks that content is found without it.
  for (const std::string path : {"/mem", "/disk?v=1"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(path + " " + c.range);
      const Raw r = rawGet(host.port(), path, c.range.empty() ? "" : "Range: " + c.range + "\r\n");
      EXPECT_EQ(r.head.substr(0, 12), "HTTP/1.1 " + c.status);
      // The trailing "\r\n" makes this match only when another header follows, because head has
      // lost its last line end. For the 416 case the expected length is 0.
      EXPECT_NE(r.head.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n"), std::string::npos);
      EXPECT_EQ(r.head.find("Content-Range:") != std::string::npos, !c.contentRange.empty());
      if (!c.contentRange.empty()) {
        EXPECT_NE(r.head.find("\r\nContent-Range: " + c.contentRange + "\r\n"), std::string::npos);
      }
      EXPECT_EQ(r.body, c.body);
    }
  }
  EXPECT_EQ(rawGet(host.port(), "/nothing").head.substr(0, 12), "HTTP/1.1 404");
  // One hit for each of the eight cases, though they were sent as "/disk?v=1".
  EXPECT_EQ(host.hits("/disk"), 8);
}

TEST(HostServe, CurlFetchesALargeFileWholeAndResumed) {
  TempDir dir;
  const std::string big = bigBytes(3 * 1024 * 1024 + 17);
  spit(dir / "big.zip", big);
  TestHost host;
  host.serveFile("/big.zip", dir / "big.zip");
  const RunResult whole = curl({"-f", "-o", (dir / "whole").string(), host.url("/big.zip")});
  EXPECT_EQ(whole.status, 0) << whole.err;
  // A plain comparison inside EXPECT_TRUE keeps megabytes of bytes out of a failure message.
  EXPECT_TRUE(slurp(dir / "whole") == big);
  spit(dir / "part", big.substr(0, 1000000));
  // "-C -" makes curl take the resume offset from the size of the existing output file, here
  // 1000000, and append what it receives.
  const RunResult resumed = curl({"-f", "-C", "-", "-o", (dir / "part").string(), host.url("/big.zip")});
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_TRUE(slurp(dir / "part") == big);
  ASSERT_EQ(host.requests().size(), 2u);
  EXPECT_EQ(host.requests()[1].headers["range"], "bytes=1000000-");
}

TEST(HostScript, EachFaultShowsOnTheWire) {
  struct Case {
    const char* name;
    Script script;
    std::string range;
    std::vector<std::string> headLines;  // each must appear as a whole line
    std::string body;
    std::string absent = "";  // text the head must not hold
  };
  // For "wrong offset" the request asks from 5 but the script starts at 2, so the range reads 2-9
  // and the length is 9 - 2 + 1 = 8. In "cut range" the head still announces 5 bytes while only
  // "56" arrives.
  const Case cases[] = {
      {"cut", {.cutAfter = 4}, "", {"HTTP/1.1 200 OK", "Content-Length: 10"}, "0123"},
      {"cut range", {.cutAfter = 2}, "bytes=5-", {"HTTP/1.1 206 Partial Content", "Content-Length: 5"}, "56"},
      {"wrong offset", {.wrongOffset = 2}, "bytes=5-", {"Content-Range: bytes 2-9/10", "Content-Length: 8"}, "23456789"},
      {"wrong offset, no range", {.wrongOffset = 7}, "", {"HTTP/1.1 206 Partial Content", "Content-Range: bytes 7-9/10"}, "789"},
      {"star range", {.starRange = true}, "bytes=5-", {"Content-Range: bytes */10"}, "56789"},
      {"star total", {.starTotal = true}, "bytes=5-", {"Content-Range: bytes 5-9/*"}, "56789"},
      {"garbage range", {.contentRange = "bytes banana"}, "bytes=5-", {"HTTP/1.1 206 Partial Content", "Content-Range: bytes banana"}, "56789"},
      {"no length", {.noLength = true}, "bytes=5-", {"Content-Range: bytes 5-9/10"}, "56789", "Content-Length"},
      {"no length, cut", {.cutAfter = 3, .noLength = true}, "", {"HTTP/1.1 200 OK"}, "012", "Content-Length"},
      {"ignore range", {.ignoreRange = true}, "bytes=5-", {"HTTP/1.1 200 OK", "Content-Length: 10"}, kTen, "Content-Range"},
      {"extra", {.extraBytes = 3}, "", {"Content-Length: 10"}, kTen + "###"},
      {"trickle", {.trickleMs = 1, .trickleBytes = 3}, "bytes=1-", {"Content-Range: bytes 1-9/10"}, "123456789"},
      {"status", {.status = 503}, "bytes=5-", {"HTTP/1.1 503 Service Unavailable"}, "status 503\n", "Content-Range"},
      {"not modified", {.status = 304}, "", {"HTTP/1.1 304 Not Modified", "Content-Length: 0"}, ""},
      {"redirect", {.redirectTo = "file:///etc/passwd"}, "", {"HTTP/1.1 302 Found", "Location: file:///etc/passwd"}, "moved\n"},
      {"redirect 308", {.status = 308, .redirectTo = "/other"}, "", {"HTTP/1.1 308 Permanent Redirect", "Location: /other"}, "moved\n"},
  };
  TestHost host;
  host.serve("/f", kTen);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.script("/f", c.script);
    const Raw r = rawGet(host.port(), "/f", c.range.empty() ? "" : "Range: " + c.range + "\r\n");
    // Wrapping head in line ends lets its first and last lines match as whole lines too.
    for (const auto& line : c.headLines) EXPECT_NE(("\r\n" + r.head + "\r\n").find("\r\n" + line + "\r\n"), std::string::npos) << r.head;
    if (!c.absent.empty()) {
      EXPECT_EQ(r.head.find(c.absent), std::string::npos) << r.head;
    }
    EXPECT_EQ(r.body, c.body);
    // A script lasts one request by default: the path is normal again.
    EXPECT_EQ(rawGet(host.port(), "/f").body, kTen);
  }
}

TEST(HostScript, QueuedScriptsRunInTurnThenThePathIsNormal) {
  TestHost host;
  host.serve("/latest.json", "{}");
  host.script("/latest.json", {.status = 503, .times = 2});
  host.script("/latest.json", {.cutAfter = 1});
  host.script("/forever", {.status = 500, .times = -1});
  std::vector<int> statuses;
  for (int i = 0; i < 4; i++) {
    const RunResult r = curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "X-Try: " + std::to_string(i),
                              host.url("/latest.json?attempt=" + std::to_string(i))});
    statuses.push_back(std::stoi(r.out));
  }
  // The first script covers two requests and the cut one the third, which still reports 200
  // because the status line precedes the cut. The fourth finds the queue empty.
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 200, 200}));
  for (int i = 0; i < 3; i++) EXPECT_EQ(rawGet(host.port(), "/forever").head.substr(0, 12), "HTTP/1.1 500");

  EXPECT_EQ(host.hits("/latest.json"), 4);
  EXPECT_EQ(host.hits("/latest.json?attempt=3"), 1);
  const auto seen = host.requests();
  // Four from curl and three from rawGet; they ran one after another, so index 2 is the third curl
  // request.
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].path, "/latest.json?attempt=2");
  EXPECT_EQ(seen[2].headers.at("x-try"), "2");
  EXPECT_EQ(seen[2].headers.at("host"), "127.0.0.1:" + std::to_string(host.port()));
  host.clearRequests();
  EXPECT_TRUE(host.requests().empty());
  EXPECT_EQ(host.hits("/forever"), 0);
}

TEST(HostStop, EndsParkedStalledAndUnreadConnections) {
  // Held by pointer so that the test picks the moment of destruction while its client sockets are
  // still open.
  auto host = std::make_unique<TestHost>();
  host->script("/park", {.neverAnswer = true});
  host->serve("/slow", kTen);
  // One byte goes out, then a pause of ten minutes, so a stop that waited for the pause would hang
  // the test.
  host->script("/slow", {.trickleMs = 600000, .trickleBytes = 1});
  host->serve("/huge", std::string(32 * 1024 * 1024, 'z'));  // far more than the socket buffers hold
  const int park = connectTo(host->port()), slow = connectTo(host->port()), huge = connectTo(host->port());
  sendGet(park, "/park", "");
  sendGet(slow, "/slow", "");
  sendGet(huge, "/huge", "");
  // Waits up to about 10 seconds for all three requests to be logged; stopping earlier could miss
  // the states under test.
  for (int i = 0; i < 1000 && host->requests().size() < 3; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(host->requests().size(), 3u);
  host.reset();  // must return although no client reads or hangs up
  char buf[16];
  EXPECT_EQ(::recv(park, buf, sizeof buf, 0), 0) << "a parked connection is closed, never answered";
  for (int fd : {park, slow, huge}) ::close(fd);
}

TEST(HostHttps, CurlTrustsItsCaAndNoOther) {
  TestHost host(true);
  host.serve("/latest.json", "{\"ok\":1}");
  EXPECT_EQ(host.url("/x").substr(0, 8), "https://");
  const RunResult ok = curl({"--cacert", host.caFile().string(), host.url("/latest.json")});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "{\"ok\":1}");
  const std::string port = std::to_string(host.port());
  const RunResult byName = curl({"--cacert", host.caFile().string(), "--resolve", "localhost:" + port + ":127.0.0.1",
                                 "https://localhost:" + port + "/latest.json"});
  EXPECT_EQ(byName.status, 0) << byName.err;
  const RunResult untrusted = curl({"--cacert", host.untrustedCaFile().string(), host.url("/latest.json")});
  EXPECT_EQ(untrusted.status, 60) << "peer certificate cannot be authenticated: " << untrusted.err;
  // A cut TLS stream gives exactly the bytes sent before it, and an error.
  host.script("/latest.json", {.cutAfter = 3});
  // Three of the eight body bytes arrive, so curl writes them out and still exits with an error.
  const RunResult cut = curl({"--cacert", host.caFile().string(), host.url("/latest.json")});
  EXPECT_NE(cut.status, 0);
  EXPECT_EQ(cut.out, "{\"o");
}

TEST(Nginx, ServesRangesFromItsRoot) {
  if (!NginxHost::available()) GTEST_SKIP() << "no /usr/sbin/nginx";
  NginxHost nginx(1024 * 1024);
  spit(nginx.root() / "game.zip", kTen);
  // -i puts the response head into the output before the body, hence the search for the blank line
  // below.
  const RunResult part = curl({"-i", "-r", "4-", nginx.url("/game.zip")});
  EXPECT_EQ(part.status, 0) << part.err;
  EXPECT_NE(part.out.find("HTTP/1.1 206"), std::string::npos) << part.out;
  EXPECT_NE(part.out.find("Content-Range: bytes 4-9/10\r\n"), std::string::npos) << part.out;
  EXPECT_EQ(part.out.substr(part.out.find("\r\n\r\n") + 4), "456789");
  // The last byte is at offset 9, so a range starting at 10 cannot be satisfied.
  const RunResult past = curl({"-o", "/dev/null", "-w", "%{http_code}", "-r", "10-", nginx.url("/game.zip")});
  EXPECT_EQ(past.out, "416");
  EXPECT_NE(slurp(nginx.accessLog()).find("GET /game.zip"), std::string::npos);
}

}  // namespace
}  // namespace zorv::test
