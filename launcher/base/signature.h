// Ed25519 signatures over documents the makers publish, through libcrypto's EVP
// interface (no libssl: the Windows build has libcrypto alone). Keys and signatures
// travel as base64 text: a public key is the base64 of its 32 raw bytes, a signature
// the base64 of its 64 raw bytes, and a private key file is PKCS#8 PEM. Pure
// functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"

namespace zorv {

// Standard base64 with padding. decodeBase64 ignores white space around the text and
// gives false for anything else that is not base64.
std::string encodeBase64(std::string_view bytes);
bool decodeBase64(std::string_view text, std::string& out);

struct PublicKeysResult {
  std::vector<std::string> keys;  // raw 32-byte Ed25519 public keys, in the order given
  Error err;
};
// Reads a comma-separated list of base64 public keys (blanks around each are
// ignored). Empty text gives no keys and no error; any entry that is not a 32-byte
// key gives the error "not an Ed25519 public key: %q".
PublicKeysResult parsePublicKeys(std::string_view list);

// Whether signatureText (base64, white space around it allowed) is an Ed25519
// signature over exactly bytes by one of keys. False for no keys, a malformed
// signature or a malformed key.
bool verifySignature(const std::vector<std::string>& keys, std::string_view bytes, std::string_view signatureText);

struct SigningKey {
  std::string privatePem;  // PKCS#8 PEM of the private key
  std::string publicKey;   // base64 of the 32-byte public key
  Error err;
};
// A fresh key pair from the system's random source.
SigningKey newSigningKey();
// The public half of a PEM private key; err when the PEM is not an Ed25519 key.
SigningKey readSigningKey(std::string_view privatePem);

struct SignResult {
  std::string signature;  // base64 of the 64-byte signature
  Error err;
};
// Signs bytes with a PEM private key.
SignResult signBytes(std::string_view privatePem, std::string_view bytes);

}  // namespace zorv
