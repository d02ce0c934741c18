#pragma once
// Bookkeeping shared by the subscription usage's files.
#include "tovrek-core/endpoint/dialog_handle.hpp"
#include "tovrek-core/transaction/id.hpp"
#include "tovrek-ua/agent/ids.hpp"

namespace tovrek::ua {

class Agent;

// A subscription's dialog is noted when the subscription takes it and
// released when it lets it go: the endpoint dialog ends unless another
// subscription than `owner` holds it (a fork sibling may share it).
void hold_subscription_dialog(Agent& agent, SubscriptionHandle subscription, core::DialogHandle dialog);
void release_subscription_dialog(Agent& agent, SubscriptionHandle owner, core::DialogHandle dialog);

// The index keeps only the newest SUBSCRIBE of a subscription.
void forget_subscribe_transactions(Agent& agent, SubscriptionHandle subscription);
void track_subscribe(Agent& agent, SubscriptionHandle subscription, core::TransactionId transaction);

}  // namespace tovrek::ua
