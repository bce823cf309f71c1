// Errors of failed system calls: the cause an errno tells, so that callers decide by it and never
// by the words of strerror. Pure mapping; calls nothing.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "core/result.h"

namespace velmara::platform {

// Access refused for EACCES and EPERM; none for every errno that no caller acts on.
inline ErrorCause cause_of_errno(int error) {
  return error == EACCES || error == EPERM ? ErrorCause::permission_denied : ErrorCause::none;
}

// An error about the errno `error`: the text with strerror(error) in its last {}, with its cause.
template <class... Args>
tl::unexpected<Error> fail_errno(int error, fmt::format_string<Args..., const char*> format, Args&&... args) {
  return tl::unexpected(
      Error{fmt::format(format, std::forward<Args>(args)..., static_cast<const char*>(std::strerror(error))),
            ErrorKind::internal, cause_of_errno(error)});
}

}  // namespace velmara::platform
