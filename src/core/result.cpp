/*
 * Maps each error kind to fixed lower-case words; the return after the switch covers values
 * outside the enum as internal.
 */
#include "core/result.h"

namespace velmara {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::internal:
      return "internal";
    case ErrorKind::aborted:
      return "aborted";
    case ErrorKind::refused:
      return "refused";
    case ErrorKind::not_found:
      return "not found";
    case ErrorKind::unreadable:
      return "unreadable";
  }
  return "internal";
}

}  // namespace velmara
