// How the layer's files turn a SQLite result code into an error value.
#pragma once

#include "core/result.h"
#include "sqlite/connection.h"

namespace velmara::sqlite {

// The reason of the last failure on `db` (or of `code` alone without a connection).
Error failure_of(sqlite3* db, int code, ErrorWording wording);

}  // namespace velmara::sqlite
