// The agent's refusals and their fixed sentences.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fixture.hpp"

namespace tovrek::ua {
namespace {

IpAddress ip(std::string_view text) { return *IpAddress::parse(text); }

TEST(AgentErrors, EverySentence) {
  const core::SendError needs_stream = core::SendError::needs_stream_transport();
  const std::vector<std::pair<Error, std::string>> cases = {
      {error::NoSuchAccount{}, "no such account"},
      {error::NoSuchCall{}, "no such call"},
      {error::NoSuchSubscription{}, "no such subscription"},
      {error::WrongState{CallState::Terminated}, "the call is terminated"},
      {error::WrongState{CallState::EarlyMedia}, "the call is early media"},
      {error::NoRegistrar{}, "the account has no registrar and never registers"},
      {error::Send{needs_stream}, "cannot send it: " + core::to_string(needs_stream)},
      {error::Respond{core::RespondError::of(core::RespondError::Kind::TooLate)},
       "cannot answer it: " + core::to_string(core::RespondError::of(core::RespondError::Kind::TooLate))},
      {error::Ack{core::AckError::of(core::AckError::Kind::NotAnswered)},
       "cannot acknowledge it: " + core::to_string(core::AckError::of(core::AckError::Kind::NotAnswered))},
      {error::NoSession{}, "nothing has been described yet"},
      {error::ChangeInProgress{}, "a session change is already running"},
      {error::CannotRenegotiate{}, "the call is not up and the far end cannot take an UPDATE"},
      {error::Header{AppHeaderError{AppHeaderError::Kind::NotAName, 0, {}}},
       "cannot take the header field: the name is not a token"},
      {error::InvalidDtmf{DtmfError{DtmfError::Kind::UnknownDigit, 0}},
       "cannot send that digit: not one of the sixteen keys a keypad has"},
      {error::InvalidDtmf{DtmfError{DtmfError::Kind::ToneTooLong, 9000}},
       "cannot send that digit: a tone of 9000 ms is longer than any key is held"},
      {error::InvalidDtmf{DtmfError{DtmfError::Kind::ToneTooShort, 20}},
       "cannot send that digit: a tone of 20 ms is shorter than the 40 ms equipment recognises"},
      {error::MessageTooLarge{1400, 1300},
       "the body is 1400 bytes, over the 1300-byte ceiling for a MESSAGE this end cannot prove will not cross a "
       "congestion-unsafe hop"},
      {error::MessagePending{}, "an out-of-dialog MESSAGE to this target is already waiting for its final answer"},
      {error::InvalidKeepalive{Duration::from_millis(500)},
       "a registrar keep-alive every 500 ms is outside 1 000 to 120 000 ms"},
      {error::InvalidKeepalive{Duration::from_secs(130)},
       "a registrar keep-alive every 130000 ms is outside 1 000 to 120 000 ms"},
      {error::InvalidKeepalive{Duration::from_millis(1500)},
       "a registrar keep-alive every 1500 ms is outside 1 000 to 120 000 ms"},
      {error::UnreachableAddress{ip("127.0.0.1"), ip("2001:db8::7")},
       "127.0.0.1 is not an address 2001:db8::7 can reach this end at: bind to the address of the interface that "
       "routes to it"},
      {error::NotLocated{}, "the account's server has not been located yet: no DNS answer has named an address"},
      {error::NotARedirection{302}, "a 302 with no Contact to name is not a redirection"},
      {error::NotARedirection{300}, "a 300 with no Contact to name is not a redirection"},
      {error::NotARedirection{399}, "a 399 with no Contact to name is not a redirection"},
      {error::NotARedirection{404}, "a 404 is not a redirection: those are 300 to 399"},
      {error::NotARedirection{200}, "a 200 is not a redirection: those are 300 to 399"},
      {error::NoWallClock{},
       "this account signs its calls, and the agent has not been told the time a PASSporT has to carry"},
      {error::Signing{}, "the PASSporT for this call could not be signed"},
      {error::NoSuchPublication{}, "no such publication"},
      {error::Publish{PublishError{}}, "cannot publish it: nothing is published"},
      {error::NotAFocus{}, "the far end of the call did not say it is a conference focus"},
      {error::Recording{RecordingMetadataError::of(RecordingMetadataError::Kind::MissingPart, "application/sdp")},
       "cannot record the call: no application/sdp part"},
      {error::InvalidAccessToken{},
       "not an access token: RFC 6750 section 2.1 allows A-Z a-z 0-9 - . _ ~ + / and '=' padding"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(to_string(e), text) << "variant " << e.kind();
}

TEST(AgentErrors, TheSdpErrorIsWrapped) {
  core::sdp::SdpError sdp{};
  EXPECT_EQ(to_string(Error(error::Sdp{sdp})), "cannot read the description: " + core::sdp::to_string(sdp));
}

TEST(AgentErrors, RateAndCallStateAndRegistrationStateTexts) {
  EXPECT_EQ(to_string(RateError::ZeroBurst), "a burst of zero would refuse every call");
  EXPECT_EQ(to_string(RateError::ZeroInterval), "an interval of zero is no limit; say Rate::unlimited");
  const std::vector<std::string> states = {"calling",   "incoming",   "ringing",     "early media",
                                           "confirmed", "consulting", "terminating", "terminated"};
  for (size_t i = 0; i < states.size(); ++i) EXPECT_EQ(to_string(static_cast<CallState>(i)), states[i]);
  const std::vector<std::string> names = {"idle",     "registering",  "registered", "refreshing", "unverified",
                                          "retrying", "unregistered", "failed",     "restored",   "not registering"};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(registration_state_name(static_cast<uint8_t>(i)), names[i]);
}

}  // namespace
}  // namespace tovrek::ua
