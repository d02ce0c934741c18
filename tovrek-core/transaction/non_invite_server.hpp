#pragma once
// A non-INVITE server transaction (RFC 3261 section 17.2.2). It sends what
// the transaction user answers, resends the last response for retransmitted
// requests once there is one, and absorbs them for 64 x T1 after the final
// response (Timer J; zero on a reliable hop). Every step only decides: the
// caller carries out the returned output on the transaction's hop.
#include <cstdint>
#include <optional>

#include "tovrek-base/result.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/message/header_error.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/transaction/deadlines.hpp"
#include "tovrek-core/transaction/indexes.hpp"
#include "tovrek-core/transaction/invite_server.hpp"
#include "tovrek-core/transaction/key.hpp"
#include "tovrek-core/transaction/output.hpp"
#include "tovrek-core/transaction/table.hpp"
#include "tovrek-core/transaction/timers.hpp"

namespace tovrek::core {

struct NonInviteServer {
  enum class State : uint8_t { Trying, Proceeding, Completed, Terminated };
  enum class Timer : uint8_t {
    J,  // wait in Completed
  };

  TransactionKey key;  // also kept in the server index
  // The last response sent: resent for retransmitted requests.
  std::optional<RawMessage> last_response;
  // Timer J.
  ArmedTimers<Timer, 1> armed;
  Timers timers;  // copied from the configuration at creation
  State state = State::Trying;
  bool reliable = false;  // the hop is not UDP
  Hop hop;                // where the request came from; every response goes there
  std::optional<RawMessage> request;  // as received
  // The answer deadline's entry in the endpoint's deadline queue, withdrawn
  // when the transaction ends.
  std::optional<DeadlineKey> answer_deadline;

  // A response of the transaction user: accepted in Trying and Proceeding.
  // None when refused: nothing is sent and nothing changes.
  std::optional<MachineOutput> on_response(const RawMessage& response, Instant now);
  // The request arrived again: the last response goes out again in
  // Proceeding and Completed (flagged as a retransmission); absorbed otherwise.
  MachineOutput on_request() const;
  // Fires Timer J when it is due at `now`.
  MachineOutput on_timer(Instant now);

  std::optional<Instant> next_deadline() const { return armed.earliest(); }
};

// Creates the transaction in Trying (nothing to send: `trying` stays empty), enters its key in
// the server index and the request in the merged-request index. A request
// whose server key cannot be built creates nothing.
Result<NewServerTransaction, HeaderError> non_invite_server_new(TransactionTable<NonInviteServer>& table, ServerIndex& index,
                                                      MergedIndex& merged, const RawMessage& request, const Hop& hop,
                                                      const Timers& timers);

}  // namespace tovrek::core
