// The suites' main: GoogleTest's, and the decoder helper that the suites' decoding starts (the
// suite's own executable in the decoder mode).
#include <gmock/gmock.h>

#include "audio/codecs/decoder_helper.h"

int main(int argc, char** argv) {
  velmara::codecs::serve_decoder_if_asked(argc, argv);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
