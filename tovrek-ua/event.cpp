/*
 * Names an event by its variant index, which picks an entry from a constant table; none of the
 * event's own fields are read.
 */
#include "tovrek-ua/event.hpp"

#include <array>

namespace tovrek::ua {

std::string_view kind_name(const Event& event) {
  // Must follow the order of Event::Value: IncomingCall is alternative 8 there and entry 8 here. A
  // name too few would still compile and leave the last entry empty.
  static constexpr std::array<std::string_view, 51> kNames = {
      "Registering",       "Registered",         "Refreshing",        "RegistrationFailed",
      "Unregistered",      "Unverified",         "CallAnnounced",     "AnnouncedCallMissing",
      "IncomingCall",      "CertificateWanted",  "ChallengeDeclined", "TokenRequired",
      "CallerVerified",    "CallProgress",       "CallForked",        "CallConfirmed",
      "SessionChanged",    "Reoffer",            "SessionChangeFailed", "TransferRequested",
      "TransferProgress",  "TransferDone",       "ReferralRequested", "ReferralLapsed",
      "Subscribing",       "Subscribed",         "SubscriptionForked", "Notified",
      "SubscriptionEnded", "MessageReceived",    "MessageSent",       "ServerProbed",
      "MessagesWaiting",   "ConferenceChanged",  "PresenceChanged",   "Publication",
      "CallReplaced",      "CallEnded",          "DtmfSent",          "DtmfReceived",
      "Lifecycle",         "LookupWanted",       "Located",           "LocateFailed",
      "CallAddressWanted", "RecoveryGaveUp",     "TransportWanted",   "ResolveNeeded",
      "FlowFailed",        "Overloaded",         "Unclaimed",
  };
  // The lookup does no range check, so the table needs an entry for each index, 50 being the last.
  return kNames[event.kind()];
}

}  // namespace tovrek::ua
