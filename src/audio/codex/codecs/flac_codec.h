// The FLAC codec: header facts, whole-file decoding and encoding through libFLAC (in memory, no
// temporary files), and Vorbis comment, PICTURE and iXML tags through the hand-written block chain.
// Stateless; one value serves every thread. Only its source includes libFLAC.
#pragma once

#include "audio/codex/codec.h"

namespace velmara::codex {

const Codec& flac_codec();

}  // namespace velmara::codex
