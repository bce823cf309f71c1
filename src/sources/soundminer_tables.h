// The tables and columns of a Soundminer database that the searches read, checked when a source
// opens: a file of another kind is refused with its name and what it lacks, never read as an
// empty library. Reads only the schema; changes nothing in the file.
#pragma once

#include <string_view>

#include "core/result.h"
#include "sources/source_pool.h"

namespace velmara::sources {

// "{file} is not a Soundminer database: it has no table justinmetadata." (or names the missing
// columns of a table); `file` is the name shown to the user.
Result<void> check_soundminer_tables(const DbPool& pool, std::string_view file);

// The refusal of a file that SQLite cannot read as a database at all.
Error not_an_sqlite_file(std::string_view file);

}  // namespace velmara::sources
