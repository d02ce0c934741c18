// A host-held registration snapshot, over arbitrary bytes: thawed into an
// account of a fresh agent. What reads back must write back byte for byte,
// and a thawed Call-ID must be one a Call-ID field can carry.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "testing/agent_internals.hpp"
#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/registration/records.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"
#include "tovrek-ua/registration/snapshot.hpp"

using namespace tovrek;
using tovrek::ua::testing::AgentInternals;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan bytes(data, size);
  auto read = ua::read_snapshot(bytes);
  if (read) {
    auto written = ua::write_snapshot(*read);
    if (!written || *written != Bytes(bytes.begin(), bytes.end())) std::abort();
  }

  static const std::array<uint8_t, 32> entropy{1};
  auto agent = ua::Agent::create(core::EndpointConfig{}, ByteSpan(entropy.data(), entropy.size()));
  if (!agent) std::abort();
  ua::AccountConfig account(*core::Uri::parse("sip:alice@example.com"), *core::Uri::parse("sip:alice@127.0.0.1"));
  account.registrar = *core::Uri::parse("sip:example.com");
  const ua::AccountId id = agent->add_account(std::move(account));
  const Instant now = Instant::from_millis(1000);
  if (agent->registration_commands().thaw(id, bytes, Duration::from_millis(size * 997), now)) {
    const ua::RegistrationRecord& r = AgentInternals::registrations(*agent).table().at(id);
    if (!ua::is_call_id_text(*r.call_id)) std::abort();
    if (!agent->registration_commands().freeze(id, now)) std::abort();
  }
  return 0;
}
