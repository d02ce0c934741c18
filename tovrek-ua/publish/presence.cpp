// The host's presence publication: one per account, created by its first
// publish and withdrawn by unpublishing.
#include <algorithm>
#include <limits>

#include "tovrek-ua/agent/agent.hpp"

namespace tovrek::ua {

std::optional<PublicationHandle> Agent::presence_publication(AccountId account) const {
  std::optional<PublicationHandle> first;
  for (const auto& [id, p] : tables_.publications)
    if (p.account == account && p.presence && (!first || id < *first)) first = id;
  return first;
}

Result<PublicationHandle, Error> Agent::new_publication(AccountId account, std::optional<core::Uri> target,
                                                        Duration expires, std::string event, bool presence) {
  auto found = tables_.accounts.find(account);
  if (found == tables_.accounts.end()) return make_unexpected(Error(error::NoSuchAccount{}));
  const uint64_t secs = expires.secs() == 0 ? 3600 : std::min<uint64_t>(expires.secs(), UINT32_MAX);
  PublicationRecord record(target ? std::move(*target) : found->second.aor);
  record.account = account;
  record.presence = presence;
  record.event = std::move(event);
  record.expires = Duration::from_secs(secs);
  const PublicationHandle handle = next_publication_handle();
  tables_.publications.insert_or_assign(handle, std::move(record));
  return handle;
}

Result<PublicationHandle, Error> Agent::publish_presence(AccountId account, const Presence& presence, Instant now) {
  if (!tables_.accounts.contains(account)) return make_unexpected(Error(error::NoSuchAccount{}));
  auto written = PidfWriter::write(presence);
  if (!written) {
    PublishError refused{PublishError::Kind::Unwritable, {}, written.error()};
    return make_unexpected(Error(error::Publish{refused}));
  }
  std::optional<PublicationHandle> handle = presence_publication(account);
  if (!handle) {
    auto made = new_publication(account, std::nullopt, Duration::from_secs(3600), "presence", true);
    if (!made) return make_unexpected(made.error());
    handle = *made;
  }
  PublicationRecord& p = tables_.publications.at(*handle);
  p.set_body("application/pidf+xml", Bytes(written->begin(), written->end()));
  send_publish(*handle, now);
  drive(now);
  return *handle;
}

Result<void, Error> Agent::unpublish_presence(PublicationHandle publication, Instant now) {
  auto found = tables_.publications.find(publication);
  if (found == tables_.publications.end()) return make_unexpected(Error(error::NoSuchPublication{}));
  PublicationRecord& p = found->second;
  if (p.etag || p.in_flight) {
    p.change(std::nullopt);
    send_publish(publication, now);
  } else {
    const AccountId account = p.account;
    remove_publication(publication);
    push_event(event::Publication{publication, account, publication_event::Removed{}});
  }
  drive(now);
  return {};
}

}  // namespace tovrek::ua
