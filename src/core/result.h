// Errors as values: every fallible function returns Result<T>, whose error carries the exact
// user-facing text and a kind. Control flow reads the kind; the text is only ever shown or logged.
// Exceptions never cross a module boundary (only the per-file guard catches).
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace velmara {

enum class ErrorKind {
  internal,    // anything not listed below: a failed library call, a broken invariant
  aborted,     // the user or a newer request cancelled the work
  refused,     // the request was understood and declined (bad arguments, busy, not allowed)
  not_found,   // the file, record or source named does not exist
  unreadable,  // it exists but cannot be read: permission, I/O error, offline volume, time-out
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::internal;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = tl::expected<T, Error>;

// fail("Input file does not exist: {}", path) -> an unexpected value ready to return.
template <class... Args>
tl::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected(Error{fmt::format(format, std::forward<Args>(args)...)});
}

// fail_as(ErrorKind::not_found, "File does not exist: {}", path)
template <class... Args>
tl::unexpected<Error> fail_as(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected(Error{fmt::format(format, std::forward<Args>(args)...), kind});
}

inline tl::unexpected<Error> fail_text(std::string text, ErrorKind kind = ErrorKind::internal) {
  return tl::unexpected(Error{std::move(text), kind});
}

// The text every cancelled run ends with; the page does not show it.
inline constexpr std::string_view kAbortedText = "Aborted";

inline tl::unexpected<Error> fail_aborted() {
  return tl::unexpected(Error{std::string(kAbortedText), ErrorKind::aborted});
}

inline bool is_aborted(const Error& error) {
  return error.kind == ErrorKind::aborted;
}

}  // namespace velmara
