// Errors as values: every fallible function returns Result<T>, whose error carries the exact
// user-facing text, a kind and, where a caller acts on one fact of it, a cause. Control flow reads
// the kind and the cause; the text is only ever shown or logged. Exceptions never cross a module
// boundary (only the per-file guard catches).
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

// The one fact of a failure that a caller acts on, set by the layer that met it, so that nobody
// reads it back out of the text. Words put around an error keep its cause (fail_over).
enum class ErrorCause {
  none,
  database_locked,    // the database is busy or locked by another connection: nothing was read
  database_unopened,  // the database file could not be opened
  not_a_database,     // the file holds no database
  short_read,         // a file ended before the bytes its reader needed
  peer_unreachable,   // the other program answered that it cannot be reached yet
  permission_denied,  // the system or the database refused access (EACCES, EPERM, SQLite's PERM or AUTH)
  database_readonly,  // the database cannot be written (SQLite's READONLY)
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::internal;
  ErrorCause cause = ErrorCause::none;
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

// fail_over(inner, "couldn't open {}: {}", path): words around an error, its text in the last {};
// of the kind internal, with the cause of the error they are about.
template <class... Args>
tl::unexpected<Error> fail_over(const Error& inner, fmt::format_string<Args..., const std::string&> format,
                                Args&&... args) {
  return tl::unexpected(Error{fmt::format(format, std::forward<Args>(args)..., inner.message),
                              ErrorKind::internal, inner.cause});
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
