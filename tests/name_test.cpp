/*
 * Pins how a typed name is cleaned and judged. White space is checked on cleanName alone, then a
 * table sends each raw text through both validName and nameProblem, so the verdict and the message
 * for it must agree.
 */
#include "launcher/name.h"

#include <gtest/gtest.h>

namespace zorv {
namespace {

TEST(Name, CleanNameTrimsAndCollapsesUnicodeWhiteSpace) {
  EXPECT_EQ(cleanName("  Bo  Rig \t"), "Bo Rig");
  // The literals are split because A, b and C are hex digits: joined, \xA0Ab would read as one
  // oversized escape.
  EXPECT_EQ(cleanName("\xC2\xA0" "Ab\xE3\x80\x80\xE2\x80\x83" "Cd\n"), "Ab Cd");  // U+00A0, U+3000, U+2003
  EXPECT_EQ(cleanName(" \t "), "");
  EXPECT_EQ(cleanName("A\xE2\x80\x8B" "B"), "A\xE2\x80\x8B" "B");  // a zero-width space is not white space
}

TEST(Name, VerdictsAndProblems) {
  struct Case {
    std::string text, cleaned;
    bool ok;
    std::string problem;
  };
  const Case cases[] = {
      {"", "", false, "pick a name: it is what the others see"},
      {"   ", "", false, "pick a name: it is what the others see"},
      {"x", "x", false, "at least 2 characters"},
      {" ab ", "ab", true, ""},
      {"a  b", "a b", true, ""},
      {"Drevo_the-2nd", "Drevo_the-2nd", true, ""},
      {"abcdefghijklmnop", "abcdefghijklmnop", true, ""},
      {"abcdefghijklmnopq", "abcdefghijklmnopq", false, "16 characters at most"},
      {"Jos\xC3\xA9", "Jos\xC3\xA9", false, "letters, digits, space, _ and - only"},
      {"a.b", "a.b", false, "letters, digits, space, _ and - only"},
      {"ab\xFF", "ab\xFF", false, "letters, digits, space, _ and - only"},
      // Over 16 bytes wins over bad characters: 8 two-byte letters and one more.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9x", "", false, "16 characters at most"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const NameVerdict v = validName(c.text);
    // An empty cleaned field skips the name check, as in the last row, whose 9 characters take 8 *
    // 2 + 1 = 17 bytes.
    if (!c.cleaned.empty()) {
      EXPECT_EQ(v.name, c.cleaned);
    }
    EXPECT_EQ(v.ok, c.ok);
    EXPECT_EQ(nameProblem(c.text), c.problem);
  }
}

}  // namespace
}  // namespace zorv
