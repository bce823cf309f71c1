// The decoder helper's side of the wall: the loop a helper process runs on the socket it was
// started with (its standard input). It opens nothing by name: each file comes as a descriptor
// beside an Open frame, is decoded with FfmpegStream and goes back as Chunk frames, joined from
// the packets of one layout. Its limits are set by the application (decoder_process.h).
#pragma once

namespace velmara::codecs {

// Serves asks on `socket` until the application closes it; the process's exit code.
int run_decoder_helper(int socket = 0);

// For executables other than velmara that decode (test suites, benchmarks): when the command line
// is the decoder mode's, serves as the helper and exits; otherwise returns.
void serve_decoder_if_asked(int argc, char** argv);

}  // namespace velmara::codecs
