// The duplicate-keeping JSON parser (nlohmann's SAX interface driving a DOM builder of our own)
// and the naming of values in the readers' type errors.
#include "app/json_parse.h"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmara::app {
namespace {

// A repeated key is stored under this prefix; JSON text cannot put NUL in a key unescaped and
// the page never sends "\u0000".
constexpr std::string_view kRepeatMarker{"\0duplicate\0", 11};

bool has_key(const Json& object, std::string_view key) {
  for (const auto& entry : object.items()) {
    if (entry.key() == key) return true;
  }
  return false;
}

// Builds the DOM like nlohmann's own SAX DOM parser, except that a repeated key is kept under
// the marker. Only the chain of open containers is referenced: each is the last element of its
// parent, so adding to the innermost one never moves them.
class DuplicateKeepingBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  bool null() { return add(nullptr) != nullptr; }
  bool boolean(bool value) { return add(value) != nullptr; }
  bool number_integer(number_integer_t value) { return add(value) != nullptr; }
  bool number_unsigned(number_unsigned_t value) { return add(value) != nullptr; }
  bool number_float(number_float_t value, const string_t&) { return add(value) != nullptr; }
  bool string(string_t& value) { return add(std::move(value)) != nullptr; }
  bool binary(binary_t& value) { return add(Json::binary(std::move(value))) != nullptr; }
  bool start_object(std::size_t) {
    open_.push_back(add(Json::object()));
    return true;
  }
  bool key(string_t& key) {
    // A second repeat of one key must not land on the first repeat's slot.
    key_ = key;
    while (has_key(*open_.back(), key_)) key_ = std::string(kRepeatMarker) + key_;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(add(Json::array()));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = error.what();
    return false;
  }

  Json& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  Json* add(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  Json root_;
  std::vector<Json*> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

Result<Json> parse_json_keeping_duplicates(std::string_view text) {
  DuplicateKeepingBuilder builder;
  const bool parsed = Json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (!parsed) return fail_text(builder.error().empty() ? "invalid JSON" : builder.error());
  return std::move(builder.root());
}

std::optional<std::string_view> repeated_key_name(std::string_view key) {
  if (!key.starts_with(kRepeatMarker)) return std::nullopt;
  while (key.starts_with(kRepeatMarker)) key.remove_prefix(kRepeatMarker.size());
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
