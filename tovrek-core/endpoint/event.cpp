#include "tovrek-core/endpoint/event.hpp"

#include <array>

namespace tovrek::core {

std::string to_string(RequestFailure reason) {
  switch (reason) {
    case RequestFailure::Timeout: return "Timeout";
    case RequestFailure::TransportFailed: return "TransportFailed";
    case RequestFailure::Refused: return "Refused";
  }
  return "?";
}

std::string to_string(TransactionEnd reason) {
  switch (reason) {
    case TransactionEnd::Completed: return "Completed";
    case TransactionEnd::TimedOut: return "TimedOut";
    case TransactionEnd::TransportFailed: return "TransportFailed";
  }
  return "?";
}

std::string to_string(DialogEnd reason) {
  switch (reason) {
    case DialogEnd::LocalBye: return "LocalBye";
    case DialogEnd::RemoteBye: return "RemoteBye";
    case DialogEnd::Refused: return "Refused";
    case DialogEnd::Abandoned: return "Abandoned";
    case DialogEnd::Failed: return "Failed";
    case DialogEnd::Gone: return "Gone";
    case DialogEnd::Closed: return "Closed";
  }
  return "?";
}

namespace {

constexpr std::array<std::string_view, 29> kEventKindNames = {
    "Provisional",      "ReliableProvisional", "Established",      "Failed",
    "ReinviteProgress", "ReinviteAnswered",    "ReinviteFailed",   "ReinviteGlare",
    "CancelSent",       "Cancelled",           "CancelLostRace",   "IncomingInvite",
    "IncomingReinvite", "IncomingCancel",      "IncomingAck",      "IncomingPrack",
    "IncomingBye",      "IncomingInDialog",    "Challenged",       "TokenChallenged",
    "DialogTerminated", "Response",            "RequestFailed",    "IncomingOutOfDialog",
    "TransactionTerminated", "ResolveNeeded",  "FlowFailed",       "Overloaded",
    "TransportWanted",
};

}  // namespace

std::string_view kind_name(const EndpointEvent& event) { return kEventKindNames[event.kind()]; }

}  // namespace tovrek::core
