// How the layer turns a SQLite result code into an error value with its cause, and how callers
// tell a locked database.
#pragma once

#include "core/result.h"
#include "sqlite/connection.h"

namespace velmara::sqlite {

// A busy or locked database: nothing was read, and the source stays as it is.
inline constexpr std::string_view kLockedText =
    "The database is locked by another program (Soundminer?). Try again when it has finished.";

// The reason of the last failure on `db` (or of `code` alone without a connection), with the
// cause its result code tells: a busy or locked database is kLockedText, of the kind unreadable;
// a file SQLite cannot open, one that is not a database, access refused (PERM, AUTH) and a
// database that cannot be written (READONLY) keep SQLite's own text.
Error failure_of(sqlite3* db, int code, ErrorWording wording);

// Whether `error` is a busy or locked database, or wraps one in words that kept its cause.
inline bool is_locked(const Error& error) {
  return error.cause == ErrorCause::database_locked;
}

// The answer to a command that met a busy or locked database, whatever wrapped it on the way.
inline Error locked_error() {
  return Error{std::string(kLockedText), ErrorKind::unreadable, ErrorCause::database_locked};
}

}  // namespace velmara::sqlite
