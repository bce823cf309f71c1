// A command's reply as a value, for tests that read what a command answered: text replies are
// parsed, values passed on, errors kept.
#pragma once

#include <nlohmann/json.hpp>

#include "core/reply.h"
#include "core/result.h"

namespace velmara::test_support {

inline Result<Json> reply_value(Result<core::Reply> reply) {
  if (!reply) return tl::unexpected(std::move(reply.error()));
  if (reply->is_text()) return Json::parse(reply->text());
  return reply->value();
}

}  // namespace velmara::test_support
