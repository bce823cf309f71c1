// Forgetting Soundminer's cached pictures (waveform overviews, x-ray and spectral views) of files
// the run rewrote, so Soundminer draws them anew. Only existing cache files are opened (never
// created, no setting changed); every failure is only logged.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmara::process {

inline constexpr std::size_t kCacheHashesPerStatement = 500;

// The Caches folder beside Soundminer's Databases folder, when both exist.
void forget_soundminer_cache_pictures(const std::vector<std::string>& paths);

// The same for a given Caches folder.
void forget_cache_pictures_in(const std::filesystem::path& caches, const std::vector<std::string>& paths);

}  // namespace velmara::process
