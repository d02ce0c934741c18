#pragma once
// The test seam of the ICE agent: tests read its record for their assertions
// and set up, through the builder, states the public operations reach only by
// long exchanges (a pair in a given state, a valid pair, an outstanding check).
#include "tovrek-nat/ice/full/agent.hpp"

namespace tovrek::nat {

struct IceAgentTestAccess {
  static IceAgentRecord& record(IceAgent& agent) { return agent; }
  static const IceAgentRecord& record(const IceAgent& agent) { return agent; }
};

inline IceAgentRecord& record(IceAgent& agent) { return IceAgentTestAccess::record(agent); }
inline const IceAgentRecord& record(const IceAgent& agent) { return IceAgentTestAccess::record(agent); }

// Puts entries into the agent's check list, valid list and outstanding checks
// as the agent's own steps would leave them.
class IceAgentBuilder {
 public:
  explicit IceAgentBuilder(IceAgent& agent) : record_(IceAgentTestAccess::record(agent)) {}

  IceAgentBuilder& pair_state(size_t index, PairState state) {
    record_.check_list.at(index).state = state;
    return *this;
  }
  IceAgentBuilder& nominating(size_t index) {
    record_.check_list.at(index).nominating = true;
    return *this;
  }
  IceAgentBuilder& pair(CandidatePair pair) {
    record_.check_list.push_back(pair);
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
  IceAgentBuilder& check(CheckTransaction check) {
    record_.checks.push(std::move(check));
    return *this;
  }
  IceAgentBuilder& local_candidate(LocalCandidate candidate) {
    record_.local_candidate_list.push_back(std::move(candidate));
    return *this;
  }

 private:
  IceAgentRecord& record_;
};

}  // namespace tovrek::nat
