#pragma once
// The test seam of the ICE agent: tests read its record for their assertions
// and set up, through the builder, states the public operations reach only by
// long exchanges (a pair in a given state, a valid pair, an outstanding check);
// tests of one internal step call it through `inside`.
#include <stdexcept>
#include <utility>

#include "tovrek-nat/ice/full/agent.hpp"

namespace tovrek::nat {

struct IceAgentTestAccess {
  static IceAgentRecord& record(IceAgent& agent) { return agent; }
  static const IceAgentRecord& record(const IceAgent& agent) { return agent; }

  // The agent's internal steps; `E` is IceAgent or const IceAgent.
  template <class E>
  class Steps {
   public:
    explicit Steps(E& agent) : a_(agent) {}

#define TOVREK_ICE_AGENT_INSIDE(name)          \
  template <class... A>                        \
  decltype(auto) name(A&&... args) const {     \
    return a_.name(std::forward<A>(args)...);  \
  }
    TOVREK_ICE_AGENT_INSIDE(best_valid_pair)
    TOVREK_ICE_AGENT_INSIDE(check_admissible)
    TOVREK_ICE_AGENT_INSIDE(check_failed)
    TOVREK_ICE_AGENT_INSIDE(check_rto)
    TOVREK_ICE_AGENT_INSIDE(clear_outcome)
    TOVREK_ICE_AGENT_INSIDE(enqueue_transmit)
    TOVREK_ICE_AGENT_INSIDE(feed_relay_transaction_ids)
    TOVREK_ICE_AGENT_INSIDE(find_pair)
    TOVREK_ICE_AGENT_INSIDE(find_pair_index)
    TOVREK_ICE_AGENT_INSIDE(finish_gathering)
    TOVREK_ICE_AGENT_INSIDE(form_check_list)
    TOVREK_ICE_AGENT_INSIDE(gather_transaction_done)
    TOVREK_ICE_AGENT_INSIDE(poll_relay)
    TOVREK_ICE_AGENT_INSIDE(queue_event)
    TOVREK_ICE_AGENT_INSIDE(queue_transmit)
    TOVREK_ICE_AGENT_INSIDE(report_pair)
    TOVREK_ICE_AGENT_INSIDE(run_conclusion_test)
    TOVREK_ICE_AGENT_INSIDE(store_outcome)
    TOVREK_ICE_AGENT_INSIDE(take_check)
#undef TOVREK_ICE_AGENT_INSIDE

   private:
    E& a_;
  };
};

// `inside(agent).form_check_list(...)` is the agent's own step.
inline IceAgentTestAccess::Steps<IceAgent> inside(IceAgent& agent) { return IceAgentTestAccess::Steps<IceAgent>(agent); }
inline IceAgentTestAccess::Steps<const IceAgent> inside(const IceAgent& agent) {
  return IceAgentTestAccess::Steps<const IceAgent>(agent);
}

inline IceAgentRecord& record(IceAgent& agent) { return IceAgentTestAccess::record(agent); }
inline const IceAgentRecord& record(const IceAgent& agent) { return IceAgentTestAccess::record(agent); }

// Puts entries into the agent's check list, valid list and outstanding checks
// as the agent's own steps would leave them.
class IceAgentBuilder {
 public:
  explicit IceAgentBuilder(IceAgent& agent) : record_(IceAgentTestAccess::record(agent)) {}

  // Pair states change through the check list's own setter, so that its
  // indexes stay in step.
  IceAgentBuilder& pair_state(size_t index, PairState state) {
    record_.check_list.set_state(pair_at(index), state);
    return *this;
  }
  IceAgentBuilder& nominating(size_t index) {
    record_.check_list.update(pair_at(index), [](CandidatePair& p) { p.nominating = true; });
    return *this;
  }
  // The pair points to the valid list's entry `valid`.
  IceAgentBuilder& pair_valid(size_t index, size_t valid) {
    record_.check_list.update(pair_at(index), [&](CandidatePair& p) { p.valid = valid; });
    return *this;
  }
  IceAgentBuilder& pair(CandidatePair pair) {
    record_.check_list.push_back(pair, record_.foundations_of(pair));
    return *this;
  }
  IceAgentBuilder& drop_last_pair() {
    const size_t last = pair_at(record_.check_list.size() - 1);
    size_t n = 0;
    record_.check_list.erase_if([&](const CandidatePair&) { return n++ == last; });
    return *this;
  }
  IceAgentBuilder& no_pairs() {
    record_.check_list.clear();
    return *this;
  }
  IceAgentBuilder& valid_pair(ValidPair valid) {
    record_.valid_list.push_back(valid);
    return *this;
  }
  IceAgentBuilder& valid_failed(size_t index, bool failed) {
    if (index >= record_.valid_list.size()) throw std::out_of_range("no such valid pair");
    record_.valid_list.set_failed(index, failed);
    return *this;
  }
  IceAgentBuilder& check(CheckTransaction check) {
    record_.checks.push(std::move(check));
    return *this;
  }
  IceAgentBuilder& local_candidate(LocalCandidate candidate) {
    record_.local_candidate_list.push_back(std::move(candidate));
    return *this;
  }

 private:
  size_t pair_at(size_t index) const {
    if (index >= record_.check_list.size()) throw std::out_of_range("no such pair");
    return index;
  }

  IceAgentRecord& record_;
};

}  // namespace tovrek::nat
