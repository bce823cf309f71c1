// Binding libcrypto's digest functions by name, and the digests over them.
#include "platform/crypto_library.h"

#include <fmt/format.h>
#include <openssl/opensslv.h>

namespace velmara::platform {

namespace {

Result<Crypto> bind_crypto() {
  // The name carries the major version of the headers compiled against, so the loaded library's
  // ABI matches the declarations used here: major 3 asks for libcrypto.so.3.
  auto library = SharedLibrary::open(fmt::format("libcrypto.so.{}", OPENSSL_VERSION_MAJOR));
  if (!library) return tl::unexpected(library.error());
  Crypto table;
  VELMARA_CRYPTO_FUNCTIONS(VELMARA_BIND_FUNCTION)
  return table;
}

std::string digest(const Crypto& crypto, const EVP_MD* kind, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  crypto.EVP_Digest(bytes.data(), bytes.size(), out, &size, kind, nullptr);
  // The length is passed explicitly because a raw digest may contain zero bytes, which would cut a
  // C string short.
  return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace

const Result<Crypto>& crypto_library() {
  // Threads that race on the first call wait here until the one binding finishes.
  static const Result<Crypto> loaded = bind_crypto();
  return loaded;
}

std::string sha1_digest(const Crypto& crypto, std::string_view bytes) {
  return digest(crypto, crypto.EVP_sha1(), bytes);
}

std::string sha384_digest(const Crypto& crypto, std::string_view bytes) {
  return digest(crypto, crypto.EVP_sha384(), bytes);
}

}  // namespace velmara::platform
