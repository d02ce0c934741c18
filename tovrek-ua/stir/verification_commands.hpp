#pragma once
// The host's caller-verification commands: the trust settings, and the
// certificate a waiting verification asked for. Borrowed from the agent
// for one command (`agent.verification_commands().set_stir_trust(...)`).
#include <optional>

#include "tovrek-base/bytes.hpp"
#include "tovrek-base/result.hpp"
#include "tovrek-base/time.hpp"
#include "tovrek-ua/agent/command_view.hpp"
#include "tovrek-ua/error.hpp"
#include "tovrek-ua/ids.hpp"
#include "tovrek-ua/stir/trust.hpp"

namespace tovrek::ua {

class VerificationUsage;

class VerificationCommands : public CommandView<VerificationUsage> {
 public:
  using CommandView::CommandView;

  // Replaces the verification settings whole; the replay cache is kept
  // while its bound stays, so nothing already seen is forgotten.
  void set_stir_trust(StirTrust trust);
  // The host's answer to CertificateWanted: the chain (PEM or DER), or none
  // when it could not be fetched. NoSuchCall when no verification waits;
  // else the verdict is reached and the pump runs.
  Result<void, Error> set_stir_certificate(CallHandle call, std::optional<ByteSpan> chain, Instant now);
};

}  // namespace tovrek::ua
