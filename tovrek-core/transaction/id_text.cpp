#include "tovrek-core/transaction/id_text.hpp"

namespace tovrek::core {

void write_text_form(TextForm& f, const TransactionId& id) {
  static constexpr std::array<std::string_view, 4> kVariants = {"InviteClient", "NonInviteClient", "InviteServer",
                                                                "NonInviteServer"};
  write_variant_name(f, id.kind, kVariants);
  f.raw("(").raw(to_string(id)).raw(")");
}

}  // namespace tovrek::core
