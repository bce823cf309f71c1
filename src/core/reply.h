// What a command answers on success: a JSON value, or JSON text it has already written. Large
// replies (search results) are written once as text and reach the page unchanged, never parsed
// back into a value. Only the value form holds a tree; this header keeps nlohmann forward-declared.
#pragma once

#include <memory>
#include <string>

#include "core/json.h"

namespace velmara::core {

class Reply {
 public:
  Reply();  // null
  Reply(Json value);
  // `json_text` must be one complete JSON value; it is sent as written.
  static Reply written(std::string json_text);

  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  ~Reply();

  bool is_text() const { return value_ == nullptr; }
  // The value; only when !is_text().
  const Json& value() const { return *value_; }
  // The text as written; only when is_text().
  const std::string& text() const { return text_; }
  std::string take_text() && { return std::move(text_); }

 private:
  std::unique_ptr<Json> value_;
  std::string text_;
};

}  // namespace velmara::core
