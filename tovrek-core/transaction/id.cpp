#include "tovrek-core/transaction/id.hpp"

#include <fmt/format.h>

namespace tovrek::core {

std::string to_string(TransactionKind kind) {
  switch (kind) {
    case TransactionKind::InviteClient: return "INVITE client";
    case TransactionKind::NonInviteClient: return "non-INVITE client";
    case TransactionKind::InviteServer: return "INVITE server";
    case TransactionKind::NonInviteServer: return "non-INVITE server";
  }
  return "unknown transaction";
}

std::string to_string(const TransactionId& id) {
  return fmt::format("{}#{}.{}", to_string(id.kind), id.index, id.generation);
}

}  // namespace tovrek::core
