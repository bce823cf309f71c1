// SHA-1 through OpenSSL's EVP interface.
#include "process/path_hash.h"

#include <openssl/evp.h>

#include <array>

namespace velmara::process {

std::string path_hash(std::string_view path) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(path.data(), path.size(), digest.data(), &length, EVP_sha1(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 15]);
  }
  return out;
}

}  // namespace velmara::process
