// Reply: the value lives behind a pointer so that the header needs only nlohmann's declarations.
#include "core/reply.h"

#include <nlohmann/json.hpp>

namespace velmara::core {

Reply::Reply() : value_(std::make_unique<Json>()) {}

Reply::Reply(Json value) : value_(std::make_unique<Json>(std::move(value))) {}

Reply Reply::written(std::string json_text) {
  Reply reply;
  reply.value_.reset();
  reply.text_ = std::move(json_text);
  return reply;
}

Reply::Reply(Reply&&) noexcept = default;
Reply& Reply::operator=(Reply&&) noexcept = default;
Reply::~Reply() = default;

}  // namespace velmara::core
