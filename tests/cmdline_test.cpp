// Windows command lines, read back by the rules of the C runtime: each case gives the
// argument and how it must be written.
#include "launcher/cmdline.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(CmdLine, ArgumentsAreQuotedOnlyWhereTheRuntimeWouldSplitOrUnquoteThem) {
  const struct {
    std::string arg, written;
  } cases[] = {
      {"--nick=Ace", "--nick=Ace"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say\"hi\"", "\"say\\\"hi\\\"\""},
      {R"(C:\games\z)", R"(C:\games\z)"},                              // backslashes alone stay
      {R"(C:\Program Files\Z\)", R"("C:\Program Files\Z\\")"},         // doubled before the closing quote
      {R"(a\"b)", R"("a\\\"b")"},                                      // doubled, then the quote's own
      {R"(end\\)", R"(end\\)"},
      {"\xC3\x9Cmit", "\xC3\x9Cmit"},                                  // UTF-8 passes as it is
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArg(c.arg), c.written) << c.arg;
  EXPECT_EQ(windowsCommandLine(R"(C:\Users\Jörg\Zorvantis.exe)", {"--nick=Ace", "a b", ""}),
            "C:\\Users\\J\xC3\xB6rg\\Zorvantis.exe --nick=Ace \"a b\" \"\"");
}

}  // namespace
}  // namespace zorv
