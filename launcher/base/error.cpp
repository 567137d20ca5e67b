/*
 * Builds and reads error values, each a shared pointer to one heap record. A factory fills a fresh
 * record and then stores it as pointer to const, so copies share it and nothing changes it
 * afterwards. The empty Error has no record, and the accessors answer for it with fixed defaults.
 * A cause is itself an Error inside the record, which forms the chain that findKind walks.
 */
#include "launcher/base/error.h"

#include <utility>

namespace zorv {

struct Error::Rep {
  std::string message;
  ErrKind kind = ErrKind::Other;
  Error cause;
  int httpCode = 0;
  // -1 stands for no wait given, which keeps it apart from a wait of 0 seconds.
  long long retryAfter = -1;
  std::string url, what, name;
};

namespace {
// The accessors return references, so the empty error needs objects that outlive the call.
const std::string kEmpty;
const Error kNone;
}  // namespace

Error Error::make(std::string message, ErrKind kind) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = kind;
  Error e;
  e.rep_ = std::move(rep);
  return e;
}

Error Error::wrap(std::string message, Error cause, ErrKind kind) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = kind;
  rep->cause = std::move(cause);
  Error e;
  e.rep_ = std::move(rep);
  return e;
}

Error Error::httpStatus(std::string message, int code, std::string url, std::string what, long long retryAfter) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = ErrKind::HttpStatus;
  rep->httpCode = code;
  rep->retryAfter = retryAfter;
  rep->url = std::move(url);
  rep->what = std::move(what);
  Error e;
  e.rep_ = std::move(rep);
  return e;
}

Error Error::dns(std::string message, std::string name) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->kind = ErrKind::Dns;
  rep->name = std::move(name);
  Error e;
  e.rep_ = std::move(rep);
  return e;
}

const std::string& Error::message() const { return rep_ ? rep_->message : kEmpty; }
ErrKind Error::kind() const { return rep_ ? rep_->kind : ErrKind::Other; }
const Error& Error::cause() const { return rep_ ? rep_->cause : kNone; }
int Error::httpCode() const { return rep_ ? rep_->httpCode : 0; }
const std::string& Error::url() const { return rep_ ? rep_->url : kEmpty; }
const std::string& Error::what() const { return rep_ ? rep_->what : kEmpty; }
const std::string& Error::name() const { return rep_ ? rep_->name : kEmpty; }
long long Error::retryAfter() const { return rep_ ? rep_->retryAfter : -1; }

Error findKind(const Error& err, ErrKind kind) {
  // Ends at the first empty Error, which cause() gives past the last link. The pointer stays valid
  // because each record owns its cause.
  for (const Error* e = &err; *e; e = &e->cause()) {
    // The returned copy shares the record, so it may outlive err.
    if (e->kind() == kind) return *e;
  }
  return Error();
}

bool hasKind(const Error& err, ErrKind kind) { return bool(findKind(err, kind)); }

}  // namespace zorv
