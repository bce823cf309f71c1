/*
 * Writes the metadata map as line-based XML and reads that layout back. build_ixml_document wraps
 * the body from build_ixml_body, which sorts entries into four sections by key prefix. read_ixml
 * tracks the current section line by line and stores fields through metadata_insert, so they reach
 * their alias groups. It then derives fields from the description and sets the embedder mark last,
 * because that mark overwrites the coding history, which has to be put back afterwards.
 */
#include "audio/codecs/ixml.h"

#include <fmt/format.h>

#include <vector>

namespace velmara::codecs {
namespace {

constexpr std::string_view kCodingHistory = "BEXT_BWF_CODING_HISTORY";

// Only the value is escaped; the tag goes in as it is and must have passed writable_name. The
// element stays on one line only if the value has no line feed, which metadata_insert ensures for
// what it stores.
void append_element(std::string& out, std::string_view tag, std::string_view value) {
  out += "  <";
  out += tag;
  out += '>';
  out += xml_escape(value);
  out += "</";
  out += tag;
  out += ">\n";
}

// Whether an element name reads back as itself: the reader splits lines at line feeds, tags at
// '<' and '>', and trims the name. A name that does not would be read back as another key (and
// could even end its section), so the document would change on every rewrite; such a key is left
// out of the document instead.
bool writable_name(std::string_view name) {
  return name.find_first_of("<>\n") == std::string_view::npos && trim_unicode_space(name) == name;
}

// Keeps empty pieces and treats the end of the text as a separator, so there is at least one
// piece. The views point into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || separators.find(text[i]) != std::string_view::npos) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

// Expands a description made of key=value pairs that each start with "z": "zTAKE=1zSCENE=2" gives
// USER_TAKE = 1 and USER_SCENE = 2. A lowercase z inside a value splits it as well. The pieces
// point into a copy of the description, so inserting into the map while looping cannot invalidate
// them.
void split_take_description(MetadataMap& map) {
  auto description = metadata_get(map, "BEXT_BWF_DESCRIPTION");
  if (!description || !description->starts_with("zTAKE")) return;
  for (auto piece : split(*description, "z")) {
    if (piece.empty()) continue;
    auto equals = piece.find('=');
    // Without '=' the substr runs to the end of the piece, which makes the whole piece the key,
    // with an empty value.
    std::string_view key = trim_unicode_space(piece.substr(0, equals));
    std::string_view value =
        equals == std::string_view::npos ? std::string_view() : trim_unicode_space(piece.substr(equals + 1));
    metadata_insert(map, fmt::format("USER_{}", key), value);
  }
}

std::string with_embedder(std::string_view history) {
  history = trim_unicode_space(history);
  if (history.empty()) return std::string(kEmbedderName);
  // Keeps repeated reads from growing the history: "PCM" becomes "PCM Quillon" once and then stays
  // as it is.
  if (history.ends_with(kEmbedderName)) return std::string(history);
  return fmt::format("{} {}", history, kEmbedderName);
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Decodes in a single pass and never rescans its output, so "&amp;lt;" gives "&lt;" and not '<'.
// An '&' that starts none of the five entities is copied unchanged.
std::string xml_unescape(std::string_view text) {
  constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    bool decoded = false;
    if (text[i] == '&') {
      for (auto [entity, c] : kEntities) {
        if (text.substr(i, entity.size()) == entity) {
          out += c;
          i += entity.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) out += text[i++];
  }
  return out;
}

std::string build_ixml_body(const MetadataMap& map) {
  std::string bext, aswg, steinberg, user;
  for (const auto& [key, value] : map.entries) {
    // The shortest prefixes below have five characters, so a shorter key belongs to no section.
    if (key.size() < 5) continue;
    std::string_view name = key;
    // Checks the part after the first underscore, which for all four prefixes is the name that
    // gets written. Without an underscore, npos + 1 wraps to 0 and the whole key is checked.
    if (!writable_name(name.substr(name.find('_') + 1))) continue;
    if (name.starts_with("BEXT_")) {
      append_element(bext, name.substr(5), value);
    } else if (name.starts_with("STEINBERG_") && name.size() > 9) {
      steinberg += "  <ATTR>\n    <TYPE>string</TYPE>\n    <NAME>";
      steinberg += name.substr(10);
      steinberg += "</NAME>\n    <VALUE>";
      steinberg += xml_escape(value);
      steinberg += "</VALUE>\n  </ATTR>\n";
    } else if (name.starts_with("USER_")) {
      append_element(user, name.substr(5), value);
    } else if (name.starts_with("ASWG_")) {
      append_element(aswg, name.substr(5), value);
    }
  }
  // A section is written even when it has no entries.
  std::string body = "  <IXML_VERSION>1.61</IXML_VERSION>\n";
  body += "<BEXT>\n" + bext + "</BEXT>\n";
  body += "<ASWG>\n" + aswg + "</ASWG>\n";
  body += "<STEINBERG>\n <ATTR_LIST>\n" + steinberg + "  </ATTR_LIST>\n</STEINBERG>\n";
  body += "<USER>\n" + user + "</USER>\n";
  return body;
}

std::string build_ixml_document(std::string_view codec_name, const MetadataMap& map) {
  return fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<{0}XML>\n{1}</{0}XML>\n", codec_name,
                     build_ixml_body(map));
}

void read_ixml(MetadataMap& map, std::string_view text) {
  enum class Section { None, Bext, User, Aswg, Steinberg };
  Section section = Section::None;
  // Looks the key up directly because it is only the last choice of the embedder group: a lookup
  // by the group's word would return USER_EMBEDDER first.
  auto held = map.entries.find(std::string(kCodingHistory));
  std::string history = held == map.entries.end() ? std::string() : held->second;
  for (auto raw : split(text, "\n")) {
    std::string_view line = trim_unicode_space(raw);
    if (line.empty() || line.starts_with('#')) continue;
    if (line == "<BEXT>") {
      section = Section::Bext;
    } else if (line == "<USER>") {
      section = Section::User;
    } else if (line == "<ASWG>") {
      section = Section::Aswg;
    } else if (line == "<STEINBERG>") {
      section = Section::Steinberg;
    } else if (line == "</BEXT>" || line == "</USER>" || line == "</ASWG>" || line == "</STEINBERG>") {
      section = Section::None;
    } else if (section == Section::Bext || section == Section::User || section == Section::Aswg) {
      // "<NOTE>x</NOTE>" splits into "", "NOTE", "x", "/NOTE", "", so the name is piece 1 and the
      // value piece 2. Lines with fewer than three pieces hold no element.
      auto pieces = split(line, "<>");
      if (pieces.size() < 3) continue;
      std::string_view prefix = section == Section::Bext   ? "BEXT"
                                : section == Section::User ? "USER"
                                                           : "ASWG";
      std::string key = fmt::format("{}_{}", prefix, trim_unicode_space(pieces[1]));
      // Unescaping comes after the split, so an escaped '<' or '>' in a value cannot be taken for
      // a tag.
      std::string value = xml_unescape(trim_unicode_space(pieces[2]));
      // Kept aside because an EMBEDDER element in the USER section, stored later in the loop,
      // overwrites this key through its alias group.
      if (key == kCodingHistory) history = value;
      metadata_insert(map, key, value);
    }
    // STEINBERG attributes add nothing: those keys come from the alias groups of the other fields.
  }
  // Runs after the loop, when the description is final, whether it came from this document or was
  // already in the map.
  split_take_description(map);
  // The embedder shares its alias group with the coding history; storing it must not replace the
  // history read (or already held), which gets the embedder appended once instead.
  metadata_insert(map, "USER_EMBEDDER", kEmbedderName);
  map.entries[std::string(kCodingHistory)] = with_embedder(history);
}

}  // namespace velmara::codecs
