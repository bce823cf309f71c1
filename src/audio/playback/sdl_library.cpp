// Binding SDL2's functions by name from the one library.
#include "audio/playback/sdl_library.h"

namespace velmara::playback {

namespace {

Result<Sdl> bind_sdl() {
  auto library = platform::SharedLibrary::open("libSDL2-2.0.so.0");
  if (!library) return tl::unexpected(library.error());
  Sdl table;
  VELMARA_SDL_FUNCTIONS(VELMARA_BIND_FUNCTION)
  return table;
}

}  // namespace

const Result<Sdl>& load_sdl() {
  static const Result<Sdl> loaded = bind_sdl();
  return loaded;
}

const Sdl& sdl() {
  return *load_sdl();
}

}  // namespace velmara::playback
