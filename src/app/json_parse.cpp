// The JSON parsers (nlohmann's SAX interface driving a DOM builder of our own) and the naming
// of values in the readers' type errors.
#include "app/json_parse.h"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmara::app {
namespace {

// The n-th repeat of key k is stored as marker, n, marker, k; JSON text cannot put NUL in a key
// unescaped and the page never sends "\u0000".
constexpr std::string_view kRepeatMarker{"\0duplicate\0", 11};

enum class Repeats { KeepLast, Mark };

// Builds the DOM like nlohmann's own SAX DOM parser, within the depth limit, and with the keys of
// each open object indexed so that a key costs one hash lookup (nlohmann's ordered object finds a
// key by scanning). Only the chain of open containers is referenced: each is the last element of
// its parent, so adding to the innermost one never moves them.
class DomBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit DomBuilder(Repeats repeats) : repeats_(repeats) {}

  bool null() { return add(nullptr); }
  bool boolean(bool value) { return add(value); }
  bool number_integer(number_integer_t value) { return add(value); }
  bool number_unsigned(number_unsigned_t value) { return add(value); }
  bool number_float(number_float_t value, const string_t&) { return add(value); }
  bool string(string_t& value) { return add(std::move(value)); }
  bool binary(binary_t& value) { return add(Json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(string_t& key) {
    key_ = std::move(key);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    if (error_.empty()) error_ = error.what();
    return false;
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  struct Open {
    Json* value;
    std::unordered_map<std::string, std::size_t> slots;    // key -> position in the object
    std::unordered_map<std::string, std::size_t> repeats;  // key -> repeats so far
  };
  using Entries = Json::object_t::Container;

  bool open(Json value) {
    if (open_.size() >= kJsonDepthLimit) {
      error_ = fmt::format("JSON nested deeper than {} levels", kJsonDepthLimit);
      return false;
    }
    Json* added = place(std::move(value));
    open_.push_back(Open{added, {}, {}});
    return true;
  }

  bool add(Json value) {
    place(std::move(value));
    return true;
  }

  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& parent = open_.back();
    if (parent.value->is_array()) {
      parent.value->push_back(std::move(value));
      return &parent.value->back();
    }
    auto& entries = static_cast<Entries&>(parent.value->get_ref<Json::object_t&>());
    auto existing = parent.slots.find(key_);
    if (existing != parent.slots.end()) {
      if (repeats_ == Repeats::KeepLast) {
        entries[existing->second].second = std::move(value);
        return &entries[existing->second].second;
      }
      // A marked key can itself be taken by an odd key of the text: count on until one is free.
      std::size_t& count = parent.repeats[key_];
      std::string marked;
      do {
        marked = fmt::format("{}{}{}{}", kRepeatMarker, ++count, kRepeatMarker, key_);
      } while (parent.slots.contains(marked));
      key_ = std::move(marked);
    }
    parent.slots.emplace(key_, entries.size());
    entries.emplace_back(std::move(key_), std::move(value));
    return &entries.back().second;
  }

  Repeats repeats_;
  Json root_;
  std::vector<Open> open_;
  std::string key_;
  std::string error_;
};

Result<Json> parse_with(std::string_view text, Repeats repeats) {
  DomBuilder builder(repeats);
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (!parsed) return fail_text(builder.error().empty() ? "invalid JSON" : builder.error());
  return std::move(builder.root());
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  return parse_with(text, Repeats::KeepLast);
}

Result<Json> parse_json_keeping_duplicates(std::string_view text) {
  return parse_with(text, Repeats::Mark);
}

std::optional<std::string_view> repeated_key_name(std::string_view key) {
  if (!key.starts_with(kRepeatMarker)) return std::nullopt;
  key.remove_prefix(kRepeatMarker.size());
  while (!key.empty() && key.front() >= '0' && key.front() <= '9') key.remove_prefix(1);
  if (key.starts_with(kRepeatMarker)) key.remove_prefix(kRepeatMarker.size());
  return key;
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      return fmt::format("string {}", value.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace velmara::app
