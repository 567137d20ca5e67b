// Error values. Every fallible function in the launcher returns an Error beside its
// result; an empty Error means success. Nothing throws across module boundaries.
//
// An Error carries a message, a kind, optional details of that kind (HTTP status,
// the host name looked up) and an optional wrapped cause. Wrapping keeps the cause
// inspectable: findKind walks the whole chain. Errors are immutable and cheap to
// copy (a shared pointer), so any thread may hold and read them.
#pragma once

#include <memory>
#include <string>

namespace zorv {

// What went wrong, for callers that branch on it. Other covers everything that
// is only reported, never tested for.
enum class ErrKind : int {
  Other = 0,          // a plain error: only its message matters
  Cancelled = 1,      // the work context was cancelled
  Deadline = 2,       // a deadline given by the caller passed
  HttpStatus = 3,     // the server answered with an unexpected status (code, url, what)
  Sha256Mismatch = 4, // a download's SHA-256 differs from the promised one
  Dns = 5,            // a host name could not be looked up (name)
  ConnRefused = 6,    // the server refused the connection
  Timeout = 7,        // the host sent nothing for longer than the exchange allows (a stall)
  ShortStream = 8,    // a stream ended before its announced length
  Tls = 9,            // the TLS handshake or certificate check failed
  Transport = 10,     // an HTTP exchange failed: `Get "URL": cause`, the cause says why
  DiskFull = 11,      // no room to write: the disk or quota is full, or the file outgrew what it may hold
  NoPermission = 12,  // the system refused access to a file or folder
  ReadOnly = 13,      // the file or folder lies on a read-only file system
  Redirects = 14,     // an address kept redirecting past the limit (a redirect loop)
  WrongSize = 15,     // a body's length differs from the size the manifest or the host gave
  Signature = 16,     // a document of the host was refused: its signature, sequence, channel or expiry
  Expired = 17,       // the clock reads past a signed manifest's expiry (the cause of a Signature refusal)
  Scheme = 18,        // an address or a redirect named a scheme other than http and https
  BadAnswer = 19,     // the host answered, but not with what was asked: a reply that is not
                      // HTTP/1.x, a coding not asked for, a document that does not read; the
                      // message of the error of this kind says what was wrong, as a short phrase
  Proxy = 20,         // the proxy between the launcher and the host failed or refused the
                      // exchange; the message of the error of this kind names the proxy
};

class Error {
 public:
  // The empty error: no failure.
  Error() = default;

  // A new error with a message and a kind, no cause.
  static Error make(std::string message, ErrKind kind = ErrKind::Other);
  // A new error that wraps cause; message usually is a prefix plus cause's message.
  static Error wrap(std::string message, Error cause, ErrKind kind = ErrKind::Other);
  // An HTTP status error: kind HttpStatus with its code, address and a short text.
  // retryAfter is what the answer's Retry-After asked for, in seconds; -1 for none.
  static Error httpStatus(std::string message, int code, std::string url, std::string what,
                          long long retryAfter = -1);
  // A name-lookup failure naming the host.
  static Error dns(std::string message, std::string name);

  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The message; "" for the empty error.
  const std::string& message() const;
  ErrKind kind() const;
  // The wrapped error, or the empty error.
  const Error& cause() const;
  // Details; 0 or "" unless the kind carries them.
  int httpCode() const;
  const std::string& url() const;
  const std::string& what() const;
  const std::string& name() const;
  // The wait in seconds a status error's Retry-After asked for; -1 when none.
  long long retryAfter() const;

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// The first error in err's chain (err itself, its cause, ...) of the kind, or the
// empty error when none is.
Error findKind(const Error& err, ErrKind kind);
// Whether any error in err's chain has the kind.
bool hasKind(const Error& err, ErrKind kind);

// Shorthands for the kinds callers test most.
inline bool isCancelled(const Error& err) { return hasKind(err, ErrKind::Cancelled); }
inline bool isDeadline(const Error& err) { return hasKind(err, ErrKind::Deadline); }

}  // namespace zorv
