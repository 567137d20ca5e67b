/*
 * Tests the command line parser by running tables of arguments through a small set of flags. A row
 * is parsed by a new FlagSet, then the flag values, the remaining arguments and the error text are
 * compared. Further tests check the usage text, whose order follows the order in which the flags
 * were defined. The expected rules are exact: where parsing stops, which flags take the next
 * argument, and how mistakes are worded.
 */
#include "launcher/base/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorv {
namespace {

using Args = std::vector<std::string>;
using Result = FlagSet::Result;

// The launcher's own flags, more or less.
struct Flags {
  // This must stay the first member: members are initialised in the order of declaration, and
  // those below register themselves with it. Their order is also the one the usage test expects.
  FlagSet set{"zorvantis-launcher"};
  std::string* exe = set.text("exe", "zorvantis.exe", "the game executable");
  bool* noUi = set.boolean("no-ui", false, "start the game without the launcher window");
  std::string* channel = set.text("channel", "", "the update channel");
  bool* update = set.boolean("update", true, "look for updates");
};

TEST(Flags, ParsesValuesAndStopsWhereTheFlagsEnd) {
  struct Case {
    Args args;
    // These defaults repeat those of the flags, so a row names only what its arguments change, and
    // the row without arguments expects the defaults throughout.
    std::string exe = "zorvantis.exe";
    bool noUi = false;
    Args rest = {};
    std::string channel = "";
    bool update = true;
  };
  // A value after "=" runs to the end of the argument: -exe=a=b splits at the first "=" and gives
  // a=b. When a flag is repeated, the last value stands.
  const Case cases[] = {
      {{}},
      {{"-exe", "x.exe"}, "x.exe"},
      {{"--exe", "x.exe"}, "x.exe"},
      {{"-exe=x.exe"}, "x.exe"},
      {{"--exe=x.exe"}, "x.exe"},
      {{"-exe="}, ""},
      {{"-exe", ""}, ""},
      {{"-exe=a=b"}, "a=b"},
      {{"-exe", "-no-ui"}, "-no-ui"},  // a text flag takes the next argument whatever it looks like
      {{"-exe", "a", "-exe", "b"}, "b"},
      {{"-no-ui"}, "zorvantis.exe", true},
      {{"--no-ui"}, "zorvantis.exe", true},
      {{"-no-ui=true"}, "zorvantis.exe", true},
      {{"-no-ui", "-no-ui=false"}, "zorvantis.exe", false},
      {{"-update=false"}, "zorvantis.exe", false, {}, "", false},
      {{"-no-ui", "false"}, "zorvantis.exe", true, {"false"}},  // a switch never takes the next argument
      {{"-channel", "beta", "--no-ui", "-exe=g"}, "g", true, {}, "beta"},
      // The first non-flag ends the flags; everything after it is left alone.
      {{"play", "-no-ui"}, "zorvantis.exe", false, {"play", "-no-ui"}},
      {{"-no-ui", "play", "-exe", "x", "--"}, "zorvantis.exe", true, {"play", "-exe", "x", "--"}},
      {{"-", "-no-ui"}, "zorvantis.exe", false, {"-", "-no-ui"}},
      {{""}, "zorvantis.exe", false, {""}},
      // A lone "--" ends the flags and is dropped; only the first one.
      {{"--"}, "zorvantis.exe", false, {}},
      {{"--", "-x"}, "zorvantis.exe", false, {"-x"}},
      {{"-no-ui", "--", "--", "-exe", "x"}, "zorvantis.exe", true, {"--", "-exe", "x"}},
  };
  for (const auto& c : cases) {
    // Parsing changes the stored values, so a set used for two rows would carry the first row's
    // values into the second.
    Flags f;
    const std::string label = ::testing::PrintToString(c.args);
    ASSERT_EQ(f.set.parse(c.args), Result::Ok) << label << ": " << f.set.error();
    EXPECT_EQ(*f.exe, c.exe) << label;
    EXPECT_EQ(*f.noUi, c.noUi) << label;
    EXPECT_EQ(*f.channel, c.channel) << label;
    EXPECT_EQ(*f.update, c.update) << label;
    EXPECT_EQ(f.set.rest(), c.rest) << label;
    EXPECT_EQ(f.set.error(), "") << label;
  }
}

TEST(Flags, HelpAndMistakesAreReported) {
  struct Case {
    Args args;
    Result want;
    std::string error = "";
  };
  // Parsing ends at the first help flag or mistake, so -help before the unknown -foo gives Help.
  // Messages about a known or unknown flag write its name with one dash, however many were typed,
  // while a syntax error quotes the whole argument. Names are case-sensitive, so -Exe is unknown.
  const Case cases[] = {
      {{"-h"}, Result::Help},
      {{"-help"}, Result::Help},
      {{"--help"}, Result::Help},
      {{"--h"}, Result::Help},
      {{"-no-ui", "-help", "-foo"}, Result::Help},
      {{"-foo"}, Result::Error, "flag provided but not defined: -foo"},
      {{"--foo=1"}, Result::Error, "flag provided but not defined: -foo"},
      {{"-no-ui", "-Exe", "x"}, Result::Error, "flag provided but not defined: -Exe"},
      {{"-exe"}, Result::Error, "flag needs an argument: -exe"},
      {{"-no-ui", "--exe"}, Result::Error, "flag needs an argument: -exe"},
      {{"---x"}, Result::Error, "bad flag syntax: ---x"},
      {{"-=x"}, Result::Error, "bad flag syntax: -=x"},
      {{"--=x"}, Result::Error, "bad flag syntax: --=x"},
      {{"-no-ui=maybe"}, Result::Error, "invalid boolean value \"maybe\" for -no-ui: parse error"},
      {{"--no-ui="}, Result::Error, "invalid boolean value \"\" for -no-ui: parse error"},
  };
  for (const auto& c : cases) {
    Flags f;
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(f.set.parse(c.args), c.want) << label;
    EXPECT_EQ(f.set.error(), c.error) << label;
  }
}

TEST(Flags, UsageListsFlagsInDefinitionOrder) {
  Flags f;
  const std::string usage = f.set.usage();
  // Searching backwards from position 0 can match only at the start, so this checks that the text
  // begins with the heading.
  EXPECT_EQ(usage.rfind("Usage of zorvantis-launcher:\n", 0), 0u) << usage;

  std::size_t at = 0;
  for (const char* part : {"-exe", "the game executable", "(default \"zorvantis.exe\")", "-no-ui",
                           "start the game without the launcher window", "-channel", "the update channel",
                           "-update", "look for updates", "(default true)"}) {
    // The search starts where the previous part was found, so a part that is present but out of
    // order fails too.
    const auto found = usage.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << " in order in:\n" << usage;
    at = found;
  }
  // Empty and false defaults are not worth showing.
  EXPECT_EQ(usage.find("(default \"\")"), std::string::npos) << usage;
  EXPECT_EQ(usage.find("(default false)"), std::string::npos) << usage;
  EXPECT_EQ(usage.back(), '\n');
}

TEST(Flags, UsageQuotesTextDefaults) {
  FlagSet set("x");
  set.text("dir", "C:\\Games\\\"Z\"", "where the game lives");
  // The default is C:\Games\"Z"; in the usage text each backslash and each inner quote gets a
  // backslash before it.
  EXPECT_NE(set.usage().find(R"((default "C:\\Games\\\"Z\""))"), std::string::npos) << set.usage();
}

}  // namespace
}  // namespace zorv
