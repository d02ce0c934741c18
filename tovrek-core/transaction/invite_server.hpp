#pragma once
// An INVITE server transaction (RFC 3261 section 17.2.1, with the Accepted
// state of RFC 6026). It answers every INVITE with 100 Trying at once,
// resends its last response for retransmitted INVITEs, resends a non-2xx
// final response by Timer G until the ACK (or Timer H), and a 2xx until the
// ACK or Timer L. Every step only decides: the caller carries out the
// returned output on the transaction's hop.
#include <cstdint>
#include <optional>

#include "tovrek-base/result.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/message/header_error.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/transaction/indexes.hpp"
#include "tovrek-core/transaction/key.hpp"
#include "tovrek-core/transaction/output.hpp"
#include "tovrek-core/transaction/table.hpp"
#include "tovrek-core/transaction/timers.hpp"

namespace tovrek::core {

struct InviteServer {
  enum class State : uint8_t { Proceeding, Accepted, Completed, Confirmed, Terminated };
  // Ties between timers go to the one listed first.
  enum class Timer : uint8_t {
    G,  // response retransmission
    H,  // wait for the ACK of a non-2xx final response
    I,  // wait in Confirmed
    L,  // wait in Accepted
  };

  TransactionKey key;  // also kept in the server index
  // The last response sent: resent for retransmitted INVITEs and by Timer G.
  std::optional<RawMessage> last_response;
  // Timers G, H, I and L, in that order.
  ArmedTimers<Timer, 4> armed;
  Timers timers;                 // copied from the configuration at creation
  uint32_t retransmissions = 0;  // Timer G firings since the last final response
  State state = State::Proceeding;
  bool reliable = false;      // the hop is not UDP
  bool acknowledged = false;  // an ACK for the 2xx arrived while Accepted
  Hop hop;                    // where the INVITE came from; every response goes there
  std::optional<RawMessage> request;  // the INVITE as received

  // A response of the transaction user: accepted in Proceeding (any
  // status) and in Accepted (2xx only). None when refused: nothing is sent
  // and nothing changes.
  std::optional<MachineOutput> on_response(const RawMessage& response, Instant now);
  // The INVITE arrived again: the last response goes out again in
  // Proceeding and Completed (flagged as a retransmission); absorbed otherwise.
  MachineOutput on_request() const;
  struct AckStep {
    MachineOutput output;
    // The ACK is for a 2xx (the transaction was Accepted): it goes on to
    // the dialog's ACK handling.
    bool to_dialog = false;
  };
  // An ACK matched to this transaction. In Completed it confirms (Timer I,
  // zero on a reliable hop: the transaction then ends here); in Accepted
  // the 2xx stops being resent; absorbed otherwise.
  AckStep on_ack(Instant now);
  // The ACK of the 2xx reached the dialog some other way (a different
  // branch): in Accepted the 2xx stops being resent. Whether it applied.
  bool ack_seen();
  // Fires the earliest armed timer when it is due at `now` (ties go to G,
  // then H, I, L); nothing when none is due.
  MachineOutput on_timer(Instant now);

  std::optional<Instant> next_deadline() const { return armed.earliest(); }
};

struct NewServerTransaction {
  SlotHandle handle;
  // The 100 Trying to send at once; none when it could not be written.
  std::optional<RawMessage> trying;
};

// Creates the transaction in Proceeding with its 100 Trying as the last
// response, enters its key in the server index and the request in the
// merged-request index. A request whose server key cannot be built creates
// nothing.
Result<NewServerTransaction, HeaderError> invite_server_new(TransactionTable<InviteServer>& table, ServerIndex& index,
                                                       MergedIndex& merged, const RawMessage& request, const Hop& hop,
                                                       const Timers& timers);

// "SIP/2.0 100 Trying" with the request's Via, From, To (no tag of ours),
// Call-ID and CSeq; none when it cannot be written.
std::optional<RawMessage> trying_response(const RawMessage& request);

}  // namespace tovrek::core
