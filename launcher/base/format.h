// printf-style formatting with the verbs the launcher's messages use:
//   %s text, %d decimal, %x %X %o integers, %f %e %g floats, %t booleans, %c a character,
//   %q double-quoted text with backslash escapes (quotes, backslashes, control
//      characters, \u / \U for other non-printable characters, \x for invalid bytes),
//   %v the default form: an error's message ("<nil>" for none), a list as its elements
//      in square brackets separated by single spaces, a boolean as true/false,
//      a time span in the compact form (1m5s),
//   %w a wrapped error, printed as its message (errorf keeps it as the cause),
//   %% a percent sign.
// Flags "-", "+", " ", "0", "#", a width and a precision work as in printf; widths of
// text count characters, not bytes. A verb without an argument prints "%!v(MISSING)".
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "launcher/base/error.h"

namespace zorv {

// One argument of strf. It refers to the caller's value and lives only for the call.
class FmtArg {
 public:
  enum class Type { Int, Uint, Float, Str, Bool, Err, List };

  FmtArg(bool v) : type_(Type::Bool), i_(v) {}
  template <std::signed_integral T>
  FmtArg(T v) : type_(Type::Int), i_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FmtArg(T v) : type_(Type::Uint), u_(v) {}
  FmtArg(double v) : type_(Type::Float), f_(v) {}
  FmtArg(const char* s) : type_(Type::Str), s_(s ? s : "") {}
  FmtArg(std::string_view s) : type_(Type::Str), s_(s) {}
  FmtArg(const std::string& s) : type_(Type::Str), s_(s) {}
  FmtArg(const std::filesystem::path& p) : type_(Type::Str), owned_(p.string()), s_(owned_) {}
  FmtArg(const Error& e) : type_(Type::Err), err_(&e) {}
  FmtArg(const std::vector<std::string>& l) : type_(Type::List), list_(&l) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d);

  FmtArg(const FmtArg&) = delete;
  FmtArg& operator=(const FmtArg&) = delete;

  Type type() const { return type_; }

 private:
  friend struct Formatter;
  Type type_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double f_ = 0;
  std::string owned_;
  std::string_view s_;
  const Error* err_ = nullptr;
  const std::vector<std::string>* list_ = nullptr;
};

// Formats args by fmt. When wrapped is given, it receives the index of the argument
// that a %w verb printed, or -1.
std::string vstrf(std::string_view fmt, std::span<const FmtArg> args, int* wrapped = nullptr);

template <class... A>
std::string strf(std::string_view fmt, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return vstrf(fmt, {});
  } else {
    const FmtArg args[] = {FmtArg(a)...};
    return vstrf(fmt, args);
  }
}

// Used by errorf to find the error among its arguments.
template <class T>
const Error* errPtr(const T& v) {
  if constexpr (std::is_same_v<T, Error>) {
    return &v;
  } else {
    return nullptr;
  }
}

// A new error with the formatted message. When the format has a %w verb whose
// argument is an error, that error becomes the cause (kinds stay findable).
template <class... A>
Error errorf(std::string_view fmt, const A&... a) {
  int wrapped = -1;
  std::string msg;
  const Error* cause = nullptr;
  if constexpr (sizeof...(A) == 0) {
    msg = vstrf(fmt, {});
  } else {
    const FmtArg args[] = {FmtArg(a)...};
    msg = vstrf(fmt, args, &wrapped);
    const Error* errs[] = {errPtr(a)...};
    if (wrapped >= 0) cause = errs[wrapped];
  }
  if (cause && *cause) return Error::wrap(std::move(msg), *cause);
  return Error::make(std::move(msg));
}

// Go-like quoting of text: "a\"b\n" and so on (see the file comment).
std::string quote(std::string_view s);
// s with the ASCII letters A to Z made lower case; other bytes as they are.
std::string asciiLower(std::string s);
// A time span in the compact form with unit letters: 0s, 300ms, 3s, 1m5s, 30m0s, 2h0m3s.
std::string compactDuration(std::chrono::nanoseconds d);

template <class Rep, class Period>
FmtArg::FmtArg(std::chrono::duration<Rep, Period> d)
    : type_(Type::Str),
      owned_(compactDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))),
      s_(owned_) {}

}  // namespace zorv
