/*
 * Runs httpGet against a TestHost and checks three things together: the HttpResult, what a
 * Recorder was told and in what order, and the requests the host saw. A test first gives a path
 * its content with serve or its manner of answering with script, then makes the request. The
 * sibling address test is a plain table with no network, and the cancellation test replaces the
 * host with a socket that never accepts, so no answer can come.
 */
#include "launcher/base/http.h"

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <thread>

#include <gtest/gtest.h>

#include "launcher/base/format.h"
#include "tests/host.h"

namespace zorv {
namespace {

using test::Script;
using test::TestHost;

// Records what reaches the receiver, in order.
class Recorder final : public HttpReceiver {
 public:
  // The log is compared as one string, so an extra, missing or misplaced call fails a test just as
  // a wrong status or length does.
  bool onResponse(const HttpResponse& r) override {
    events += strf("response %d %d;", r.status, r.contentLength);
    contentRange = r.header("content-range");
    return keepGoing;
  }
  bool onBody(std::string_view piece) override {
    // Logged only while nothing has been stored, so a body that comes in many pieces still gives
    // one "body;" and the log does not depend on how the network splits it.
    if (body.empty()) events += "body;";
    body.append(piece);
    return true;
  }
  // Returned from onResponse; false ends the exchange before the body, so set it before calling
  // httpGet.
  bool keepGoing = true;
  std::string events, body, contentRange;
};

TEST(Http, ResponseComesBeforeTheBodyAndHeadersSurviveRedirects) {
  TestHost host;
  host.serve("/f", "0123456789");
  Script moved;
  moved.redirectTo = host.url("/f");
  host.script("/old", moved);
  Recorder rx;
  // The range starts at offset 4 of ten bytes, which leaves bytes 4 to 9: six bytes, a 206 and
  // "bytes 4-9/10".
  const HttpResult r = httpGet(Context::background(),
                               HttpRequest{host.url("/old"), {{"Range", "bytes=4-"}, {"X-Test", "kept"}}, {}}, rx);
  ASSERT_TRUE(r.err.ok()) << r.err.message();
  // One response only: the redirect answer from /old is followed without being shown to the
  // receiver.
  EXPECT_EQ(rx.events, "response 206 6;body;");
  EXPECT_EQ(rx.contentRange, "bytes 4-9/10");
  EXPECT_EQ(rx.body, "456789");
  const auto seen = host.requests();
  ASSERT_EQ(seen.size(), 2u);
  // Index 0 is the request for /old and index 1 the one made after the redirect, which must repeat
  // both headers; without Range the whole file would come back.
  EXPECT_EQ(seen[1].path, "/f");
  EXPECT_EQ(seen[1].headers.at("x-test"), "kept");
  EXPECT_EQ(seen[1].headers.at("range"), "bytes=4-");
}

TEST(Http, OnlyTheCodingAskedForReachesTheReceiver) {
  TestHost host;
  // gzip of nothing: a stream a client that asked for compression decodes to "".
  const std::string emptyGzip("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
  struct Case {
    const char* what;
    bool compressed;
    std::string coding;  // the answer's Content-Encoding; "" for none
    std::string body;
    bool refused;
  };
  const Case cases[] = {
      {"no coding", false, "", "plain", false},
      {"identity said outright", false, "Identity", "plain", false},
      {"gzip not asked for", false, "gzip", emptyGzip, true},
      {"br not asked for", false, "br", "x", true},
      {"gzip asked for", true, "gzip", emptyGzip, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.serve("/doc", c.body);
    host.script("/doc", Script{.headers = c.coding.empty() ? "" : "Content-Encoding: " + c.coding + "\r\n"});
    // Forgets the earlier cases' requests, so that at(0) below is the one this case makes.
    host.clearRequests();
    Recorder rx;
    HttpRequest req{host.url("/doc"), {}, {}};
    req.compressed = c.compressed;
    const HttpResult r = httpGet(Context::background(), req, rx);
    const std::string asked = host.requests().at(0).headers["accept-encoding"];
    if (c.compressed) {
      EXPECT_NE(asked.find("gzip"), std::string::npos) << asked;
    } else {
      // Identity is named outright because a request without Accept-Encoding leaves the host free
      // to choose a coding.
      EXPECT_EQ(asked, "identity");
    }
    if (!c.refused) {
      EXPECT_TRUE(r.err.ok()) << r.err.message();
      // The gzip that was asked for arrives decoded, so the 20 bytes served become an empty body.
      EXPECT_EQ(rx.body, c.compressed ? "" : c.body);
      continue;
    }
    EXPECT_TRUE(hasKind(r.err, ErrKind::BadAnswer)) << r.err.message();
    EXPECT_EQ(r.err.message(), "Get \"" + host.url("/doc") + "\": the host sent the body " + c.coding +
                                   "-coded, which was not asked for");
    EXPECT_EQ(rx.events, "") << "the receiver never sees such an answer";
    // Stays false although the host did answer, in line with the receiver having been told
    // nothing.
    EXPECT_FALSE(r.responded);
  }
}

TEST(Http, SiblingAddressKeepsTheQueryWhereTheMakerPutIt) {
  // Only the last part of the path is replaced. Slashes after "?" or "#" do not count as path, nor
  // do the two after the scheme, so a bare host gains "/news.json"; in the last case the "://"
  // belongs to the query and must not be read as a scheme.
  const std::pair<std::string, std::string> cases[] = {
      {"https://h.example/a/latest.json", "https://h.example/a/news.json"},
      {"https://h.example/a/latest.json?t=x/y&u=1", "https://h.example/a/news.json?t=x/y&u=1"},
      {"https://h.example/a/?t=1#f/g", "https://h.example/a/news.json?t=1#f/g"},
      {"https://h.example", "https://h.example/news.json"},
      {"https://h.example?t=a/b", "https://h.example/news.json?t=a/b"},
      {"https://u:p@h.example:8443/latest.json", "https://u:p@h.example:8443/news.json"},
      {"dir/latest.json?x=1", "dir/news.json?x=1"},
      {"latest.json?u=http://h/x/", "news.json?u=http://h/x/"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(siblingAddress(url, "news.json"), want) << url;
}

TEST(Http, ReceiverCanEndTheExchangeBeforeTheBody) {
  TestHost host;
  host.serve("/f", std::string(1 << 20, 'x'));
  Recorder rx;
  rx.keepGoing = false;
  const HttpResult r = httpGet(Context::background(), HttpRequest{host.url("/f"), {}, {}}, rx);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  // Stopping is the receiver's choice, so it is reported by this flag and not as an error.
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(rx.events, "response 200 1048576;");

  // A response without a body still reaches the receiver.
  Script empty;
  empty.status = 204;
  host.script("/f", empty);
  Recorder none;
  EXPECT_TRUE(httpGet(Context::background(), HttpRequest{host.url("/f"), {}, {}}, none).err.ok());
  EXPECT_EQ(none.events, "response 204 0;");
}

#ifndef _WIN32  // relies on how Linux keeps a half-made connection in a full queue
// A listening socket that never accepts, with its queue full, so a new connection
// stays half-made until the client gives up.
class FullBacklog {
 public:
  FullBacklog() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The address was bound with port 0, so the system chose a free port; getsockname writes it
    // back into a, which the fillers then connect to.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 0);
    // Linux still queues a connection with a backlog of 0, so several are started to fill it. They
    // are non-blocking because a connect that finds the queue full would otherwise hang here.
    for (int i = 0; i < 4; i++) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
    }
  }
  ~FullBacklog() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::vector<int> fillers_;
};

TEST(Http, CancellationEndsAConnectionBeingMade) {
  FullBacklog backlog;
  const Context ctx = Context::cancellable();
  std::chrono::steady_clock::time_point cancelledAt;
  std::jthread canceller([&] {
    // Gives httpGet time to start connecting. The cancel comes long before the 15 second limit, so
    // the error checked below is the cancellation and not a timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancelledAt = std::chrono::steady_clock::now();
    ctx.cancel();
  });
  Recorder rx;
  const HttpResult r =
      httpGet(ctx, HttpRequest{strf("http://127.0.0.1:%d/x", backlog.port()), {}, std::chrono::seconds(15)}, rx);
  const auto took = std::chrono::steady_clock::now() - cancelledAt;
  canceller.join();
  EXPECT_TRUE(isCancelled(r.err)) << r.err.message();
  EXPECT_FALSE(r.responded);
  // The delay is printed and not checked, so a slow machine does not fail the test.
  std::printf("[ note ] a connection being made ended %lld ms after the cancel\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}
#endif

}  // namespace
}  // namespace zorv
