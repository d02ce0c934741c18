#pragma once
// An INVITE client transaction (RFC 3261 section 17.1.1, with the Accepted
// state of RFC 6026). It retransmits the INVITE on unreliable hops, gives up
// at Timer B, acknowledges 300-699 responses itself and leaves 2xx responses
// and their ACK to its user. Every step only decides: the caller carries out
// the returned output.
#include <cstdint>
#include <optional>

#include "tovrek-base/result.hpp"
#include "tovrek-core/transaction/hop.hpp"
#include "tovrek-core/message/header_error.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-core/transaction/indexes.hpp"
#include "tovrek-core/transaction/key.hpp"
#include "tovrek-core/transaction/output.hpp"
#include "tovrek-core/transaction/table.hpp"
#include "tovrek-core/transaction/timers.hpp"

namespace tovrek::core {

struct InviteClient {
  enum class State : uint8_t { Calling, Proceeding, Accepted, Completed, Terminated };
  // Ties between timers go to the one listed first.
  enum class Timer : uint8_t {
    A,  // retransmission
    B,  // time-out
    D,  // wait in Completed
    M,  // wait in Accepted
  };

  ClientKey key;
  Hop hop;  // every ACK goes the same way
  // The ACK built for a 300-699 response, resent for its retransmissions.
  std::optional<RawMessage> ack;
  std::optional<RawMessage> request;  // as sent; retransmissions resend these bytes
  ArmedTimers<Timer, 4> armed;
  Timers timers;  // copied from the configuration at creation
  uint32_t retransmissions = 0;  // Timer A firings so far
  State state = State::Calling;
  bool reliable = false;  // the hop is not UDP
  bool cancel_pending = false;  // a CANCEL was asked for while Calling

  struct ResponseStep {
    MachineOutput output;
    bool pass_up = false;
    // A provisional response ended the wait of a CANCEL asked for while
    // Calling: the caller sends it now.
    bool send_cancel = false;
  };

  // Applies a response matched to this transaction.
  ResponseStep on_response(const RawMessageView& response, Instant now);
  // Fires the earliest armed timer when it is due at `now` (ties go to A,
  // then B, D, M); nothing when none is due.
  MachineOutput on_timer(Instant now);

  std::optional<Instant> next_deadline() const { return armed.earliest(); }
};

struct NewClientTransaction {
  SlotHandle handle;
  RawMessage request;  // a shared copy for the caller's first transmission
};

// Creates the transaction in Calling and enters its key in the client index.
// A request without a usable top Via branch creates nothing.
Result<NewClientTransaction, HeaderError> invite_client_new(TransactionTable<InviteClient>& table, ClientIndex& index,
                                                            const RawMessage& request, const Hop& hop,
                                                            const Timers& timers, Instant now);

// The ACK of a 300-699 response (RFC 3261 section 17.1.1.3): the INVITE's
// Request-URI, first Via, From, Call-ID, CSeq number and Route values, the
// response's To, Max-Forwards as the INVITE had it (70 without one). None
// when the INVITE lacks a Via, From, Call-ID or one readable CSeq, or the
// response lacks a To.
std::optional<RawMessage> ack_for_final(const RawMessageView& invite, const RawMessageView& response);

// now + T1 x 2^n, the factor capped at 0xFFFFFFFF from n = 32 on and the
// product saturating.
Duration backoff(Duration t1, uint32_t n);

}  // namespace tovrek::core
