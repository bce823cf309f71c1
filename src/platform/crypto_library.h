// OpenSSL's libcrypto behind one seam, for the digests the system keys things by (SHA-1 path
// hashes, SHA-384 migration checksums): loaded at its first use, never at start-up, and kept.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/shared_library.h"

namespace velmara::platform {

#define VELMARA_CRYPTO_FUNCTIONS(F) \
  F(EVP_Digest)                     \
  F(EVP_sha1)                       \
  F(EVP_sha384)

struct Crypto {
  VELMARA_CRYPTO_FUNCTIONS(VELMARA_DECLARE_FUNCTION)
};

// Loads the library once; every later call gives the same table or the same failure.
const Result<Crypto>& crypto_library();

// The raw digests of `bytes`: 20 bytes of SHA-1, 48 of SHA-384.
std::string sha1_digest(const Crypto& crypto, std::string_view bytes);
std::string sha384_digest(const Crypto& crypto, std::string_view bytes);

}  // namespace velmara::platform
