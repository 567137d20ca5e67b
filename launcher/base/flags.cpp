/*
 * Defines command-line flags, parses arguments into them and prints the usage listing. Defining a
 * flag stores it and hands out a pointer to its value, which parse later overwrites, so
 * definitions must come before parse. Arguments are read from left to right up to the first error;
 * flags set before it keep their new values, while the remaining arguments are stored only on
 * success.
 */
#include "launcher/base/flags.h"

#include "launcher/base/format.h"

namespace zorv {

std::string* FlagSet::text(const std::string& name, const std::string& def, const std::string& help) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->help = help;
  f->def = def;
  f->text = def;
  flags_.push_back(std::move(f));
  // Points into the flag's own heap object, not into the vector, so growing flags_ later does not
  // move the value.
  return &flags_.back()->text;
}

bool* FlagSet::boolean(const std::string& name, bool def, const std::string& help) {
  auto f = std::make_unique<Flag>();
  f->name = name;
  f->help = help;
  f->isBool = true;
  f->on = def;
  f->def = def ? "true" : "false";
  flags_.push_back(std::move(f));
  return &flags_.back()->on;
}

FlagSet::Flag* FlagSet::find(const std::string& name) {
  // When a name was defined twice, the first definition is the one found.
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

namespace {

// The switch values a bare "=" form accepts.
bool parseBool(const std::string& s, bool& out) {
  static const char* const yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* const no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* y : yes) {
    // Stores the value, then returns true through the comma operator; without a match out stays as
    // it was.
    if (s == y) return out = true, true;
  }
  for (const char* n : no) {
    if (s == n) return out = false, true;
  }
  return false;
}

}  // namespace

FlagSet::Result FlagSet::parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  for (; i < args.size(); i++) {
    const std::string& s = args[i];
    // An empty argument or a lone "-" is no flag and becomes the first remaining argument.
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // a lone "--" ends the flags and is dropped
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + s;
      return Result::Error;
    }
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits: "-o=a=b" gives the name "o" and the value "a=b". "-o=" counts as
    // having a value, the empty one.
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      // Tested only after the lookup failed, so a program may define its own h or help.
      if (name == "h" || name == "help") return Result::Help;
      error_ = "flag provided but not defined: -" + name;
      return Result::Error;
    }
    if (f->isBool) {
      if (!hasValue) {
        f->on = true;
      } else if (!parseBool(value, f->on)) {
        error_ = strf("invalid boolean value %q for -%s: parse error", value, name);
        return Result::Error;
      }
      // A switch never takes the next argument: in "-v false" the word "false" ends the parsing.
      continue;
    }
    if (!hasValue && i + 1 < args.size()) {
      // The next argument is taken whatever it looks like: "-o -x" sets o to "-x".
      value = args[++i];
      hasValue = true;
    }
    if (!hasValue) {
      error_ = "flag needs an argument: -" + name;
      return Result::Error;
    }
    f->text = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Result::Ok;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& f : flags_) {
    out += "  -" + f->name;
    if (!f->isBool) out += " string";
    out += "\n    \t" + f->help;
    // def is kept apart from the parsed text, so the listing shows the default even after a parse.
    if (!f->isBool && !f->def.empty()) out += strf(" (default %q)", f->def);
    if (f->isBool && f->def == "true") out += " (default true)";
    out += "\n";
  }
  return out;
}

}  // namespace zorv
