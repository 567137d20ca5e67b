// Ed25519 signatures over documents: keys and signatures as base64, the key list of
// the build setting, and the check a signed host's documents must pass.
#include "launcher/base/signature.h"

#include <gtest/gtest.h>

#include "tests/testutil.h"

namespace zorv {
namespace {

std::string rawKey(const SigningKey& k) {
  std::string raw;
  EXPECT_TRUE(decodeBase64(k.publicKey, raw));
  return raw;
}

TEST(Signature, Base64RoundTripsAndRefusesWhatIsNotBase64) {
  for (const std::string& bytes : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    std::string back;
    ASSERT_TRUE(decodeBase64(" " + encodeBase64(bytes) + "\n", back)) << bytes;
    EXPECT_EQ(back, bytes);
  }
  std::string out;
  for (const char* bad : {"abc", "ab=c", "a===", "ab!d", "====", "YWJj ZA=="}) EXPECT_FALSE(decodeBase64(bad, out)) << bad;
}

TEST(Signature, KeyListReadsCommaSeparatedKeysAndRefusesAnyBadOne) {
  const SigningKey a = newSigningKey(), b = newSigningKey();
  ASSERT_TRUE(a.err.ok() && b.err.ok());
  EXPECT_TRUE(parsePublicKeys("").keys.empty());
  EXPECT_TRUE(parsePublicKeys("  ").err.ok());
  const PublicKeysResult two = parsePublicKeys(a.publicKey + " , " + b.publicKey);
  ASSERT_TRUE(two.err.ok()) << two.err.message();
  EXPECT_EQ(two.keys, (std::vector<std::string>{rawKey(a), rawKey(b)}));
  for (const std::string& bad : std::vector<std::string>{a.publicKey + ",", "abcd", a.publicKey + ",xyz", encodeBase64(std::string(31, 'k'))}) {
    const PublicKeysResult r = parsePublicKeys(bad);
    EXPECT_FALSE(r.err.ok()) << bad;
    EXPECT_TRUE(r.keys.empty()) << "a list with a bad key trusts none of it";
  }
}

TEST(Signature, OnlyASignatureByATrustedKeyOverTheExactBytesVerifies) {
  const SigningKey a = newSigningKey(), b = newSigningKey(), stranger = newSigningKey();
  const std::string doc = R"({"build":"B2","zip":"https://h/B2.zip","sha256":"ab"})";
  const std::string byA = signBytes(a.privatePem, doc).signature, byB = signBytes(b.privatePem, doc).signature;
  const std::string byStranger = signBytes(stranger.privatePem, doc).signature;
  std::string changed = doc;
  changed[10] ^= 1;
  const std::vector<std::string> onlyA{rawKey(a)}, rotation{rawKey(a), rawKey(b)};
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    std::string bytes, sig;
    bool ok;
  };
  const Case cases[] = {
      {"a good signature", onlyA, doc, byA, true},
      {"the same with a line feed after it", onlyA, doc, byA + "\n", true},
      {"one changed byte", onlyA, changed, byA, false},
      {"one byte more", onlyA, doc + " ", byA, false},
      {"an unknown key", onlyA, doc, byStranger, false},
      {"the old key under rotation", rotation, doc, byA, true},
      {"the new key under rotation", rotation, doc, byB, true},
      {"no trusted keys", {}, doc, byA, false},
      {"an empty signature", onlyA, doc, "", false},
      {"a signature that is not base64", onlyA, doc, "not base64!", false},
      {"a cut signature", onlyA, doc, byA.substr(0, 40), false},
      {"a key that is not a key", {std::string(5, 'k')}, doc, byA, false},
  };
  for (const Case& c : cases) EXPECT_EQ(verifySignature(c.keys, c.bytes, c.sig), c.ok) << c.what;
}

TEST(Signature, PrivateKeyReadsBackFromItsPem) {
  const SigningKey k = newSigningKey();
  const SigningKey back = readSigningKey(k.privatePem);
  ASSERT_TRUE(back.err.ok());
  EXPECT_EQ(back.publicKey, k.publicKey);
  EXPECT_FALSE(readSigningKey("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n").err.ok());
  EXPECT_FALSE(signBytes("", "x").err.ok());
}

}  // namespace
}  // namespace zorv
