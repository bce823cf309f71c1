// The store's log targets on the program's shared log.
#include "store/store_log.h"

#include "logging/log.h"

namespace velmara::store {

spdlog::logger& store_log() {
  return logging::logger("velmara_lib::velmara_db");
}

spdlog::logger& commands_log() {
  return logging::logger("velmara_lib::commands");
}

}  // namespace velmara::store
