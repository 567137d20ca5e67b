/*
 * Checks how a channel word becomes a manifest address and a folder, and how the player's choices
 * survive in settings.json. The channel tests are pure string and path work: a word is normalised,
 * an address is derived from the base address, and forChannel combines the two kinds of result in
 * an Options. The settings tests each use a temporary folder, fill it with raw text or through
 * writeSettings, then look at the bytes or at what readSettings makes of them. Writing may fail
 * and says so, while reading falls back to defaults, so a damaged file must not stop the launcher.
 */
#include "launcher/channel.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace zorv {
namespace {

using test::slurp;
using test::spit;
using test::TempDir;

TEST(Channel, NormChannelAcceptsLiveAndPtrInAnyCaseAndSpacing) {
  const std::pair<std::string, std::string> good[] = {
      {"", "live"}, {"live", "live"}, {"LIVE", "live"}, {"ptr", "ptr"}, {"PTR", "ptr"}, {"  ptr \t", "ptr"}, {" ", "live"},
  };
  for (const auto& [in, want] : good) {
    const ChannelResult r = normChannel(in);
    EXPECT_TRUE(r.err.ok()) << in;
    EXPECT_EQ(r.channel, want) << in;
  }
}

// The message quotes the word untrimmed and escaped, so stray spaces and control characters show.
// A refused word leaves the channel empty rather than falling back to live, and a space inside the
// word is not dropped.
TEST(Channel, NormChannelRejectsOtherWordsQuotingThemAsTyped) {
  EXPECT_EQ(normChannel("bogus").err.message(), "--channel is live or ptr, not \"bogus\"");
  EXPECT_EQ(normChannel(" beta ").err.message(), "--channel is live or ptr, not \" beta \"");
  EXPECT_EQ(normChannel("p\"tr\n").err.message(), "--channel is live or ptr, not \"p\\\"tr\\n\"");
  EXPECT_EQ(normChannel("pt r").channel, "");
}

// For ptr, what follows the last slash of the path gives way to ptr/latest.json, so feed.json is
// replaced too. An address already ending in /ptr/latest.json stays as it is, which keeps a second
// call from nesting the folder. For live the base comes back unchanged, and so does a base without
// a slash.
TEST(Channel, ManifestAddressesPerChannel) {
  struct Case {
    std::string base, channel, want;
  };
  const Case cases[] = {
      {"https://h.example/latest.json", "live", "https://h.example/latest.json"},
      {"https://h.example/latest.json", "ptr", "https://h.example/ptr/latest.json"},
      {"https://h.example/builds/latest.json", "ptr", "https://h.example/builds/ptr/latest.json"},
      {"https://h.example/ptr/latest.json", "ptr", "https://h.example/ptr/latest.json"},
      {"https://h.example/ptr/latest.json", "live", "https://h.example/ptr/latest.json"},
      {"https://h.example/feed.json", "ptr", "https://h.example/ptr/latest.json"},
      {"https://h.example/dir/", "ptr", "https://h.example/dir/ptr/latest.json"},
      {"latest.json", "ptr", "latest.json"},
      {"", "ptr", ""},
      // The query is the maker's: it stays after the path, whatever it holds.
      {"https://h.example/live/latest.json?token=a/b", "ptr", "https://h.example/live/ptr/latest.json?token=a/b"},
      {"https://h.example/latest.json?token=a/b#top", "ptr", "https://h.example/ptr/latest.json?token=a/b#top"},
      {"https://h.example?token=a/b", "ptr", "https://h.example/ptr/latest.json?token=a/b"},
      {"https://h.example/ptr/latest.json?token=a/b", "ptr", "https://h.example/ptr/latest.json?token=a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(channelManifest(c.base, c.channel), c.want) << c.base << " " << c.channel;

  // Only the path's ending counts, slash before ptr included and letter case respected. A query is
  // cut off first, so one that happens to end in /ptr/latest.json does not make the address a ptr
  // one.
  EXPECT_EQ(channelFromManifest("https://h.example/ptr/latest.json"), "ptr");
  EXPECT_EQ(channelFromManifest("/ptr/latest.json"), "ptr");
  EXPECT_EQ(channelFromManifest("ptr/latest.json"), "live");
  EXPECT_EQ(channelFromManifest("https://h.example/PTR/latest.json"), "live");
  EXPECT_EQ(channelFromManifest("https://h.example/ptr/latest.json?x=1"), "ptr");
  EXPECT_EQ(channelFromManifest("https://h.example/latest.json?u=/ptr/latest.json"), "live");
}

TEST(Channel, ForChannelSetsAddressAndFolderAndKeepsTheRest) {
  Options o;
  o.BaseManifest = "https://h.example/builds/latest.json";
  o.Root = "/games/zv";
  o.ExeName = "Game.x86_64";
  o.SelfArgs = {"--no-ui"};
  const Options p = o.forChannel("ptr");
  EXPECT_EQ(p.Channel, "ptr");
  EXPECT_EQ(p.ManifestURL, "https://h.example/builds/ptr/latest.json");
  EXPECT_EQ(p.Dir, std::filesystem::path("/games/zv/ptr"));
  EXPECT_EQ(p.root(), std::filesystem::path("/games/zv"));
  EXPECT_EQ(p.ExeName, "Game.x86_64");
  EXPECT_EQ(p.SelfArgs, o.SelfArgs);
  // Switching back starts from an Options already set to ptr. It gives the live address and folder
  // only because forChannel derives both from BaseManifest and root(), not from the current
  // ManifestURL and Dir.
  const Options l = p.forChannel("live");
  EXPECT_EQ(l.Dir, std::filesystem::path("/games/zv"));
  EXPECT_EQ(l.ManifestURL, o.BaseManifest);

  // With no Root set, root() falls back to Dir.
  Options noRoot;
  noRoot.Dir = "/only/dir";
  EXPECT_EQ(noRoot.root(), std::filesystem::path("/only/dir"));
}

TEST(Settings, WriteGivesTheExactBytes) {
  TempDir dir;
  // An empty name leaves its key out altogether, and the file ends without a line feed.
  ASSERT_TRUE(writeSettings(dir.path(), "ptr", "").ok());
  EXPECT_EQ(slurp(dir / "settings.json"), "{\n  \"channel\": \"ptr\"\n}");
  ASSERT_TRUE(writeSettings(dir.path(), "live", "Bo Rig").ok());
  EXPECT_EQ(slurp(dir / "settings.json"), "{\n  \"channel\": \"live\",\n  \"name\": \"Bo Rig\"\n}");
#ifndef _WIN32  // Windows files have no mode bits
  struct stat st {};
  ASSERT_EQ(::stat((dir / "settings.json").c_str(), &st), 0);
  // The mask 0022 clears the write bits of group and others, which 0644 does not have, so the mode
  // wanted is 0644: the owner writes, everyone else only reads.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~0022u);
#endif
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file left";

  // Round trip, including text that needs escaping and text that is not UTF-8.
  ASSERT_TRUE(writeSettings(dir.path(), "ptr", "a\"b\\c").ok());
  EXPECT_EQ(readSettings(dir.path()).Name, "a\"b\\c");
  // The byte 0xFF never occurs in UTF-8. Only the success of the write is required here, not what
  // the name reads back as.
  EXPECT_TRUE(writeSettings(dir.path(), "live", "ab\xFF").ok());
}

TEST(Settings, WriteFailureIsReturnedAndTheOldFileStays) {
  TempDir dir;
  ASSERT_TRUE(writeSettings(dir.path(), "ptr", "Bo").ok());
  // The folder does not exist, and writeSettings must report that instead of creating it. The
  // message has to name the path, so that the player can tell which place failed.
  const Error err = writeSettings(dir / "missing", "live", "");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("missing"), std::string::npos) << err.message();
  EXPECT_EQ(readSettings(dir.path()).Channel, "ptr");
}

// Each key is decoded by itself: a channel of the wrong type does not cost the name, nor the
// reverse. Key names match in any letter case, but the channel's value must be exact, unlike the
// word given to normChannel. Names have their outer spaces trimmed and inner runs reduced to one.
// A text cut off before its closing brace yields nothing, even though both keys were complete.
TEST(Settings, ReadNeverFailsAndUsesWhatDecodes) {
  struct Case {
    std::string file;  // "<none>": no file at all
    std::string channel, name;
  };
  const Case cases[] = {
      {"<none>", "live", ""},
      {"", "live", ""},
      {"not json {", "live", ""},
      {"[1,2]", "live", ""},
      {"\"ptr\"", "live", ""},
      {R"({"channel":"ptr","name":"Bo"})", "ptr", "Bo"},
      {R"({"channel":"PTR"})", "live", ""},
      {R"({"channel":"ptr "})", "live", ""},
      {R"({"channel":"beta","name":"Bo"})", "live", "Bo"},
      {R"({"name":"   Bo    Rig  "})", "live", "Bo Rig"},
      {R"({"channel":7,"name":"Bo"})", "live", "Bo"},
      {R"({"channel":"ptr","name":["x"]})", "ptr", ""},
      {R"({"channel":null,"name":null})", "live", ""},
      {R"({"Channel":"ptr","NAME":"Bo"})", "ptr", "Bo"},
      {R"({"channel":"ptr","extra":{"deep":[1,2,3]}})", "ptr", ""},
      {R"({"channel":"ptr","name":"Bo")", "live", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    TempDir dir;
    if (c.file != "<none>") spit(dir / "settings.json", c.file);
    const Settings s = readSettings(dir.path());
    EXPECT_EQ(s.Channel, c.channel);
    EXPECT_EQ(s.Name, c.name);
  }
}

// Suffixes count in 1024s: "5M" is 5 x 1,048,576 = 5,242,880 and "512k" is 524,288. A refused
// value gives rate 0 plus a text in MaxRateError, while 0 and null give rate 0 without one. A
// positive figure below one byte is refused rather than rounded to 0: "0.0001K" is about 0.1 byte.
// 1e300 is a valid number but far beyond 64 bits.
TEST(Settings, MaxRateReadsAsANumberOrAFigureAndIsNeverFatal) {
  struct Case {
    std::string value;
    std::int64_t rate;
    bool bad;
  };
  const Case cases[] = {
      {"5242880", 5242880, false}, {"\"5M\"", 5242880, false}, {"\"512k\"", 524288, false},
      {"0", 0, false},             {"1.5e6", 1500000, false},    {"null", 0, false},
      {"-5", 0, true},             {"\"fast\"", 0, true},       {"true", 0, true},
      {"[5]", 0, true},            {"1e300", 0, true},          {"0.5", 0, true},
      {"\"0.0001K\"", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    spit(dir / "settings.json", R"({"channel":"ptr","maxRate":)" + c.value + "}");
    const Settings s = readSettings(dir.path());
    // The default is live, so reading ptr here proves that a bad maxRate leaves the other keys
    // intact.
    EXPECT_EQ(s.Channel, "ptr");
    EXPECT_EQ(s.MaxRate, c.rate);
    EXPECT_EQ(!s.MaxRateError.empty(), c.bad) << s.MaxRateError;
  }
  // A file that is not JSON at all (a figure written without its quotes) is read as
  // empty, and the log says so.
  for (const char* text : {R"({"maxRate": 5M})", R"({"maxRate": NaN})", R"({"maxRate": 1e400})"}) {
    // 1e400 has the form of a JSON number but exceeds a double, so the whole text is refused,
    // whereas 1e300 above parses and fails only as a rate.
    SCOPED_TRACE(text);
    TempDir broken;
    spit(broken / "settings.json", text);
    const Settings s = readSettings(broken.path());
    EXPECT_EQ(s.MaxRate, 0);
    EXPECT_TRUE(test::contains(s.MaxRateError, "settings.json does not read as JSON (")) << s.MaxRateError;
  }
  // The window's writes keep a cap the player put in the file.
  TempDir dir;
  // The cap must come back as the text "5M", not as its byte count. The old "Channel" key is
  // replaced, not kept beside the new "channel".
  spit(dir / "settings.json", R"({"name":"Old","maxRate":"5M","Channel":"live"})");
  ASSERT_TRUE(writeSettings(dir.path(), "ptr", "Bo").ok());
  EXPECT_EQ(slurp(dir / "settings.json"), "{\n  \"channel\": \"ptr\",\n  \"name\": \"Bo\",\n  \"maxRate\": \"5M\"\n}");
  EXPECT_EQ(readSettings(dir.path()).MaxRate, 5242880);
}

TEST(Settings, HugeOrDeeplyNestedFilesGiveDefaults) {
  TempDir dir;
  // This text is well-formed and names ptr, so getting live shows that its size of just over 3 MiB
  // is what rules it out.
  spit(dir / "settings.json", R"({"channel":"ptr","pad":")" + std::string(3 << 20, 'x') + "\"}");
  EXPECT_EQ(readSettings(dir.path()).Channel, "live");
  spit(dir / "settings.json", std::string(500000, '['));
  EXPECT_EQ(readSettings(dir.path()).Channel, "live");
  // Unlike the unclosed brackets before it, this nesting is balanced, so a parser that recursed
  // once per level could run out of stack instead of reporting an error.
  spit(dir / "settings.json", std::string(200000, '[') + std::string(200000, ']'));
  EXPECT_EQ(readSettings(dir.path()).Channel, "live");
  // A folder where the file should be.
  std::filesystem::remove(dir / "settings.json");
  // The path exists here but cannot be read as a file, which must end in defaults just as a
  // missing file does.
  std::filesystem::create_directory(dir / "settings.json");
  EXPECT_EQ(readSettings(dir.path()).Channel, "live");
}

}  // namespace
}  // namespace zorv
