/*
 * Turns an event that is valid only while its callback runs into a value a host can keep and
 * inspect later. The kind decides which member of the payload is read, and fields belonging to
 * other kinds keep their defaults, so a reader checks the kind before trusting a field. Texts are
 * taken by pointer and length into strings.
 */
#include "testing/stacks/host_event.hpp"

namespace tovrek::testing {

HostEvent host_event(const TovrekEvent& event) {
  HostEvent e;
  e.kind = event.kind;
  e.account = event.account;
  e.call = event.call;
  const TovrekEventPayload& p = event.payload;
  switch (event.kind) {
    case TOVREK_EVENT_KIND_REGISTRATION_CHANGED: e.registration = p.registration; break;
    case TOVREK_EVENT_KIND_LOOKUP_WANTED:
      e.record = p.locate.record;
      e.name.assign(p.locate.name, p.locate.name_len);
      break;
    case TOVREK_EVENT_KIND_LOCATED:
      // With no target list the string stays empty, the same as for an empty list.
      if (p.locate.targets != nullptr) e.targets.assign(p.locate.targets, p.locate.targets_len);
      break;
    case TOVREK_EVENT_KIND_SUBSCRIPTION_CHANGED:
    case TOVREK_EVENT_KIND_NOTIFIED:
      e.named = p.subscription.subscription;
      e.state = p.subscription.state;
      break;
    case TOVREK_EVENT_KIND_CALL_ANNOUNCED:
    case TOVREK_EVENT_KIND_ANNOUNCED_CALL_MISSING: e.named = p.announce.announcement; break;
    case TOVREK_EVENT_KIND_DTMF_SENT:
      e.status_code = p.call.status_code;
      e.digit = p.call.digit;
      break;
    case TOVREK_EVENT_KIND_CALL_PROGRESS:
    // A call's own status goes to call_status, while DTMF and message results use status_code, so
    // a search for one does not match the other.
    case TOVREK_EVENT_KIND_SESSION_CHANGE_FAILED: e.call_status = p.call.status_code; break;
    case TOVREK_EVENT_KIND_CALL_ENDED:
      e.call_status = p.call.status_code;
      e.end_reason = p.call.end_reason;
      break;
    case TOVREK_EVENT_KIND_MESSAGE_SENT:
      e.named = p.message.message;
      e.status_code = p.message.status_code;
      break;
    case TOVREK_EVENT_KIND_PRESENCE_CHANGED:
      e.named = p.presence.subscription;
      e.presence_kind = p.presence.kind;
      // The basic status shares the field that holds a subscription's state for other kinds.
      e.state = p.presence.basic;
      if (p.presence.note != nullptr) e.note.assign(p.presence.note, p.presence.note_len);
      break;
    case TOVREK_EVENT_KIND_CALLER_VERIFICATION:
      e.verification = p.verification;
      if (p.verification.certificate_url != nullptr)
        e.certificate_url.assign(p.verification.certificate_url, p.verification.certificate_url_len);
      if (p.verification.orig != nullptr) e.orig.assign(p.verification.orig, p.verification.orig_len);
      // Cleared only after the strings above are taken. The origid and detail texts are not kept.
      e.verification.certificate_url = e.verification.orig = e.verification.origid = e.verification.detail = nullptr;
      break;
    case TOVREK_EVENT_KIND_INCOMING_CALL: e.call_verification = p.call.verification; break;
    case TOVREK_EVENT_KIND_MEDIA_STATISTICS:
    case TOVREK_EVENT_KIND_MEDIA_STALLED:
    case TOVREK_EVENT_KIND_MEDIA_STARTED:
    case TOVREK_EVENT_KIND_MEDIA_CHANGED:
    case TOVREK_EVENT_KIND_MEDIA_RESUMED:
    case TOVREK_EVENT_KIND_MEDIA_FAILED:
    case TOVREK_EVENT_KIND_RECORDING_STOPPED:
    case TOVREK_EVENT_KIND_DIGIT_RECEIVED:
    case TOVREK_EVENT_KIND_MEDIA_SECURED:
      e.media = p.media;
      if (p.media.reason != nullptr) e.media_reason.assign(p.media.reason, p.media.reason_len);
      // The struct was copied whole, so its pointers would dangle once the callback returns; the
      // reason survives in media_reason, the statistics do not.
      e.media.reason = nullptr;
      e.media.reason_len = 0;
      e.media.statistics = nullptr;
      break;
    // Other kinds keep just their kind, account and call.
    default: break;
  }
  return e;
}

}  // namespace tovrek::testing
