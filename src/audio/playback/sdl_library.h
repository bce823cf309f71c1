// SDL2 behind one seam: the library is loaded when the audio output first opens, never at
// start-up (it and what it needs are a large part of a start-up's mapping), and stays loaded.
#pragma once

#include <SDL.h>

#include "core/result.h"
#include "platform/shared_library.h"

namespace velmara::playback {

#define VELMARA_SDL_FUNCTIONS(F) \
  F(SDL_GetDefaultAudioInfo)     \
  F(SDL_free)                    \
  F(SDL_SetHint)                 \
  F(SDL_InitSubSystem)           \
  F(SDL_GetError)                \
  F(SDL_OpenAudioDevice)         \
  F(SDL_GetNumAudioDevices)      \
  F(SDL_GetAudioDeviceName)      \
  F(SDL_QuitSubSystem)           \
  F(SDL_PauseAudioDevice)        \
  F(SDL_CloseAudioDevice)        \
  F(SDL_FreeAudioStream)         \
  F(SDL_NewAudioStream)          \
  F(SDL_AudioStreamAvailable)    \
  F(SDL_AudioStreamGet)          \
  F(SDL_AudioStreamFlush)        \
  F(SDL_AudioStreamPut)          \
  F(SDL_AudioStreamClear)

struct Sdl {
  VELMARA_SDL_FUNCTIONS(VELMARA_DECLARE_FUNCTION)
};

// Loads the library once; every later call gives the same table or the same failure.
const Result<Sdl>& load_sdl();

// The table, once load_sdl has succeeded (an open output has loaded it).
const Sdl& sdl();

}  // namespace velmara::playback
