/*
 * Makes and reads Ed25519 keys, signs bytes and checks signatures through OpenSSL, with keys and
 * signatures travelling as text. Private keys are PEM; public keys and signatures are base64 of
 * their raw bytes. Signing and reading a key both load the PEM through readPem, and new and read
 * keys alike leave through describe, so they come out in the same form. Checking goes the other
 * way: parsePublicKeys turns a comma-separated list into raw keys, which verifySignature then
 * tries in turn.
 */
#include "launcher/base/signature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace zorv {

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

// The deleters let every early return below release its OpenSSL objects.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimBlank(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Gives false alike for a key that cannot be loaded and for a signature that does not match, so
// the caller simply moves on to the next key.
bool verifyOne(const std::string& key, std::string_view bytes, const std::string& sig) {
  if (key.size() != kKeyBytes) return false;
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                                        key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 hashes internally; it also needs the whole
  // message in one call, not in updates.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
}

Pkey readPem(std::string_view pem) {
  // The BIO reads pem in place without copying it, so pem must outlive bio.
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // PEM can hold other kinds of private key, such as RSA; those are refused here.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

// The PEM and public half of a private key.
SigningKey describe(EVP_PKEY* key) {
  SigningKey out;
  unsigned char raw[kKeyBytes];
  std::size_t len = sizeof raw;
  Bio bio(BIO_new(BIO_s_mem()));
  // No cipher or passphrase is given, so the PEM is written unencrypted.
  if (!bio || EVP_PKEY_get_raw_public_key(key, raw, &len) != 1 || len != kKeyBytes ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    out.err = Error::make("cannot write the Ed25519 key");
    return out;
  }
  char* data = nullptr;
  // data points into memory that bio owns, so the text is copied out before bio goes.
  const long n = BIO_get_mem_data(bio.get(), &data);
  out.privatePem.assign(data, static_cast<std::size_t>(n));
  out.publicKey = encodeBase64(std::string_view(reinterpret_cast<const char*>(raw), len));
  return out;
}

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 32 bytes need 45, and the resize leaves 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool decodeBase64(std::string_view text, std::string& out) {
  text = trimBlank(text);
  if (text.size() % 4 != 0) return false;
  // At most two "=" count as padding. A 44-character text ending in one "=" decodes to 33 bytes,
  // and taking off the padding leaves 32.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
  // An "=" or a blank anywhere before the padding fails here, as neither is in the alphabet.
  for (std::size_t i = 0; i + pad < text.size(); i++) {
    if (!isBase64Char(text[i])) return false;
  }
  out.assign(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(static_cast<std::size_t>(n) - pad);
  return true;
}

PublicKeysResult parsePublicKeys(std::string_view list) {
  PublicKeysResult r;
  // A blank list is no error: it gives no keys, and with no keys verifySignature accepts nothing.
  if (trimBlank(list).empty()) return r;
  std::size_t pos = 0;
  // pos may equal the size, so a trailing comma yields one last empty entry, which decodes to 0
  // bytes and is refused.
  while (pos <= list.size()) {
    std::size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    const std::string_view entry = trimBlank(list.substr(pos, comma - pos));
    std::string raw;
    if (!decodeBase64(entry, raw) || raw.size() != kKeyBytes) {
      // One bad entry voids the whole list, so a caller never gets part of it.
      r.keys.clear();
      r.err = Error::make("not an Ed25519 public key: \"" + std::string(entry) + "\"");
      return r;
    }
    r.keys.push_back(std::move(raw));
    pos = comma + 1;
  }
  return r;
}

// One matching key is enough, whatever its place in the list.
bool verifySignature(const std::vector<std::string>& keys, std::string_view bytes, std::string_view signatureText) {
  std::string sig;
  if (!decodeBase64(signatureText, sig) || sig.size() != kSignatureBytes) return false;
  for (const std::string& key : keys) {
    if (verifyOne(key, bytes, sig)) return true;
  }
  return false;
}

SigningKey newSigningKey() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                              EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    SigningKey out;
    out.err = Error::make("cannot make an Ed25519 key");
    return out;
  }
  // From here key owns what the generator allocated.
  Pkey key(raw);
  return describe(key.get());
}

SigningKey readSigningKey(std::string_view privatePem) {
  Pkey key = readPem(privatePem);
  if (!key) {
    SigningKey out;
    out.err = Error::make("not an Ed25519 private key in PEM form");
    return out;
  }
  return describe(key.get());
}

SignResult signBytes(std::string_view privatePem, std::string_view bytes) {
  SignResult r;
  Pkey key = readPem(privatePem);
  if (!key) {
    r.err = Error::make("not an Ed25519 private key in PEM form");
    return r;
  }
  MdCtx ctx(EVP_MD_CTX_new());
  unsigned char sig[kSignatureBytes];
  std::size_t len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
    r.err = Error::make("cannot sign with the Ed25519 key");
    return r;
  }
  r.signature = encodeBase64(std::string_view(reinterpret_cast<const char*>(sig), len));
  return r;
}

}  // namespace zorv
