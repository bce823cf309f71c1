// soundminer_add_to_ram: Send to Soundminer. The link lock is awaited on the runtime, so a send
// that waits for another holds no thread; the job then holds one blocking-pool thread for as long
// as it talks to Soundminer (minutes at worst), and since the lock admits one job at a time,
// Soundminer never holds more than one of the pool's threads.
#include "runtime/blocking_pool.h"
#include "commands/args.h"
#include "commands/command_table.h"
#include "peers/send_to_ram.h"
#include "platform/disk_spellings.h"

namespace velmara::commands {
namespace {

namespace asio = boost::asio;

asio::awaitable<Result<Json>> soundminer_add_to_ram(const Args& args, CommandContext& context) {
  auto paths = args.required<std::vector<std::string>>("paths");
  if (!paths) co_return tl::unexpected(paths.error());
  auto clear_first = args.required<bool>("clearFirst");
  if (!clear_first) co_return tl::unexpected(clear_first.error());
  auto held = co_await peers::soundminer_link_lock.lock();
  auto send = [&] {
    // Soundminer is handed the files the disk holds, whichever Unicode spelling a record carries.
    platform::DiskSpellings spellings;
    for (std::string& path : *paths) path = platform::disk_path(path, spellings);
    return peers::send_to_soundminer_ram(*paths, *clear_first);
  };
  co_return co_await runtime::on_blocking_pool(context.blocking, send);
}

}  // namespace

void register_soundminer_commands(CommandTable& table) {
  table.add_async("soundminer_add_to_ram", soundminer_add_to_ram);
}

}  // namespace velmara::commands
