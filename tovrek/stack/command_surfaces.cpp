// The agent's command views as the Stack hands them to the host; defined
// here so that stack.hpp names the views only.
#include "tovrek-ua/agent/agent.hpp"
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
#include "tovrek/stack/stack.hpp"

namespace tovrek::stack {

// Each view is made from agent_ on request and returned by value, which needs its complete type: a
// new view needs its header included above. These members are not const, so a const member such as
// record_json asks agent_ directly.
ua::CallCommands Stack::call_commands() { return agent_.call_commands(); }
// Stack::is_referral goes through this view, which is why it is not const either, although it only
// asks a question.
ua::TransferCommands Stack::transfer_commands() { return agent_.transfer_commands(); }
ua::VerificationCommands Stack::verification_commands() { return agent_.verification_commands(); }
ua::AnnounceCommands Stack::announce_commands() { return agent_.announce_commands(); }
ua::RegistrationCommands Stack::registration_commands() { return agent_.registration_commands(); }
ua::SubscriptionCommands Stack::subscription_commands() { return agent_.subscription_commands(); }
ua::MessageCommands Stack::message_commands() { return agent_.message_commands(); }
// The quality reports that the engine asks for do not pass through here: send_call_reactions has
// an agent but no Stack, and takes its view from the agent.
ua::PublicationCommands Stack::publication_commands() { return agent_.publication_commands(); }
ua::LocationCommands Stack::location_commands() { return agent_.location_commands(); }
ua::ProbeCommands Stack::probe_commands() { return agent_.probe_commands(); }
ua::KeepaliveCommands Stack::keepalive_commands() { return agent_.keepalive_commands(); }
ua::LifecycleCommands Stack::lifecycle_commands() { return agent_.lifecycle_commands(); }

}  // namespace tovrek::stack
