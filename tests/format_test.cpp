#include "launcher/base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "launcher/base/json.h"
#include "launcher/base/utf8.h"

namespace zorv {
namespace {

using namespace std::chrono_literals;

// ---- strf and quote ----

TEST(Format, QuoteEscapesLikeGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Invalid bytes one by one: a lone byte, a cut sequence, an overlong form, a surrogate.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      // Printable non-ASCII stays as it is, the replacement character included.
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},                   // été
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},     // 日本
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                     // U+1F600
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                             // U+FFFD itself
      // Non-printable characters as \u or \U with lower-case hex.
      {"\xc2\xa0", R"("\u00a0")"},                                      // no-break space
      {"\xc2\x85", R"("\u0085")"},                                      // next line
      {"a\xe2\x80\x8b" "b", R"("a\u200bb")"},                           // zero-width space
      {"\xe2\x80\xa8", R"("\u2028")"},                                  // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},                                  // byte order mark
      {"\xd8\x80", R"("\u0600")"},                                      // Arabic number sign (format)
#ifndef _WIN32  // Wine's character tables count unassigned code points as printable
      {"\xcd\xb8", R"("\u0378")"},                                      // unassigned
#endif
      {"\xf0\x9d\x85\xb3", R"("\U0001d173")"},                          // musical begin beam (format)
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                          // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Format, TextAndIntegerVerbs) {
  EXPECT_EQ(strf("no verbs"), "no verbs");
  EXPECT_EQ(strf("%s=%d", "exe", 5), "exe=5");
  EXPECT_EQ(strf("%s/%s", std::string("a"), std::string_view("b")), "a/b");
  EXPECT_EQ(strf("%s", std::filesystem::path("/games/z")), "/games/z");
  EXPECT_EQ(strf("100%% of %d%%", 3), "100% of 3%");
  EXPECT_EQ(strf("%d %d", -7, 18446744073709551615ULL), "-7 18446744073709551615");
  EXPECT_EQ(strf("[%3d|%-3d|%03d]", 7, 7, 7), "[  7|7  |007]");
  EXPECT_EQ(strf("[%5s|%-5s]", "ab", "ab"), "[   ab|ab   ]");
  EXPECT_EQ(strf("[%4s]", "\xc3\xa9t\xc3\xa9"), "[ \xc3\xa9t\xc3\xa9]");  // width counts characters
  EXPECT_EQ(strf("%.2s", "\xc3\xa9t\xc3\xa9"), "\xc3\xa9t");              // so does precision
  EXPECT_EQ(strf("0x%08X", 0xC0000005u), "0xC0000005");
  EXPECT_EQ(strf("0x%08X", 0x1Fu), "0x0000001F");
  EXPECT_EQ(strf("%x %X %o", 255, 255, 8), "ff FF 10");
  EXPECT_EQ(strf("%x", -255), "-ff");
  EXPECT_EQ(strf("%c", 0xE9), "\xc3\xa9");
  EXPECT_EQ(strf("%q", "a\"\n"), R"("a\"\n")");
  EXPECT_EQ(strf("%8q|", "ab"), "    \"ab\"|");
}

TEST(Format, FloatsRoundHalfToEven) {
  EXPECT_EQ(strf("%.0f %.0f %.0f %.0f", 0.5, 1.5, 2.5, 3.5), "0 2 2 4");
  EXPECT_EQ(strf("%.2f", 3.14159), "3.14");
  EXPECT_EQ(strf("%6.1f|", 2.25), "   2.2|");
  EXPECT_EQ(strf("%v", 0.25), "0.25");
}

TEST(Format, DefaultFormsOfListsErrorsBooleansAndSpans) {
  const std::vector<std::string> list = {"a", "b", "c"};
  const std::vector<std::string> none;
  EXPECT_EQ(strf("%v", list), "[a b c]");
  EXPECT_EQ(strf("%v", none), "[]");
  EXPECT_EQ(strf("%q", std::vector<std::string>{"a b", "c"}), R"(["a b" "c"])");

  const Error err = Error::make("disk full");
  const Error ok;
  EXPECT_EQ(strf("%v|%s|%w", err, err, err), "disk full|disk full|disk full");
  EXPECT_EQ(strf("%v|%s", ok, ok), "<nil>|<nil>");

  EXPECT_EQ(strf("%v %v %t", true, false, true), "true false true");

  EXPECT_EQ(strf("%v", 65s), "1m5s");
  EXPECT_EQ(strf("%s", 1500us), "1.5ms");
  EXPECT_EQ(strf("after %v", 300ms), "after 300ms");
  EXPECT_EQ(strf("%v", std::chrono::minutes(30)), "30m0s");
  EXPECT_EQ(strf("%v", std::chrono::duration<double>(1.5)), "1.5s");
}

TEST(Format, MissingArgumentIsMarked) {
  EXPECT_EQ(strf("%d"), "%!d(MISSING)");
  EXPECT_EQ(strf("%s and %v", "one"), "one and %!v(MISSING)");
  EXPECT_EQ(strf("%d%%", 5), "5%");  // %% takes no argument
}

TEST(Format, CompactDurationMatchesGo) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {1500us, "1.5ms"},
      {1050us, "1.05ms"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {3s, "3s"},
      {59s, "59s"},
      {65s, "1m5s"},
      {1800s, "30m0s"},
      {3600s, "1h0m0s"},
      {7203s, "2h0m3s"},
      {4min + 5s + 1ms, "4m5.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-3s, "-3s"},
      {-1500us, "-1.5ms"},
      {-1ns, "-1ns"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(compactDuration(c.d), c.want) << c.d.count() << "ns";
}

// ---- UTF-8 helpers ----

TEST(Utf8, DecodeRuneRejectsMalformedSequences) {
  struct Case {
    std::string in;
    char32_t cp;
    std::size_t size;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {std::string("\0", 1), 0, 1},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\x80", kBadRune, 1},              // a lone continuation byte
      {"\xff", kBadRune, 1},
      {"\xc3", kBadRune, 1},              // cut short
      {"\xe2\x82", kBadRune, 1},
      {"\xe2(\xac", kBadRune, 1},         // not a continuation byte
      {"\xc0\x80", kBadRune, 1},          // overlong NUL
      {"\xc1\xbf", kBadRune, 1},
      {"\xe0\x80\x80", kBadRune, 1},
      {"\xf0\x80\x80\x80", kBadRune, 1},
      {"\xed\xa0\x80", kBadRune, 1},      // U+D800, a surrogate
      {"\xed\xbf\xbf", kBadRune, 1},
      {"\xf4\x90\x80\x80", kBadRune, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", kBadRune, 1},
  };
  for (const auto& c : cases) {
    const Rune r = decodeRune(c.in);
    EXPECT_EQ(r.cp, c.cp) << quote(c.in);
    EXPECT_EQ(r.size, c.size) << quote(c.in);
    EXPECT_EQ(validRuneAt(c.in), c.cp != kBadRune || c.size == 3) << quote(c.in);
  }
}

TEST(Utf8, AppendRuneEncodesWhatDecodeRuneReads) {
  for (const char32_t cp : {U'\0', U'\x7f', U'\x80', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010ffff'}) {
    std::string s;
    appendRune(s, cp);
    const Rune r = decodeRune(s);
    EXPECT_EQ(r.cp, cp);
    EXPECT_EQ(r.size, s.size());
  }
}

TEST(Utf8, UnicodeSpaceIsTheWhiteSpaceProperty) {
  for (const char32_t cp : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u1680', U'\u2000',
                            U'\u2003', U'\u200a', U'\u2028', U'\u2029', U'\u202f', U'\u205f', U'\u3000'}) {
    EXPECT_TRUE(isUnicodeSpace(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (const char32_t cp : {U'\0', U'a', U'\x1c', U'\x1f', U'\u0084', U'\u180e', U'\u200b', U'\u2060', U'\ufeff'}) {
    EXPECT_FALSE(isUnicodeSpace(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(Utf8, EqualFoldUsesSimpleCaseFolding) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"Launcher", "lAUNCHER", true},
#ifndef _WIN32  // the system's case tables: Wine's differ from Unicode's and from one prefix to another
      {"\xc3\x89" "COLE", "\xc3\xa9" "cole", true},           // ÉCOLE / école
      {"K", "\xe2\x84\xaa", true},                            // Kelvin sign
      {"k", "\xe2\x84\xaa", true},
      {"s", "\xc5\xbf", true},                                // long s
      {"\xcf\x83", "\xcf\x82", true},                         // σ / ς
      {"\xce\xa3", "\xcf\x82", true},                         // Σ / ς
      {"\xc3\x9f", "\xe1\xba\x9e", true},                     // ß / capital sharp s
#endif
      {"Stra\xc3\x9f" "e", "STRASSE", false},                 // full folding only
      {"\xc4\xb1", "I", false},                               // dotless ı has no simple folding
      {"\xc4\xb0", "i", false},                               // nor has İ
      {"abc", "abcd", false},
      {"abc", "abd", false},
      {"\xff", "\xff", true},                                 // invalid bytes equal only themselves
      {"\xff", "\xfe", false},
      {"\xff", "\xef\xbf\xbd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.want) << quote(c.a) << " vs " << quote(c.b);
    EXPECT_EQ(equalFold(c.b, c.a), c.want) << quote(c.b) << " vs " << quote(c.a);
  }
}

TEST(Utf8, SafeTextShowsControlsAsEscapesAndCutsBetweenCharacters) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      // Nothing to escape: unchanged, backslashes and all.
      {"build 0.9.3 \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 C:\\Games", 100,
       "build 0.9.3 \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 C:\\Games"},
      {"\xef\xbf\xbd", 100, "\xef\xbf\xbd"},  // U+FFFD written as such is text
      // A forged line, a screen clear and a bell.
      {"B1\n2024-01-01 00:00:00 forged\x1b[2J\a", 100, "B1\\n2024-01-01 00:00:00 forged\\x1b[2J\\x07"},
      {std::string("\t\r\0\x7f", 4), 100, "\\t\\r\\x00\\x7f"},
      {"\xc2\x85\xc2\x9b", 100, "\\u0085\\u009b"},                  // C1: next line, CSI
      {"\xe2\x80\xa8\xe2\x80\xae\xe2\x81\xa6", 100, "\\u2028\\u202e\\u2066"},  // separator, bidi override, isolate
      {"\xff\xc3(\xe2\x82", 100, "\\xff\\xc3(\\xe2\\x82"},           // not UTF-8
      // Cuts: within max bytes with the ellipsis, never inside a character or an escape.
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abc\xe2\x80\xa6"},
      {"ab\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 8, "ab\xe2\x82\xac\xe2\x80\xa6"},
      {"\n\n\n", 5, "\\n\xe2\x80\xa6"},
      {"abc", 2, ""},  // no room even for the ellipsis
      {std::string(1 << 20, 'A'), 256, std::string(253, 'A') + "\xe2\x80\xa6"},
  };
  for (const auto& c : cases) {
    const std::string got = safeText(c.in, c.max);
    EXPECT_EQ(got, c.want) << quote(c.in.substr(0, 40)) << " " << c.max;
    EXPECT_LE(got.size(), c.max);
    EXPECT_EQ(safeText(got, c.max), got) << "safe text passes unchanged: " << quote(got);
  }
}

// ---- JSON helpers ----

TEST(Json, ParseRejectsBadInputWithoutThrowing) {
  const std::string bad[] = {"", "   ", "{", "{\"a\":}", "[1,]", "nul", "{} {}", "{'a':1}",
                             "{\"a\":1,}", "\"\\u12\"", "\"\xff\"", std::string(100000, '[')};
  for (const auto& text : bad) {
    Json out = Json::array({1, 2});
    bool ok = true;
    EXPECT_NO_THROW(ok = parseJson(text, out)) << quote(text.substr(0, 20));
    EXPECT_FALSE(ok) << quote(text.substr(0, 20));
    EXPECT_TRUE(out.is_null()) << quote(text.substr(0, 20));
  }
}

TEST(Json, ParseKeepsKeyOrder) {
  Json out;
  ASSERT_TRUE(parseJson(R"( {"zeta": 1, "alpha": [true, null, "\u00e9"]} )", out));
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out.begin().key(), "zeta");
  EXPECT_EQ(out["alpha"][2], "\xc3\xa9");
}

TEST(Json, FindKeyIgnoresCaseAndTakesTheLastMatch) {
  Json doc;
  ASSERT_TRUE(parseJson(R"({"Exe": "a.exe", "args": [], "EXE": "b.exe", "Name": "x", "\u00c9cole": 1})", doc));
  ASSERT_NE(findKey(doc, "exe"), nullptr);
  EXPECT_EQ(*findKey(doc, "exe"), "b.exe");
  EXPECT_EQ(*findKey(doc, "NAME"), "x");
  EXPECT_EQ(*findKey(doc, "\xc3\xa9" "cole"), 1);
  EXPECT_EQ(findKey(doc, "missing"), nullptr);
  EXPECT_EQ(findKey(doc, "ex"), nullptr);

  // A key written twice counts where it was last written.
  Json dup;
  ASSERT_TRUE(parseJson(R"({"EXE": 1, "exe": 2, "EXE": 3})", dup));
  EXPECT_EQ(*findKey(dup, "exe"), 3);
  Json nested;
  ASSERT_TRUE(parseJson(R"({"a": {"X": 1, "x": 2, "X": 3}, "A": 0, "a": {"y": 1}})", nested));
  EXPECT_EQ(*findKey(nested, "a"), Json({{"y", 1}}));

  for (const char* notObject : {"[{\"exe\": 1}]", "\"exe\"", "null", "7"}) {
    Json j;
    ASSERT_TRUE(parseJson(notObject, j));
    EXPECT_EQ(findKey(j, "exe"), nullptr) << notObject;
  }
}

TEST(Json, ReadValuesKeepOnlyTheLastOfKeysThatMatch) {
  JsonValue doc;
  ASSERT_TRUE(parseJson(R"({"EXE": 1, "exe": 2, "EXE": 3, "Name": "a", "NAME": "b", "other": 0})", doc));
  EXPECT_EQ(*findKey(doc, "exe"), 3);
  EXPECT_EQ(*findKey(doc, "name"), "b");
  EXPECT_EQ(doc.size(), 3u) << doc.dump();
  JsonValue nested;
  ASSERT_TRUE(parseJson(R"({"a": {"X": 1, "x": 2}, "A": 0, "a": {"y": 1}})", nested));
  EXPECT_EQ(*findKey(nested, "a"), JsonValue({{"y", 1}}));
}

TEST(Json, AnObjectWithVeryManyKeysIsReadQuickly) {
  // 80,000 keys fit in the 1 MiB a manifest may have; a read that searched the keys
  // so far for each new one took 6.5 s here (the suite's time shows a relapse).
  std::string text = "{";
  for (int i = 0; i < 80000; i++) text += strf("\"k%d\":%d,", i, i);
  text += "\"build\":\"b\"}";
  JsonValue doc;
  ASSERT_TRUE(parseJson(text, doc));
  EXPECT_EQ(doc.size(), 80001u);
  EXPECT_EQ(*findKey(doc, "BUILD"), "b");
}

TEST(Json, AListOfVeryManyObjectsIsReadQuicklyWithinItsBounds) {
  // An index lists a chunk object per 64 KiB: 320,000 for a 20 GiB pack file. A
  // reader that looked through the list at the end of each object took 50 s for
  // that (the suite's time shows a relapse).
  std::string text = "[";
  for (int i = 0; i < 320000; i++) text += strf("{\"size\":%d},", i);
  text += "{}]";
  JsonValue doc;
  ASSERT_TRUE(parseJson(text, doc));
  ASSERT_EQ(doc.size(), 320001u);
  EXPECT_EQ(doc[319999]["size"], 319999);

  std::string why;
  EXPECT_FALSE(parseJson(text, doc, &why, JsonLimits{{}, 320000}));
  EXPECT_EQ(why, "more than 320000 objects");
  EXPECT_TRUE(doc.is_null());
  EXPECT_TRUE(parseJson(text, doc, &why, JsonLimits{{}, 320001}));

  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(parseJson(text, doc, &why, JsonLimits{stop.get_token(), 0}));
  EXPECT_EQ(why, "cancelled");
}

TEST(Json, DumpIndentsTwoSpacesWithoutTrailingNewline) {
  Json j;
  ASSERT_TRUE(parseJson(R"({"b": [1, "x"], "a": {}})", j));
  EXPECT_EQ(dumpJson(j), "{\n  \"b\": [\n    1,\n    \"x\"\n  ],\n  \"a\": {}\n}");
  EXPECT_EQ(dumpJson(Json("\xc3\xa9")), "\"\xc3\xa9\"");
}

TEST(Json, DumpReplacesInvalidUtf8) {
  const Json j = {{"name", "a\xff" "b"}};
  std::string text;
  EXPECT_NO_THROW(text = dumpJson(j));
  EXPECT_EQ(text, "{\n  \"name\": \"a\xef\xbf\xbd" "b\"\n}");
}

}  // namespace
}  // namespace zorv
