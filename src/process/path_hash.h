// Soundminer's key of a file: the SHA-1 digest of its full path text, byte for byte, as 40
// lower-case hexadecimal digits (the cache databases' filepathhash, the metadata's _FilePathHash).
#pragma once

#include <string>
#include <string_view>

#include "platform/crypto_library.h"

namespace velmara::process {

std::string path_hash(const platform::Crypto& crypto, std::string_view path);

}  // namespace velmara::process
