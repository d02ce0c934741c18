#include "tovrek-ua/registration/registration_usage.hpp"

#include "tovrek-ua/registration/records.hpp"
#include "tovrek-ua/registration/register_request.hpp"

namespace tovrek::ua {

RegistrationUsage::RegistrationUsage() : state_(std::make_unique<State>()) {}
RegistrationUsage::~RegistrationUsage() = default;
RegistrationUsage::RegistrationUsage(RegistrationUsage&&) noexcept = default;
RegistrationUsage& RegistrationUsage::operator=(RegistrationUsage&&) noexcept = default;

void RegistrationUsage::rekey(const KeyedHash& records) {
  state_->records = decltype(state_->records)(0, records);
}

bool RegistrationUsage::contains(AccountId id) const { return state_->records.contains(id); }

uint8_t RegistrationUsage::state(AccountId id) const {
  auto found = state_->records.find(id);
  return found == state_->records.end() ? 255 : found->second.state;
}

const RegistrarInfo* RegistrationUsage::registrar_info(AccountId id) const {
  auto found = state_->records.find(id);
  if (found == state_->records.end() || !found->second.registrar_info) return nullptr;
  return &*found->second.registrar_info;
}

std::optional<Instant> RegistrationUsage::next_at(AccountId id) const {
  auto found = state_->records.find(id);
  if (found == state_->records.end()) return std::nullopt;
  return found->second.next_at;
}

std::optional<core::TransactionId> RegistrationUsage::in_flight(AccountId id) const {
  auto found = state_->records.find(id);
  if (found == state_->records.end()) return std::nullopt;
  return found->second.in_flight;
}

bool RegistrationUsage::keeps_alive(AccountId id) const {
  auto found = state_->records.find(id);
  if (found == state_->records.end()) return false;
  const RegistrationRecord& r = found->second;
  if (r.removing) return false;
  switch (static_cast<RegistrationState>(r.state)) {
    case RegistrationState::Registering:
    case RegistrationState::Registered:
    case RegistrationState::Refreshing:
    case RegistrationState::Retrying:
    case RegistrationState::Restored: return true;
    default: return false;
  }
}

const RegistrarInfo* RegistrationUsage::is_account_server(const Table<AccountId, AccountConfig>& accounts,
                                                          AccountId id, std::optional<RequestDestination> destination,
                                                          Instant now) const {
  auto account = accounts.find(id);
  if (account == accounts.end()) return nullptr;
  if (destination && (destination->transport != account->second.transport ||
                      !account->second.destination || destination->address != *account->second.destination))
    return nullptr;
  auto reg = state_->records.find(id);
  if (reg == state_->records.end()) return nullptr;
  const RegistrationRecord& r = reg->second;
  if (!r.registrar_info || !r.expires_at || !(now < *r.expires_at)) return nullptr;
  return &*r.registrar_info;
}

std::string RegistrationUsage::contact_value(const AccountConfig& account, const RegistrarInfo* info,
                                             bool prefer_temporary) {
  auto bracketed = [](const core::Uri& gruu) { return "<" + std::string(gruu.text()) + ">"; };
  if (info) {
    if (prefer_temporary) {
      if (info->temporary_gruu) return bracketed(*info->temporary_gruu);
    } else {
      if (info->public_gruu) return bracketed(*info->public_gruu);
      if (info->temporary_gruu) return bracketed(*info->temporary_gruu);
    }
  }
  return ua::contact_value(account, nullptr, false);
}

const Table<AccountId, RegistrationRecord>& RegistrationUsage::table() const { return state_->records; }
Table<AccountId, RegistrationRecord>& RegistrationUsage::table() { return state_->records; }

}  // namespace tovrek::ua
