#include "tovrek-ua/agent/command_view.hpp"

#include "tovrek-ua/agent/agent.hpp"
#include "tovrek-ua/agent/usage_context.hpp"
#include "tovrek-ua/announce/announce_commands.hpp"
#include "tovrek-ua/call/call_commands.hpp"
#include "tovrek-ua/keepalive/keepalive_commands.hpp"
#include "tovrek-ua/lifecycle/lifecycle_commands.hpp"
#include "tovrek-ua/locate/location_commands.hpp"
#include "tovrek-ua/message/message_commands.hpp"
#include "tovrek-ua/probe/probe_commands.hpp"
#include "tovrek-ua/publish/publication_commands.hpp"
#include "tovrek-ua/registration/registration_commands.hpp"
#include "tovrek-ua/stir/verification_commands.hpp"
#include "tovrek-ua/subscription/subscription_commands.hpp"
#include "tovrek-ua/transfer/transfer_commands.hpp"

namespace tovrek::ua {

UsageContext AgentCommand::context() { return UsageContext{agent_}; }

void AgentCommand::after_command(Instant now) { context().pump(now); }

// Each view borrows its usage and the agent; the agent builds them here so
// that a view's own sources need neither the agent nor the other usages.
AnnounceCommands Agent::announce_commands() { return AnnounceCommands(announcements(), *this); }
CallCommands Agent::call_commands() { return CallCommands(calls(), *this); }
KeepaliveCommands Agent::keepalive_commands() { return KeepaliveCommands(keepalives(), *this); }
LifecycleCommands Agent::lifecycle_commands() { return LifecycleCommands(lifecycle(), *this); }
LocationCommands Agent::location_commands() { return LocationCommands(locations(), *this); }
MessageCommands Agent::message_commands() { return MessageCommands(messages(), *this); }
ProbeCommands Agent::probe_commands() { return ProbeCommands(probes(), *this); }
PublicationCommands Agent::publication_commands() { return PublicationCommands(publications(), *this); }
RegistrationCommands Agent::registration_commands() { return RegistrationCommands(registrations(), *this); }
SubscriptionCommands Agent::subscription_commands() { return SubscriptionCommands(subscriptions(), *this); }
TransferCommands Agent::transfer_commands() { return TransferCommands(transfers(), *this); }
VerificationCommands Agent::verification_commands() { return VerificationCommands(verifications(), *this); }

}  // namespace tovrek::ua
