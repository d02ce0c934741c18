#include "tovrek-core/transaction/indexes.hpp"

#include "tovrek-core/uri.hpp"

namespace tovrek::core {

std::optional<TransactionId> ClientIndex::insert(ClientKey key, TransactionId id) {
  auto [it, inserted] = map_.try_emplace(std::move(key), id);
  if (inserted) return std::nullopt;
  TransactionId old = it->second;
  it->second = id;
  return old;
}

std::optional<TransactionId> ClientIndex::find(const ClientKey& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<TransactionId> ServerIndex::insert(TransactionKey key, TransactionId id) {
  auto [it, inserted] = map_.try_emplace(std::move(key), id);
  if (inserted) return std::nullopt;
  TransactionId old = it->second;
  it->second = id;
  return old;
}

std::optional<TransactionId> ServerIndex::find(const TransactionKey& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? std::nullopt : std::optional(it->second);
}

void MergedIndex::record(const RawMessageView& message) {
  auto key = merge_key_of(message);
  if (!key) return;
  map_[std::move(*key)].emplace_back(message.request_uri_text());
}

void MergedIndex::forget(const RawMessageView& message) {
  auto key = merge_key_of(message);
  if (!key) return;
  auto it = map_.find(*key);
  if (it == map_.end()) return;
  auto& list = it->second;
  std::string_view uri = message.request_uri_text();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == uri) {
      list[i] = std::move(list.back());
      list.pop_back();
      break;
    }
  }
  if (list.empty()) map_.erase(it);
}

bool MergedIndex::seen(const RawMessageView& request) const {
  auto to = request.to_header();
  if (!to || to->tag()) return false;
  auto key = merge_key_of(request);
  if (!key) return false;
  auto it = map_.find(*key);
  if (it == map_.end()) return false;
  std::string_view uri = request.request_uri_text();
  std::optional<Uri> parsed;
  bool tried = false;
  for (const auto& listed : it->second) {
    if (listed == uri) return true;
    if (!tried) {
      tried = true;
      if (auto u = Uri::parse(uri)) parsed = std::move(*u);
    }
    if (!parsed) continue;
    auto other = Uri::parse(listed);
    if (other && Uri::equivalent(*parsed, *other)) return true;
  }
  return false;
}

}  // namespace tovrek::core
