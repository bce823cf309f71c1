// Errors as values: every fallible function returns Result<T>, whose error carries the exact
// user-facing text. Exceptions never cross a module boundary (only the per-file guard catches).
#pragma once

#include <fmt/format.h>

#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace velmara {

struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = tl::expected<T, Error>;

// fail("Input file does not exist: {}", path) -> an unexpected value ready to return.
template <class... Args>
tl::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected(Error{fmt::format(format, std::forward<Args>(args)...)});
}

inline tl::unexpected<Error> fail_text(std::string text) {
  return tl::unexpected(Error{std::move(text)});
}

}  // namespace velmara
