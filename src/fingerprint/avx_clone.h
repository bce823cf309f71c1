// WITH_AVX_CLONE: a function built for AVX too, the build chosen at load time. Only for loops
// whose every lane does the IEEE operations of the plain build, so the bits do not depend on the
// width taken. WITH_POPCNT_CLONE: the same for the CPU's bit count, where the plain build counts
// bits in software. Not under ThreadSanitizer: the loader runs the choice (an ifunc resolver) before
// the race detector is set up, and the instrumented resolver crashes.
#pragma once

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMARA_THREAD_SANITIZER
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(VELMARA_THREAD_SANITIZER)
#define WITH_AVX_CLONE
#define WITH_POPCNT_CLONE
#else
#define WITH_AVX_CLONE __attribute__((target_clones("avx", "default")))
#define WITH_POPCNT_CLONE __attribute__((target_clones("popcnt", "default")))
#endif
