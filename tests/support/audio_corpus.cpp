/*
 * Turns the tab-separated corpus list into one CorpusFile per line, taking the fields by position.
 */
#include "support/audio_corpus.h"

#include <fstream>
#include <sstream>

namespace velmara::test_support {

std::vector<CorpusFile> read_corpus_manifest(const std::filesystem::path& file) {
  std::vector<CorpusFile> files;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    // getline yields no field after a trailing tab, so an empty note leaves seven fields; padding
    // to eight keeps the indexing below in range.
    fields.resize(8);
    files.push_back({fields[0],
                     {{"exact", fields[1]}, {"similar", fields[2]}, {"subset", fields[3]}},
                     std::stoll(fields[4]),
                     std::stoll(fields[5]),
                     fields[6],
                     fields[7]});
  }
  return files;
}

}  // namespace velmara::test_support
