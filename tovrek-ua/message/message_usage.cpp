#include "tovrek-ua/message/message_usage.hpp"

#include "tovrek-ua/message/records.hpp"

namespace tovrek::ua {

MessageUsage::MessageUsage() : state_(std::make_unique<State>()) {}
MessageUsage::~MessageUsage() = default;
MessageUsage::MessageUsage(MessageUsage&&) noexcept = default;
MessageUsage& MessageUsage::operator=(MessageUsage&&) noexcept = default;

void MessageUsage::rekey(const KeyedHash& sends, const KeyedHash& transactions) {
  state_->sends = decltype(state_->sends)(0, sends);
  state_->transactions = decltype(state_->transactions)(0, transactions);
}

bool MessageUsage::owns(core::TransactionId transaction) const { return state_->transactions.contains(transaction); }
bool MessageUsage::contains(MessageHandle message) const { return state_->sends.contains(message); }
bool MessageUsage::has_requests_in_flight() const { return !state_->sends.empty(); }

const Table<MessageHandle, MessageSend>& MessageUsage::sends() const { return state_->sends; }
const Table<core::TransactionId, MessageHandle>& MessageUsage::transactions() const { return state_->transactions; }
Table<core::TransactionId, MessageHandle>& MessageUsage::transactions() { return state_->transactions; }

static_assert(ResendingUsage<MessageUsage>);

}  // namespace tovrek::ua
