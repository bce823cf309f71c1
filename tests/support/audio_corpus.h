// The audio corpus's own list (corpus.tsv, written by tests/support/make_audio_corpus): one line
// per file with its groups by search kind, its channels, rate and duration, and a note.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velmara::test_support {

struct CorpusFile {
  std::string name;
  std::map<std::string, std::string> group;  // by kind ("exact", "similar", "subset"); "-" alone
  std::int64_t channels = 0;
  std::int64_t rate = 0;
  std::string duration;
  std::string note;  // e.g. "clip@<offset>" for a clip of its group's source
};

// The lines of corpus.tsv: file, exact, similar, subset, channels, rate, duration, note.
std::vector<CorpusFile> read_corpus_manifest(const std::filesystem::path& file);

}  // namespace velmara::test_support
