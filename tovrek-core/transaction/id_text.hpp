#pragma once
// Text forms of transaction names: a typed slot id prints as its machine's
// label and slot ("INVITE client#3.1"); TransactionId adds the machine's
// variant name around it ("InviteClient(INVITE client#3.1)").
#include "tovrek-base/text_form.hpp"
#include "tovrek-core/transaction/id.hpp"

namespace tovrek::core {

void write_text_form(TextForm& f, const TransactionId& id);
template <TransactionKind K>
void write_text_form(TextForm& f, const TypedTransaction<K>& h) {
  f.raw(to_string(h));
}

}  // namespace tovrek::core
