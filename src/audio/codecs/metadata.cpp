// The alias table and the map's lookup and storage rules.
//
// The originator reference (BEXT_BWF_ORIGINATOR_REFERENCE) is deliberately not a member of the
// originator group: it is a separate bext field, and storing an originator must never overwrite it.
#include "audio/codecs/metadata.h"

#include <array>

#include "text/lower_case.h"

namespace velmara::codecs {
namespace {

using Keys = std::span<const std::string_view>;

// Each array is one alias group: metadata_insert writes every key in it, and metadata_get returns
// the first one present, so the order is the lookup preference. The coding history is a member
// here, so storing an embedder replaces it; read_ixml restores it afterwards.
constexpr std::string_view kEmbedder[] = {"USER_EMBEDDER", "TAG_Embedder", "BEXT_BWF_CODING_HISTORY"};
constexpr std::string_view kRating[] = {"USER_RATING", "TAG_Rating", "STEINBERG_MediaTrackNumber"};
constexpr std::string_view kReleaseDate[] = {"USER_RELEASEDATE", "ASWG_releaseDate", "TAG_RETAIL_DATE"};
constexpr std::string_view kUserComments[] = {"USER_USERCOMMENTS", "TAG_UserComments"};
constexpr std::string_view kLocation[] = {"USER_LOCATION", "TAG_Location",
                                          "STEINBERG_MediaRecordingLocation"};
constexpr std::string_view kMicPerspective[] = {"USER_MICPERSPECTIVE", "TAG_MicPerspective"};
constexpr std::string_view kMicrophone[] = {"USER_MICROPHONE", "TAG_Microphone", "ASWG_micType",
                                            "STEINBERG_MediaRecordingMethod"};
constexpr std::string_view kRecMedium[] = {"USER_RECMEDIUM", "TAG_RecMedium"};
constexpr std::string_view kShow[] = {"USER_SHOW", "TAG_Show"};
// TAG_Artist belongs here, so the artist of an ID3 tag also becomes USER_DESIGNER.
constexpr std::string_view kDesigner[] = {"USER_DESIGNER", "STEINBERG_AudioSoundEditor", "TAG_Artist",
                                          "TAG_Designer"};
// Library and source share one value: storing either replaces both.
constexpr std::string_view kLibrary[] = {"USER_LIBRARY", "USER_SOURCE", "ASWG_library",
                                         "STEINBERG_MediaLibrary", "TAG_Library"};
// The bext originator comes last, so a lookup uses it only when none of the other names is
// present, yet storing a manufacturer overwrites it.
constexpr std::string_view kManufacturer[] = {"USER_MANUFACTURER",
                                              "TAG_Manufacturer",
                                              "TAG_Originator",
                                              "ASWG_originator",
                                              "STEINBERG_MediaLibraryManufacturerName",
                                              "BEXT_BWF_ORIGINATOR"};
constexpr std::string_view kKeywords[] = {"USER_KEYWORDS", "STEINBERG_MusicalInstrument", "TAG_Keywords"};
// The bext description comes first, so it wins over the comment keys on lookup, and storing any
// comment replaces it.
constexpr std::string_view kDescription[] = {"BEXT_BWF_DESCRIPTION", "USER_DESCRIPTION",
                                             "STEINBERG_MediaComment", "TAG_Comment", "TAG_Description"};
// Membership works one way for TAG_Title: storing a track title writes it, but the word "title" is
// not in kWords, so storing TAG_Title touches that key alone.
constexpr std::string_view kTrackTitle[] = {"USER_TRACKTITLE", "ASWG_songTitle", "STEINBERG_SmfSongName",
                                            "TAG_Title"};
constexpr std::string_view kFxName[] = {"USER_FXNAME", "TAG_FXName"};
constexpr std::string_view kVendorCategory[] = {"USER_VENDORCATEGORY", "TAG_VendorCategory"};
constexpr std::string_view kUserCategory[] = {"USER_USERCATEGORY", "ASWG_userCategory", "TAG_UserCategory"};
constexpr std::string_view kCategoryFull[] = {"USER_CATEGORYFULL", "TAG_CategoryFull"};
constexpr std::string_view kSubCategory[] = {"USER_SUBCATEGORY", "ASWG_subCategory",
                                             "STEINBERG_MusicalCategory", "TAG_SubCategory"};
// TAG_Genre is likewise written with the category, while "genre" itself selects no group.
constexpr std::string_view kCategory[] = {"USER_CATEGORY", "ASWG_category", "STEINBERG_MediaCategoryPost",
                                          "TAG_Genre", "TAG_Category"};
constexpr std::string_view kCatId[] = {"USER_CATID", "ASWG_catId", "TAG_CatID"};

// `word` is compared for equality with the result of normalised_word, so it must be lowercase and
// free of spaces, '_', '-' and '.', or it can never match.
struct WordGroup {
  std::string_view word;
  Keys keys;
};

// Several words may select the same group. A group member does not necessarily select its own
// group: BEXT_BWF_DESCRIPTION normalises to "bwfdescription", which is not listed, so storing
// under that key changes no other.
constexpr WordGroup kWords[] = {
    {"embedder", kEmbedder},
    {"rating", kRating},
    {"releasedate", kReleaseDate},
    {"data", kUserComments},
    {"note", kUserComments},
    {"userdata", kUserComments},
    {"usercomments", kUserComments},
    {"location", kLocation},
    {"micperspective", kMicPerspective},
    {"mcperspective", kMicPerspective},
    {"mic", kMicrophone},
    {"mictype", kMicrophone},
    {"microphone", kMicrophone},
    {"rec", kRecMedium},
    {"recorder", kRecMedium},
    {"recmedium", kRecMedium},
    {"show", kShow},
    {"artist", kDesigner},
    {"designer", kDesigner},
    {"library", kLibrary},
    {"source", kLibrary},
    {"manufacturer", kManufacturer},
    {"originator", kManufacturer},
    {"keywords", kKeywords},
    {"comment", kDescription},
    {"description", kDescription},
    {"songtitle", kTrackTitle},
    {"tracktitle", kTrackTitle},
    {"fxname", kFxName},
    {"vendorcategory", kVendorCategory},
    {"usercategory", kUserCategory},
    {"categoryfull", kCategoryFull},
    {"subcategory", kSubCategory},
    {"category", kCategory},
    {"catid", kCatId},
};

// Matched case-sensitively, before lowercasing: "user_rating" keeps its prefix, becomes
// "userrating" and selects nothing. None of these is the start of another, so their order does not
// matter.
constexpr std::string_view kPrefixes[] = {"USER_",   "ASWG_", "BEXT_", "STEINBERG_",
                                          "VORBIS_", "WV_",   "TAG_",  "UCS_"};

// Reduces a key to the form used in kWords: "USER_Track Title" loses its prefix, is lowercased and
// loses the space, giving "tracktitle". At most one prefix is removed.
std::string normalised_word(std::string_view key) {
  for (auto prefix : kPrefixes) {
    if (key.starts_with(prefix)) {
      key.remove_prefix(prefix.size());
      break;
    }
  }
  // A key that is not valid UTF-8 is repaired but not lowercased, so its capitals remain and keep
  // it from matching a word.
  std::string lowered = is_valid_utf8(key) ? text::lower_simple_unicode(key) : utf8_lossy(key);
  std::string word;
  word.reserve(lowered.size());
  for (char c : lowered)
    if (c != ' ' && c != '_' && c != '-' && c != '.') word.push_back(c);
  return word;
}

}  // namespace

// The span refers to the constant arrays above, so it stays valid for the whole run of the
// program.
std::span<const std::string_view> canonical_aliases(std::string_view key) {
  std::string word = normalised_word(key);
  for (const auto& entry : kWords)
    if (entry.word == word) return entry.keys;
  return {};
}

std::optional<std::string> metadata_get(const MetadataMap& map, std::string_view key) {
  if (map.entries.empty()) return std::nullopt;
  for (auto alias : canonical_aliases(key)) {
    auto found = map.entries.find(std::string(alias));
    if (found != map.entries.end()) return found->second;
  }
  // Reached when the key has no group or no group member is present; the key is then looked up
  // exactly as spelled.
  auto found = map.entries.find(std::string(key));
  if (found != map.entries.end()) return found->second;
  return std::nullopt;
}

void metadata_insert(MetadataMap& map, std::string_view key, std::string_view value) {
  std::string stored;
  stored.reserve(value.size());
  // Trims first, then removes line breaks without putting a space in their place: "a\r\nb" is
  // stored as "ab". This also keeps the value on one line for the iXML writer.
  for (char c : trim_unicode_space(value))
    if (c != '\n' && c != '\r') stored.push_back(c);
  auto group = canonical_aliases(key);
  if (group.empty()) {
    // Without a group the key is kept as spelled, including its case.
    map.entries[std::string(key)] = std::move(stored);
    return;
  }
  // The key passed in is not itself stored unless it is a member: "TAG_Note" ends up under
  // USER_USERCOMMENTS and TAG_UserComments. An empty value overwrites the whole group too.
  for (auto alias : group) map.entries[std::string(alias)] = stored;
}

}  // namespace velmara::codecs
