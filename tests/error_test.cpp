/*
 * Checks how an Error carries a message, a kind and details, and how wrapping links errors into a
 * chain read through cause(). The tests build chains with Error::wrap or with the %w verb of
 * errorf, then search them with findKind, hasKind, isCancelled and isDeadline, from the outermost
 * error inwards. An Error converts to true when something went wrong, so EXPECT_FALSE on one
 * expects success.
 */
#include "launcher/base/error.h"

#include <gtest/gtest.h>

#include "launcher/base/context.h"
#include "launcher/base/format.h"

namespace zorv {
namespace {

TEST(Error, EmptyErrorMeansSuccessAndHasNoDetails) {
  const Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.message(), "");
  EXPECT_EQ(none.kind(), ErrKind::Other);
  EXPECT_FALSE(none.cause());
  EXPECT_EQ(none.httpCode(), 0);
  EXPECT_EQ(none.url(), "");
  // kind() of an empty error reads Other, yet a search for Other must not match it, or success
  // would pass for a failure of that kind.
  EXPECT_FALSE(findKind(none, ErrKind::Other));
  EXPECT_FALSE(hasKind(none, ErrKind::Other));
}

TEST(Error, ConstructorsCarryMessageKindAndDetails) {
  const Error plain = Error::make("disk full");
  EXPECT_TRUE(plain);
  EXPECT_FALSE(plain.ok());
  EXPECT_EQ(plain.message(), "disk full");
  EXPECT_EQ(plain.kind(), ErrKind::Other);
  EXPECT_FALSE(plain.cause());

  const Error http = Error::httpStatus("bad status", 404, "https://x.example/latest.json", "Not Found");
  EXPECT_EQ(http.kind(), ErrKind::HttpStatus);
  EXPECT_EQ(http.httpCode(), 404);
  EXPECT_EQ(http.url(), "https://x.example/latest.json");
  // The status text is read back through what(), while name() stays empty; the DNS error below
  // fills name() with the host and leaves the code at 0.
  EXPECT_EQ(http.what(), "Not Found");
  EXPECT_EQ(http.name(), "");

  const Error dns = Error::dns("lookup failed", "downloads.zorvantis.example");
  EXPECT_EQ(dns.kind(), ErrKind::Dns);
  EXPECT_EQ(dns.name(), "downloads.zorvantis.example");
  EXPECT_EQ(dns.httpCode(), 0);
}

TEST(Error, FindKindWalksTheWholeChain) {
  const Error http = Error::httpStatus("status 503", 503, "https://x.example/a", "Service Unavailable");
  // The middle link gets a kind of its own and top takes the default, Other, so the three links
  // can be told apart by kind.
  const Error mid = Error::wrap("fetch: status 503", http, ErrKind::Timeout);
  const Error top = Error::wrap("update: fetch: status 503", mid);

  EXPECT_EQ(top.cause().message(), "fetch: status 503");
  EXPECT_EQ(top.cause().cause().message(), "status 503");

  const Error found = findKind(top, ErrKind::HttpStatus);
  ASSERT_TRUE(found);
  EXPECT_EQ(found.httpCode(), 503);  // the inner error itself, details and all
  EXPECT_EQ(findKind(top, ErrKind::Timeout).message(), "fetch: status 503");
  EXPECT_EQ(findKind(top, ErrKind::Other).message(), "update: fetch: status 503");
  EXPECT_TRUE(hasKind(top, ErrKind::HttpStatus));
  EXPECT_FALSE(hasKind(top, ErrKind::Dns));
  EXPECT_FALSE(findKind(top, ErrKind::Cancelled));
  EXPECT_FALSE(isCancelled(top));
}

TEST(Error, FindKindGivesTheOutermostMatch) {
  const Error inner = Error::make("inner", ErrKind::Deadline);
  // Both links have the same kind, so only the message shows which one was returned.
  const Error outer = Error::wrap("outer", inner, ErrKind::Deadline);
  EXPECT_EQ(findKind(outer, ErrKind::Deadline).message(), "outer");
  EXPECT_TRUE(isDeadline(outer));
}

TEST(Error, ErrorfWithWKeepsTheCause) {
  const Error cancelled = cancelledError();
  const Error err = errorf("manifest: %w", cancelled);
  EXPECT_EQ(err.message(), "manifest: context canceled");
  EXPECT_EQ(err.cause().message(), "context canceled");
  EXPECT_TRUE(isCancelled(err));

  // Twice wrapped, still findable.
  const Error twice = errorf("update %s: %w", "game", err);
  EXPECT_EQ(twice.message(), "update game: manifest: context canceled");
  EXPECT_TRUE(isCancelled(twice));
}

TEST(Error, ErrorfWithoutWMakesAPlainError) {
  const Error cancelled = cancelledError();
  // %v prints the same text as %w but keeps no link, so the cancellation can no longer be found in
  // the result.
  const Error viaV = errorf("manifest: %v", cancelled);
  EXPECT_EQ(viaV.message(), "manifest: context canceled");
  EXPECT_FALSE(viaV.cause());
  EXPECT_FALSE(isCancelled(viaV));

  const Error noArgs = errorf("no game found");
  EXPECT_TRUE(noArgs);
  EXPECT_EQ(noArgs.message(), "no game found");

  // Wrapping the empty error wraps nothing.
  const Error none;
  const Error ofNone = errorf("check: %w", none);
  EXPECT_EQ(ofNone.message(), "check: <nil>");
  EXPECT_FALSE(ofNone.cause());
}

}  // namespace
}  // namespace zorv
