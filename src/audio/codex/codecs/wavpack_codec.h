// The WavPack codec: decoding in pieces and tag reading through libwavpack over readers by offset
// (the file itself or a file image; no temporary files), a hybrid file's correction file opened beside it,
// and encoding in memory with APEv2 tags and a stored RIFF/AIFF header an unpacker can restore.
// Stateless; one value serves every thread. Only the sources include libwavpack.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/codex/codec.h"

namespace velmara::codex {

const Codec& wavpack_codec();

// A complete WavPack file; with a map, its tags and a stored header go in the same pass.
Result<std::vector<uint8_t>> encode_wavpack(const AudioBuffer* buffer, const MetadataMap* map);

}  // namespace velmara::codex
