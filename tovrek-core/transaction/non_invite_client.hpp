#pragma once
// A non-INVITE client transaction (RFC 3261 section 17.1.2): every request
// this end sends but INVITE and ACK. It retransmits on unreliable hops,
// backing off up to T2 (at once to T2 after a provisional response), gives up
// at Timer F and absorbs what comes after the final response for T4. Every
// step only decides: the caller carries out the returned output.
#include <cstdint>
#include <optional>

#include "tovrek-base/result.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/message/header_error.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/transaction/indexes.hpp"
#include "tovrek-core/transaction/invite_client.hpp"
#include "tovrek-core/transaction/key.hpp"
#include "tovrek-core/transaction/output.hpp"
#include "tovrek-core/transaction/table.hpp"
#include "tovrek-core/transaction/timers.hpp"

namespace tovrek::core {

struct NonInviteClient {
  enum class State : uint8_t { Trying, Proceeding, Completed, Terminated };
  // Ties between timers go to the one listed first.
  enum class Timer : uint8_t {
    E,  // retransmission
    F,  // time-out
    K,  // wait in Completed
  };

  ClientKey key;
  Hop hop;
  std::optional<RawMessage> request;  // as sent
  ArmedTimers<Timer, 3> armed;
  Timers timers;  // copied from the configuration at creation
  uint32_t retransmissions = 0;  // Timer E firings so far
  State state = State::Trying;
  bool reliable = false;  // the hop is not UDP

  struct ResponseStep {
    MachineOutput output;
    bool pass_up = false;
  };

  ResponseStep on_response(const RawMessageView& response, Instant now);
  // Fires the earliest armed timer when it is due at `now` (ties go to E,
  // then F, K); nothing when none is due.
  MachineOutput on_timer(Instant now);

  std::optional<Instant> next_deadline() const { return armed.earliest(); }
};

// Creates the transaction in Trying and enters its key in the client index.
// A request without a usable top Via branch creates nothing.
Result<NewClientTransaction, HeaderError> non_invite_client_new(TransactionTable<NonInviteClient>& table,
                                                                ClientIndex& index, const RawMessage& request,
                                                                const Hop& hop, const Timers& timers, Instant now);

}  // namespace tovrek::core
