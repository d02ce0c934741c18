#include "tovrek-core/endpoint/event.hpp"

#include <fmt/format.h>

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

using namespace endpoint_event;

constexpr std::array<std::string_view, 29> kNames = {
    "Provisional",      "ReliableProvisional", "Established",      "Failed",
    "ReinviteProgress", "ReinviteAnswered",    "ReinviteFailed",   "ReinviteGlare",
    "CancelSent",       "Cancelled",           "CancelLostRace",   "IncomingInvite",
    "IncomingReinvite", "IncomingCancel",      "IncomingAck",      "IncomingPrack",
    "IncomingBye",      "IncomingInDialog",    "Challenged",       "TokenChallenged",
    "DialogTerminated", "Response",            "RequestFailed",    "IncomingOutOfDialog",
    "TransactionTerminated", "ResolveNeeded",  "FlowFailed",       "Overloaded",
    "TransportWanted",
};

std::string show(const std::string& s) { return s; }
std::string show(bool b) { return b ? "true" : "false"; }
std::string show(uint64_t v) { return std::to_string(v); }
std::string show(uint32_t v) { return std::to_string(v); }
std::string show(uint16_t v) { return std::to_string(v); }
std::string show(StatusCode s) { return std::to_string(s.code()); }
std::string show(const RawMessage& m) { return debug_string(m); }
std::string show(const TransactionId& id) { return to_string(id); }
template <TransactionKind K>
std::string show(const TypedTransaction<K>& h) {
  return to_string(h);
}
std::string show(const DialogHandle& d) { return to_string(d); }
std::string show(const ProvisionalId& p) { return to_string(p); }
std::string show(RequestFailure r) { return to_string(r); }
std::string show(TransactionEnd r) { return to_string(r); }
std::string show(DialogEnd r) { return to_string(r); }
std::string show(DigestAlgorithm a) { return to_string(a); }
std::string show(const BearerChallenge& c) {
  std::string out = "Bearer realm " + (c.realm ? *c.realm : std::string());
  if (c.proxy) out += " (proxy)";
  return out;
}
std::string show(Transport t) { return to_string(t); }
std::string show(const Host& h) { return to_string(h); }
std::string show(const SocketAddress& a) { return to_string(a); }
std::string show(Duration d) { return fmt::format("{}ms", d.as_millis()); }
template <class T>
std::string show(const std::optional<T>& v) {
  return v ? show(*v) : std::string("none");
}

// "Name { a: x, b: y }".
class Fields {
 public:
  explicit Fields(std::string_view name) : out_(name) {}
  template <class T>
  Fields& operator()(std::string_view field, const T& value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += field;
    out_ += ": ";
    out_ += show(value);
    return *this;
  }
  std::string done() { return first_ ? out_ : out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

struct Describe {
  std::string_view name;
  std::string operator()(const Provisional& e) const {
    return Fields(name)("invite", e.invite)("dialog", e.dialog)("status", e.status)("response", e.response).done();
  }
  std::string operator()(const ReliableProvisional& e) const {
    return Fields(name)("invite", e.invite)("dialog", e.dialog)("provisional", e.provisional)("status", e.status)(
               "response", e.response)
        .done();
  }
  std::string operator()(const Established& e) const {
    return Fields(name)("invite", e.invite)("dialog", e.dialog)("status", e.status)("response", e.response).done();
  }
  std::string operator()(const Failed& e) const {
    return Fields(name)("invite", e.invite)("status", e.status)("reason", e.reason)("response", e.response).done();
  }
  std::string operator()(const ReinviteProgress& e) const {
    return Fields(name)("invite", e.invite)("dialog", e.dialog)("status", e.status)("provisional", e.provisional)(
               "response", e.response)
        .done();
  }
  std::string operator()(const ReinviteAnswered& e) const {
    return Fields(name)("invite", e.invite)("dialog", e.dialog)("status", e.status)("response", e.response).done();
  }
  std::string operator()(const ReinviteFailed& e) const {
    return Fields(name)("invite", e.invite)("dialog", e.dialog)("status", e.status)("reason", e.reason)(
               "response", e.response)
        .done();
  }
  std::string operator()(const ReinviteGlare& e) const {
    return Fields(name)("invite", e.invite)("dialog", e.dialog)("retry_in", e.retry_in)("response", e.response)
        .done();
  }
  std::string operator()(const CancelSent& e) const {
    return Fields(name)("invite", e.invite)("cancel", e.cancel).done();
  }
  std::string operator()(const Cancelled& e) const { return Fields(name)("invite", e.invite).done(); }
  std::string operator()(const CancelLostRace& e) const {
    return Fields(name)("invite", e.invite)("dialog", e.dialog).done();
  }
  std::string operator()(const IncomingInvite& e) const {
    return Fields(name)("transaction", e.transaction)("request", e.request).done();
  }
  std::string operator()(const IncomingReinvite& e) const {
    return Fields(name)("transaction", e.transaction)("dialog", e.dialog)("request", e.request).done();
  }
  std::string operator()(const IncomingCancel& e) const {
    return Fields(name)("invite", e.invite)("request", e.request).done();
  }
  std::string operator()(const IncomingAck& e) const {
    return Fields(name)("dialog", e.dialog)("request", e.request).done();
  }
  std::string operator()(const IncomingPrack& e) const {
    return Fields(name)("transaction", e.transaction)("provisional", e.provisional)("request", e.request).done();
  }
  std::string operator()(const IncomingBye& e) const {
    return Fields(name)("transaction", e.transaction)("dialog", e.dialog)("request", e.request).done();
  }
  std::string operator()(const IncomingInDialog& e) const {
    return Fields(name)("transaction", e.transaction)("dialog", e.dialog)("request", e.request).done();
  }
  std::string operator()(const Challenged& e) const {
    return Fields(name)("transaction", e.transaction)("realm", e.realm)("proxy", e.proxy)("algorithm", e.algorithm)(
               "stale", e.stale).done();
  }
  std::string operator()(const TokenChallenged& e) const {
    return Fields(name)("transaction", e.transaction)("challenge", e.challenge).done();
  }
  std::string operator()(const DialogTerminated& e) const {
    return Fields(name)("dialog", e.dialog)("reason", e.reason).done();
  }
  std::string operator()(const Response& e) const {
    return Fields(name)("transaction", e.transaction)("status", e.status)("response", e.response).done();
  }
  std::string operator()(const RequestFailed& e) const {
    return Fields(name)("transaction", e.transaction)("reason", e.reason).done();
  }
  std::string operator()(const IncomingOutOfDialog& e) const {
    return Fields(name)("transaction", e.transaction)("request", e.request).done();
  }
  std::string operator()(const TransactionTerminated& e) const {
    return Fields(name)("transaction", e.transaction)("reason", e.reason).done();
  }
  std::string operator()(const ResolveNeeded& e) const {
    return Fields(name)("dialog", e.dialog)("host", e.host)("port", e.port)("protocol", e.protocol).done();
  }
  std::string operator()(const FlowFailed& e) const { return Fields(name)("transport", e.transport).done(); }
  std::string operator()(const Overloaded& e) const { return Fields(name)("refused", e.refused).done(); }
  std::string operator()(const TransportWanted& e) const {
    return Fields(name)("protocol", e.protocol)("destination", e.destination)("request_bytes", e.request_bytes)(
               "limit_bytes", e.limit_bytes)
        .done();
  }
};

}  // namespace

std::string_view kind_name(const EndpointEvent& event) { return kNames[event.kind()]; }

std::string to_string(const EndpointEvent& event) { return std::visit(Describe{kind_name(event)}, event.value); }

}  // namespace tovrek::core
