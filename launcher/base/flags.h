// The command-line flag parser: one or two leading dashes; a text flag takes its
// value after "=" or as the next argument; a switch is set by its bare name or by
// "=true" / "=false". Parsing stops at the first argument that is not a flag, or
// after a lone "--", which is dropped; what follows are the remaining arguments.
// "-h", "-help" and "--help" ask for the usage listing.
//
// A FlagSet is used by one thread: define, parse, then read the values.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zorv {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Define flags in the order the usage listing shows them. The returned pointers
  // stay valid for the life of the FlagSet and hold the parsed values.
  std::string* text(const std::string& name, const std::string& def, const std::string& help);
  bool* boolean(const std::string& name, bool def, const std::string& help);

  enum class Result {
    Ok,    // parsed; rest() holds the remaining arguments
    Help,  // the usage listing was asked for
    Error  // an undefined flag, a missing value or bad syntax; error() says which
  };
  // Parses the arguments after the program name.
  Result parse(const std::vector<std::string>& args);

  const std::vector<std::string>& rest() const { return rest_; }
  // The complaint of a failed parse, one line without a line feed.
  const std::string& error() const { return error_; }
  // "Usage of PROGRAM:" and one entry per flag with its help text and default.
  std::string usage() const;

 private:
  struct Flag {
    std::string name, help, def;
    bool isBool = false;
    std::string text;
    bool on = false;
  };
  Flag* find(const std::string& name);

  std::string program_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace zorv
