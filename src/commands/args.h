// Reading one command's argument keys. Owns the router's argument texts: a missing required key,
// a bytes payload, a value of the wrong type. Optional keys read null as absent; keys not asked
// for are ignored. Include only from command-group sources: it brings in nlohmann's full header.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_scalars.h"
#include "core/json.h"
#include "core/result.h"

// In a body returning Result<Json>: `VELMARA_TRY_READ(url, args.required<std::string>("url"));`
// declares `url` or returns the error; `VELMARA_TRY(expr)` returns the error of a Result<void>.
#define VELMARA_TRY_READ(var, expr)                           \
  auto var##_read = (expr);                                   \
  if (!var##_read) return tl::unexpected(var##_read.error()); \
  auto& var = *var##_read
#define VELMARA_TRY(expr)                                                       \
  do {                                                                          \
    auto velmara_try_result = (expr);                                           \
    if (!velmara_try_result) return tl::unexpected(velmara_try_result.error()); \
  } while (false)

namespace velmara::commands {

template <class T>
struct ValueReader;

// Converts one JSON value; the error is the reader's message (no command context yet).
template <class T>
Result<T> read_value(const Json& value) {
  return ValueReader<T>::read(value);
}

template <>
struct ValueReader<bool> {
  static Result<bool> read(const Json& value) { return app::read_json_bool(value); }
};
template <>
struct ValueReader<double> {
  static Result<double> read(const Json& value) { return app::read_json_f64(value); }
};
template <>
struct ValueReader<std::uint64_t> {
  static Result<std::uint64_t> read(const Json& value) { return app::read_json_u64(value); }
};
template <>
struct ValueReader<std::string> {
  static Result<std::string> read(const Json& value) { return app::read_json_string(value); }
};
template <>
struct ValueReader<Json> {
  static Result<Json> read(const Json& value) { return value; }
};
template <class T>
struct ValueReader<std::vector<T>> {
  static Result<std::vector<T>> read(const Json& value) {
    if (!value.is_array()) return app::invalid_json_type(value, "a sequence");
    std::vector<T> out;
    out.reserve(value.size());
    for (const Json& item : value) {
      auto converted = read_value<T>(item);
      if (!converted) return tl::unexpected(converted.error());
      out.push_back(std::move(*converted));
    }
    return out;
  }
};
// Named records provide `static Result<T> from_json_value(const Json&)`.
template <class T>
struct ValueReader {
  static Result<T> read(const Json& value) { return T::from_json_value(value); }
};

// The argument payload of one invocation: a JSON value, or raw bytes (no command here takes
// bytes, so every key read from a bytes payload fails).
class Args {
 public:
  Args(std::string command, Json payload) : command_(std::move(command)), payload_(std::move(payload)) {}
  static Args bytes_payload(std::string command) {
    Args args(std::move(command), Json());
    args.bytes_ = true;
    return args;
  }

  const std::string& command() const { return command_; }
  const Json& payload() const { return payload_; }

  template <class T>
  Result<T> required(std::string_view key) const {
    if (bytes_) return bytes_error(key);
    if (!payload_.is_object() || !payload_.contains(std::string(key)))
      return fail("command {} missing required key {}", command_, key);
    return convert<T>(key, payload_.at(std::string(key)));
  }

  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    if (bytes_) return bytes_error(key);
    if (!payload_.is_object()) return std::optional<T>();
    auto found = payload_.find(std::string(key));
    if (found == payload_.end() || found->is_null()) return std::optional<T>();
    auto value = convert<T>(key, *found);
    if (!value) return tl::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }

 private:
  tl::unexpected<Error> bytes_error(std::string_view key) const {
    return fail("command {} expected a value for key {} but the IPC call used a bytes payload", command_,
                key);
  }
  template <class T>
  Result<T> convert(std::string_view key, const Json& value) const {
    auto converted = read_value<T>(value);
    if (!converted)
      return fail("invalid args `{}` for command `{}`: {}", key, command_, converted.error().message);
    return converted;
  }

  std::string command_;
  Json payload_;
  bool bytes_ = false;
};

}  // namespace velmara::commands
