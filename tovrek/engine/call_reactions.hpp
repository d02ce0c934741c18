#pragma once
// What the media side asks of a call's signalling after an agent event. The
// engine decides and never drives the agent itself: the stack sends each
// reaction through the agent's commands in the order the engine made them,
// then hands back what became of it, and the engine files what it owns
// (an answer's version and keys only once the agent took the answer).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tovrek-core/sdp/model.hpp"
#include "tovrek-ua/call/reason.hpp"
#include "tovrek-ua/publish/quality_report.hpp"
#include "tovrek/session/call_entry.hpp"
#include "tovrek/session/dtls_setup.hpp"
#include "tovrek/session/media_event.hpp"

namespace tovrek::engine {

struct CallReaction {
  // The branch of a forked call that answered offers its new SDES key.
  struct Rekey {
    uint32_t call = 0;
    core::sdp::SessionDescription offer;
  };
  // A confirmed call whose SRTP cannot be keyed ends with these reasons.
  struct HangUp {
    uint32_t call = 0;
    std::vector<ua::Reason> reasons;
  };
  // The far end's offer refused with 488; the warning says why when the
  // offer was read and cannot be served.
  struct RefuseOffer {
    uint32_t call = 0;
    std::optional<std::string> warning;
  };
  // The answer to the far end's offer, and what the call's entry takes
  // once the agent sent it.
  struct AnswerOffer {
    uint32_t call = 0;
    core::sdp::SessionDescription answer;
    std::optional<session::DtlsSetup> dtls;
    // Stored with the answer unless the offer kept RTCP apart.
    std::optional<std::optional<session::IceDescription>> ice;
  };
  // The ended call's quality report, published before the call's Ended
  // media event is queued.
  struct PublishQualityReport {
    uint32_t call = 0;
    ua::VqReport report;
    session::MediaEvent ended;
  };
  std::variant<Rekey, HangUp, RefuseOffer, AnswerOffer, PublishQualityReport> value;
};

// What the agent made of one reaction: the text of its refusal, else taken;
// a quality report taken says whether one was due.
struct ReactionOutcome {
  std::optional<std::string> refused;
  bool due = true;
};

}  // namespace tovrek::engine
