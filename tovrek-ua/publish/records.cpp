/*
 * Turns changes to a publication into PUBLISH requests, one outstanding at a time, and leaves
 * requests and events in the record's queues. A change made while a request is out replaces any
 * waiting one; once in_flight is cleared, apply_queued feeds it back through change. The etag
 * picks the request: without one a document goes out as Initial, with one as Modify, and a removal
 * needs one.
 */
#include "tovrek-ua/publish/records.hpp"


namespace tovrek::ua {

void PublicationRecord::change(PublicationChange next) {
  if (in_flight) {
    queued = std::move(next);
    return;
  }
  if (next) {
    body = *next;
    const PublishKind kind = etag ? PublishKind::Modify : PublishKind::Initial;
    queue_request(kind, etag, std::move(next));
  } else if (etag) {
    refresh_at.reset();
    queue_request(PublishKind::Remove, etag, std::nullopt);
  }
}

void PublicationRecord::apply_queued() {
  if (!queued) return;
  PublicationChange next = std::move(*queued);
  queued.reset();
  // A removal that waited behind a PUBLISH which left no etag has nothing to send, so the event
  // alone ends it.
  if (!next && !etag) {
    body.reset();
    queue_event(publication_event::Removed{});
    return;
  }
  change(std::move(next));
}

void PublicationRecord::queue_request(PublishKind kind, std::optional<std::string> if_match,
                                      std::optional<Document> doc) {
  PublishRequest request{kind, event, kind == PublishKind::Remove ? Duration::zero() : expires, std::move(if_match),
                         std::move(doc)};
  refresh_at.reset();
  // Copied before the move below empties request.
  in_flight = request;
  requests.push_back(std::move(request));
}

void PublicationRecord::queue_event(PublicationEvent e) {
  if (events.size() >= kMaxEvents) events.pop_front();
  events.push_back(std::move(e));
}

std::string to_string(const PublishError& error) {
  switch (error.kind) {
    case PublishError::Kind::NothingPublished:
      return "nothing is published";
    case PublishError::Kind::Unwritable:
      return to_string(error.presence);
    case PublishError::Kind::Send:
      break;
  }
  return core::to_string(error.send);
}

}  // namespace tovrek::ua
