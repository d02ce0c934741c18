#include "tovrek-core/endpoint/dialog_handle.hpp"

#include <fmt/format.h>

namespace tovrek::core {

std::string to_string(const DialogHandle& dialog) {
  return fmt::format("dialog#{}.{}", dialog.index, dialog.generation);
}

std::string to_string(const ProvisionalId& id) { return fmt::format("{} rseq {}", to_string(id.dialog), id.rseq); }

}  // namespace tovrek::core
