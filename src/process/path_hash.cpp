// Hexadecimal SHA-1 of the path text.
#include "process/path_hash.h"

namespace velmara::process {

// Writes each digest byte as two digits, high half first, so 0x3f gives "3f"; the unsigned cast
// keeps bytes from 0x80 up from indexing kDigits negatively.
std::string path_hash(const platform::Crypto& crypto, std::string_view path) {
  const std::string digest = platform::sha1_digest(crypto, path);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const char c : digest) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

}  // namespace velmara::process
