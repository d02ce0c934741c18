#pragma once
// Caller verification as a usage: a received INVITE's Identity fields are
// checked before the host hears of the call, a wait for the certificate
// the host fetches is kept until its answer or its deadline, and the
// verdict offers the call or has the call usage refuse it.
#include <memory>
#include <optional>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek-core/message/raw_message.hpp"
#include "tovrek-identity/verify/replay_cache.hpp"
#include "tovrek-identity/verify/verification_failure.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/agent/table.hpp"
#include "tovrek-ua/agent/timer_index.hpp"
#include "tovrek-ua/agent/usage.hpp"
#include "tovrek-ua/stir/call_verification.hpp"
#include "tovrek-ua/stir/trust.hpp"
#include "tovrek-ua/stir/verification.hpp"

namespace tovrek::ua {

struct VerificationRequest;
struct WaitingVerification;

class VerificationUsage : public CallVerification {
 public:
  VerificationUsage();
  ~VerificationUsage();
  VerificationUsage(VerificationUsage&&) noexcept;
  VerificationUsage& operator=(VerificationUsage&&) noexcept;

  // The tick concludes the waits whose certificate did not come in time.
  Passed on_event(UsageContext&, core::EndpointEvent event, Instant) { return event; }
  void handle_timeout(UsageContext& ctx, Instant now);
  std::optional<Instant> next_deadline() const;
  void retry_deferred_requests(UsageContext&, Instant) {}
  void sweep(UsageContext&, Instant) {}

  // A received INVITE's caller verification, as its account's policy asks:
  // concluded at once, left waiting for its certificate, or skipped and
  // the call offered.
  void verify_or_offer(UsageContext& ctx, CallHandle call, std::optional<AccountId> account,
                       const core::RawMessage& invite, Instant now);
  // The host's commands are the verification commands'
  // (verification_commands.hpp).
  const std::optional<StirTrust>& stir_trust() const;
  const std::optional<identity::ReplayCache>& replay_cache() const;
  // Whether the call's verification waits for its certificate.
  bool waiting(CallHandle call) const;
  // The call ended: its wait goes without a verdict.
  void forget_call(CallHandle call);

  // The agent gives the table its hash key once, in its fixed draw order;
  // tests read the waits and their deadlines.
  void rekey(const KeyedHash& waits);
  const Table<CallHandle, WaitingVerification>& table() const;
  const TimerIndex<CallHandle>& timers() const;

 private:
  friend class VerificationCommands;

  void wait_for_certificate(CallHandle call, WaitingVerification waiting, Instant deadline);
  std::optional<WaitingVerification> take(CallHandle call);
  void verify_caller(UsageContext& ctx, CallHandle call, WaitingVerification verification,
                     identity::VerificationFailure failure, Instant now);
  // Records the verdict on the call, raises CallerVerified, then offers the
  // call or, for a refusing account, has it answered with the verdict's
  // status.
  void conclude(UsageContext& ctx, CallHandle call, const VerificationRequest& request, CallerVerification verdict,
                Instant now);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tovrek::ua
