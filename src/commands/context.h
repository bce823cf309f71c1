// What a command body reaches besides its arguments: the events to every page, the shared
// application state, the runtime and the blocking pool. Built once at start-up; lives as long
// as the router.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

#include "audio/content/search_memory.h"
#include "commands/app_state.h"
#include "core/event_sink.h"
#include "core/json.h"
#include "search/folder_details.h"
#include "sources/columns.h"
#include "store/store_context.h"

namespace velmara::commands {

struct CommandContext {
  core::EventSink* events = nullptr;
  std::shared_ptr<SharedAppState> state;
  boost::asio::any_io_executor runtime;
  // File copies, zipping, waits on outside programs: work that must not hold a runtime thread.
  boost::asio::any_io_executor blocking;
  // One thread for the searches, which run one at a time: the records each search reads are
  // allocated from that thread's heap, where the previous search's freed memory lies. Without
  // it, searches run on the blocking pool.
  boost::asio::any_io_executor search_thread;
  // The saved-audio-data store and what its operations use; null until start-up wires it.
  store::StoreContext* store = nullptr;
  // What the last audio search learned of its files, for the next search to reuse where it stands.
  std::shared_ptr<content::SearchMemory> search_memory = std::make_shared<content::SearchMemory>();
  // The saved details of the last folder search's files, for the next folder search.
  std::shared_ptr<search::FolderDetailsMemory> folder_memory =
      std::make_shared<search::FolderDetailsMemory>();
  // How long a source's record count (open_db) and a metadata search may run; tests shorten them.
  std::chrono::milliseconds count_time_limit = sources::kCountTimeLimit;
  std::chrono::milliseconds metadata_time_limit = sources::kMetadataSearchTimeLimit;

  void emit(std::string_view event, const Json& payload) const {
    if (events != nullptr) events->emit(event, payload);
  }
};

}  // namespace velmara::commands
