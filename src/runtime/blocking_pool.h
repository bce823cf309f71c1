// Handing blocking work from a coroutine on the runtime to the blocking pool: the coroutine waits
// without holding a runtime thread and resumes on its own executor with the work's result.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>

namespace velmara::runtime {

// Runs `work()` on `pool`. `work` is the caller's named local, taken by reference and only its
// address travels through co_spawn: GCC 12 destroys by-value coroutine arguments and lambda
// captures twice when they come from temporaries.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> on_blocking_pool(const boost::asio::any_io_executor& pool,
                                                                     Work& work) {
  using Value = std::invoke_result_t<Work&>;
  co_return co_await boost::asio::co_spawn(
      pool, [&work]() -> boost::asio::awaitable<Value> { co_return work(); }, boost::asio::use_awaitable);
}

}  // namespace velmara::runtime
