// Background upkeep of velmara.sqlite: every 20 s, while no search or transfer runs, free pages
// are given back to the file system in steps of 1024 pages, then the WAL is truncated.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "store/store_context.h"

namespace velmara::store {

// One pass of vacuum steps; returns the pages given back (and logs them when above 0).
boost::asio::awaitable<std::int64_t> saved_data_maintenance_pass(const StoreContext& context);

// Spawns the endless maintenance loop on `executor`; `context` must outlive the program's runtime.
void start_saved_data_maintenance(const boost::asio::any_io_executor& executor, const StoreContext& context);

}  // namespace velmara::store
