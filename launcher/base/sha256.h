// SHA-256 fed piece by piece (OpenSSL). One object per stream; not shared between
// threads.
#pragma once

#include <string>
#include <string_view>

namespace zorv {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal digits. Ends the stream: call once.
  std::string hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace zorv
