// How the layer's files turn a SQLite result code into an error value.
#pragma once

#include "core/result.h"
#include "sqlite/connection.h"

namespace velmara::sqlite {

// A busy or locked database, with SQLite's message in place of the braces.
inline constexpr std::string_view kLockedText =
    "The database is locked: another program is changing it, so Velmara can't read it now ({}). Try again "
    "when that program has finished.";

// The reason of the last failure on `db` (or of `code` alone without a connection); a busy or
// locked database is kLockedText, of the kind unreadable.
Error failure_of(sqlite3* db, int code, ErrorWording wording);

}  // namespace velmara::sqlite
