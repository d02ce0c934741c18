/*
 * Turns refusals into English sentences for people to read. The Error overload visits the variant
 * and picks one lambda per cause; causes that wrap a lower error put that error's own text after a
 * short prefix. The DTMF and rate errors have overloads of their own, which can also be used
 * alone.
 */
#include "tovrek-ua/error.hpp"

#include "fmt/format.h"

namespace tovrek::ua {
namespace {

// Inherits the call operator of every lambda given to it, so that std::visit can choose among them
// by the type of the alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Lets the compiler work out F from the lambdas, whose types cannot be written down.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Also used inside the InvalidDtmf sentence, where it follows a prefix, so it starts in lower case
// and has no full stop. A 20 ms tone refused as too short gives "a tone of 20 ms is shorter than
// the 40 ms equipment recognises".
std::string to_string(const DtmfError& error) {
  switch (error.kind) {
    case DtmfError::Kind::UnknownDigit: return "not one of the sixteen keys a keypad has";
    case DtmfError::Kind::ToneTooLong: return fmt::format("a tone of {} ms is longer than any key is held", error.ms);
    case DtmfError::Kind::ToneTooShort:
      return fmt::format("a tone of {} ms is shorter than the {} ms equipment recognises", error.ms, kShortestToneMs);
  }
  // Reached only by a value outside the enumerators; without it the function could end without
  // returning a string.
  return "cannot send that digit";
}

// Each sentence says why zero is refused, since a zero burst and a zero interval would have
// opposite effects.
std::string to_string(RateError error) {
  switch (error) {
    case RateError::ZeroBurst: return "a burst of zero would refuse every call";
    case RateError::ZeroInterval: return "an interval of zero is no limit; say Rate::unlimited";
  }
  return "invalid rate";
}

// std::visit needs the same return type from every lambda, so those returning a literal name
// std::string, while fmt::format already gives one. There is no catch-all, so a new alternative in
// Error::Value does not compile until it has a sentence here.
std::string to_string(const Error& error) {
  return std::visit(
      Overloaded{
          [](const error::NoSuchAccount&) -> std::string { return "no such account"; },
          [](const error::NoSuchCall&) -> std::string { return "no such call"; },
          [](const error::NoSuchSubscription&) -> std::string { return "no such subscription"; },
          [](const error::WrongState& e) { return fmt::format("the call is {}", to_string(e.state)); },
          [](const error::NoRegistrar&) -> std::string { return "the account has no registrar and never registers"; },
          [](const error::Send& e) { return fmt::format("cannot send it: {}", core::to_string(e.error)); },
          [](const error::Respond& e) { return fmt::format("cannot answer it: {}", core::to_string(e.error)); },
          [](const error::Ack& e) { return fmt::format("cannot acknowledge it: {}", core::to_string(e.error)); },
          [](const error::NoSession&) -> std::string { return "nothing has been described yet"; },
          [](const error::ChangeInProgress&) -> std::string { return "a session change is already running"; },
          [](const error::CannotRenegotiate&) -> std::string {
            return "the call is not up and the far end cannot take an UPDATE";
          },
          [](const error::Sdp& e) { return fmt::format("cannot read the description: {}", core::sdp::to_string(e.error)); },
          [](const error::Header& e) { return fmt::format("cannot take the header field: {}", to_string(e.error)); },
          [](const error::InvalidDtmf& e) { return fmt::format("cannot send that digit: {}", to_string(e.error)); },
          [](const error::MessageTooLarge& e) {
            // The actual size comes first and the ceiling second, both in bytes.
            return fmt::format(
                "the body is {} bytes, over the {}-byte ceiling for a MESSAGE this end cannot prove will not cross a "
                "congestion-unsafe hop",
                e.size, e.limit);
          },
          [](const error::MessagePending&) -> std::string {
            return "an out-of-dialog MESSAGE to this target is already waiting for its final answer";
          },
          [](const error::InvalidKeepalive& e) {
            // The bounds are plain text here, not taken from a constant, so they must be edited by
            // hand if the accepted range changes. An interval of 500 ms reads "every 500 ms is
            // outside 1 000 to 120 000 ms".
            return fmt::format("a registrar keep-alive every {} ms is outside 1 000 to 120 000 ms",
                               e.interval.as_millis());
          },
          [](const error::UnreachableAddress& e) {
            // The order matters: first the address this end would give out, then the peer that
            // could not reach it.
            return fmt::format(
                "{} is not an address {} can reach this end at: bind to the address of the interface that routes to "
                "it",
                to_string(e.advertised), to_string(e.peer));
          },
          [](const error::NotLocated&) -> std::string {
            return "the account's server has not been located yet: no DNS answer has named an address";
          },
          [](const error::NotARedirection& e) {
            // One cause covers two refusals, told apart by the status. A 302 is in range, so the
            // missing Contact is named; a 404 falls through to the sentence about the range.
            if (e.status >= 300 && e.status <= 399)
              return fmt::format("a {} with no Contact to name is not a redirection", e.status);
            return fmt::format("a {} is not a redirection: those are 300 to 399", e.status);
          },
          [](const error::NoWallClock&) -> std::string {
            return "this account signs its calls, and the agent has not been told the time a PASSporT has to carry";
          },
          [](const error::Signing&) -> std::string { return "the PASSporT for this call could not be signed"; },
          [](const error::NoSuchPublication&) -> std::string { return "no such publication"; },
          [](const error::Publish& e) { return fmt::format("cannot publish it: {}", to_string(e.error)); },
          [](const error::NotAFocus&) -> std::string {
            return "the far end of the call did not say it is a conference focus";
          },
          [](const error::Recording& e) { return fmt::format("cannot record the call: {}", to_string(e.error)); },
          [](const error::InvalidAccessToken&) -> std::string {
            // The error carries no data, so the refused token cannot end up in the message or in a
            // log of it.
            return "not an access token: RFC 6750 section 2.1 allows A-Z a-z 0-9 - . _ ~ + / and '=' padding";
          },
          [](const error::NotARejection& e) {
            // The status is repeated so the caller sees what was passed: 200 gives "a 200 does not
            // reject a call: rejections are 300 to 699".
            return fmt::format("a {} does not reject a call: rejections are 300 to 699", e.status);
          },
      },
      error.value);
}

}  // namespace tovrek::ua
