#pragma once
// Names of transactions as the endpoint hands them out: the machine kind, the
// slot index in that kind's table and the generation the slot had when the
// transaction was created. A handle whose transaction has ended never names
// another one: the slot's generation moves on at release.
#include <compare>
#include <cstdint>
#include <string>

namespace tovrek::core {

enum class TransactionKind : uint32_t { InviteClient = 0, NonInviteClient = 1, InviteServer = 2, NonInviteServer = 3 };

// "INVITE client", "non-INVITE client", "INVITE server", "non-INVITE server".
std::string to_string(TransactionKind kind);

// A slot index and its generation, without the kind.
struct SlotHandle {
  uint32_t index = 0;
  uint32_t generation = 0;
  auto operator<=>(const SlotHandle&) const = default;
};

// A handle typed by its table: `TypedTransaction<TransactionKind::InviteClient>`
// can only name an INVITE client transaction.
template <TransactionKind K>
struct TypedTransaction {
  static constexpr TransactionKind kind = K;
  uint32_t index = 0;
  uint32_t generation = 0;
  SlotHandle slot() const { return {index, generation}; }
  auto operator<=>(const TypedTransaction&) const = default;
};

using InviteClientHandle = TypedTransaction<TransactionKind::InviteClient>;
using NonInviteClientHandle = TypedTransaction<TransactionKind::NonInviteClient>;
using InviteServerHandle = TypedTransaction<TransactionKind::InviteServer>;
using NonInviteServerHandle = TypedTransaction<TransactionKind::NonInviteServer>;

// A handle of any kind.
struct TransactionId {
  TransactionKind kind = TransactionKind::InviteClient;
  uint32_t index = 0;
  uint32_t generation = 0;

  TransactionId() = default;
  TransactionId(TransactionKind k, uint32_t i, uint32_t g) : kind(k), index(i), generation(g) {}
  template <TransactionKind K>
  TransactionId(TypedTransaction<K> h) : kind(K), index(h.index), generation(h.generation) {}  // NOLINT

  SlotHandle slot() const { return {index, generation}; }
  bool is_client() const { return kind == TransactionKind::InviteClient || kind == TransactionKind::NonInviteClient; }
  bool is_server() const { return !is_client(); }
  auto operator<=>(const TransactionId&) const = default;
};

// "INVITE client#3.1".
std::string to_string(const TransactionId& id);
template <TransactionKind K>
std::string to_string(const TypedTransaction<K>& h) {
  return to_string(TransactionId(h));
}

}  // namespace tovrek::core
