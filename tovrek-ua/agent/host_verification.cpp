// The host's caller-verification commands, handed to the verification usage.
#include <utility>

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/stir/verification_usage.hpp"

namespace tovrek::ua {

// Passes the host's trust settings and certificate chains to verifications_, pumping the agent
// after a chain is accepted.
void Agent::set_stir_trust(StirTrust trust) { verifications_.set_stir_trust(std::move(trust)); }

Result<void, Error> Agent::set_stir_certificate(CallHandle call, std::optional<ByteSpan> chain, Instant now) {
  UsageContext ctx = context();
  auto done = verifications_.set_stir_certificate(ctx, call, chain, now);
  // On failure the error goes straight back and the pump does not run.
  if (done) drive(now);
  return done;
}

}  // namespace tovrek::ua
