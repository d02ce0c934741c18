/*
 * Turns path and relay states into text and builds the agent's two reports. Rows in path_report
 * are added by report_pair, get their fate from store_outcome and are reopened by clear_outcome;
 * checked_pairs_report then merges them with the live pair, valid and candidate lists. A row has
 * to exist before an outcome is stored, since store_outcome creates none. The relay report keeps
 * no rows and is derived from the relays and the selected pairs at the time of the call.
 */
#include "tovrek-nat/ice/full/report.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "tovrek-base/format.hpp"
#include "tovrek-nat/ice/full/agent.hpp"

namespace tovrek::nat {

std::string to_string(const PathOutcome& outcome) {
  using K = PathOutcome::Kind;
  switch (outcome.kind) {
    case K::Pending: return "pending";
    case K::Succeeded: return "succeeded";
    case K::Selected: return "selected";
    case K::Outranked: return "outranked";
    case K::Superseded: return "superseded";
    case K::Unanswered: return "unanswered";
    case K::Refused: return fmt::format("refused with {}", outcome.code);
    case K::Unusable: return "unusable";
    case K::NoMappedAddress: return "no mapped address";
    case K::RelayError: return fmt::format("relay error: {}", outcome.relay_error);
    case K::Unchecked: return "unchecked";
  }
  // Reached only for a value outside the enumerators, since each case returns.
  return "unknown";
}

std::string to_string(RelayStatus status) {
  switch (status) {
    case RelayStatus::RelayPending: return "pending";
    case RelayStatus::RelayAllocated: return "allocated";
    case RelayStatus::RelayInUse: return "in use";
    case RelayStatus::RelayReleased: return "released";
    case RelayStatus::RelayRefused: return "refused";
    case RelayStatus::RelayLost: return "lost";
  }
  return "unknown";
}

// Copies the pair's data into a row, so the report can still describe the pair after find_pair no
// longer finds it. Call it once per pair: it does not look for an existing row, and the outcome
// methods touch only the first match.
void IceAgent::report_pair(uint32_t pair_id) {
  const CandidatePair* pair = find_pair(pair_id);
  if (!pair) return;
  // Makes room before adding, so the list stays within the limit: at 200 rows one is erased and
  // the new row is again the 200th. Erasing from the middle keeps the others in order of age.
  if (path_report.size() >= PathReportRow::kMaxRows) {
    // Concluded rows go first; with none, the oldest row.
    auto victim = std::find_if(path_report.begin(), path_report.end(),
                               [](const PathReportRow& r) { return r.outcome.has_value(); });
    path_report.erase(victim != path_report.end() ? victim : path_report.begin());
  }
  path_report.push_back(PathReportRow{.stream = pair->stream,
                                      .local = pair->local,
                                      .remote = pair->remote,
                                      .priority = pair->priority,
                                      .pair = pair->id,
                                      .component = pair->component});
}

void IceAgent::store_outcome(uint32_t pair_id, const PathOutcome& outcome) {
  for (PathReportRow& row : path_report) {
    if (row.pair != pair_id) continue;
    // The first stored outcome stands until clear_outcome resets it. If the row has been evicted,
    // the outcome is dropped.
    if (!row.outcome) row.outcome = outcome;
    return;
  }
}

void IceAgent::clear_outcome(uint32_t pair_id) {
  for (PathReportRow& row : path_report) {
    if (row.pair != pair_id) continue;
    row.outcome.reset();
    return;
  }
}

// A stored outcome wins over the live pair state; only rows without one are worked out from the
// pair and the valid list.
std::vector<PairReport> IceAgent::checked_pairs_report(size_t stream) const {
  using K = PathOutcome::Kind;
  std::vector<PairReport> out;
  for (const PathReportRow& row : path_report) {
    // Rows keep indices, not addresses, so an index beyond the current candidate lists leaves the
    // row out.
    if (row.stream != stream || row.local >= local_candidate_list.size() || row.remote >= remote_candidates.size())
      continue;
    const CandidatePair* pair = find_pair(row.pair);
    PathOutcome outcome;
    if (row.outcome) {
      outcome = *row.outcome;
    } else if (!pair) {
      // The pair is gone and nobody stored a fate for it, so no result can be claimed.
      outcome = PathOutcome::of(K::Unchecked);
    } else {
      switch (pair->state) {
        case PairState::Frozen:
        case PairState::Waiting:
        case PairState::InProgress:
          outcome = PathOutcome::of(K::Pending);
          break;
        case PairState::Failed:
          // A failure with a known cause has a stored outcome and never gets here.
          outcome = PathOutcome::of(K::Unchecked);
          break;
        case PairState::Succeeded: {
          outcome = PathOutcome::of(K::Succeeded);
          const IceComponent* component = row.stream < streams.size() ? streams[row.stream].component(row.component)
                                                                      : nullptr;
          // Both valid-list indices must be in range before they are compared; otherwise the pair
          // stays plain Succeeded.
          if (pair->valid && *pair->valid < valid_list.size() && component && component->selected &&
              *component->selected < valid_list.size()) {
            // With the selected entry at priority 200, another entry at 100 is Outranked, while
            // one at 200 or more is Superseded: it lost for a reason other than priority.
            if (*pair->valid == *component->selected)
              outcome = PathOutcome::of(K::Selected);
            else if (valid_list[*pair->valid].priority < valid_list[*component->selected].priority)
              outcome = PathOutcome::of(K::Outranked);
            else
              outcome = PathOutcome::of(K::Superseded);
          }
          break;
        }
      }
    }
    const LocalCandidate& local = local_candidate_list[row.local];
    const RemoteCandidate& remote = remote_candidates[row.remote];
    // The live pair's priority is preferred; the row's is the fallback once the pair is gone.
    out.push_back(PairReport{.local = local.address,
                             .remote = remote.address,
                             .outcome = outcome,
                             .priority = pair ? pair->priority : row.priority,
                             .component = row.component,
                             .local_type = local.kind,
                             .remote_type = remote.kind});
  }
  return out;
}

std::vector<RelayReport> IceAgent::relays_report() const {
  std::vector<RelayReport> out;
  for (const IceRelay& relay : relays) {
    RelayReport report{.server = relay.server};
    // Filled in whatever the status turns out to be, so a lost relay still shows its address while
    // its candidate index is valid.
    if (relay.candidate && *relay.candidate < local_candidate_list.size())
      report.relayed = local_candidate_list[*relay.candidate].address;
    // A recorded outcome overrides the state: any kind other than AllocationRefused is reported as
    // lost.
    if (relay.outcome) {
      bool refused = relay.outcome->kind == RelayOutcome::Kind::AllocationRefused;
      report.status = refused ? RelayStatus::RelayRefused : RelayStatus::RelayLost;
      report.error = relay.outcome->error;
    } else {
      switch (relay.state) {
        case RelayState::Created:
        case RelayState::Allocating:
          report.status = RelayStatus::RelayPending;
          break;
        case RelayState::Released:
          report.status = RelayStatus::RelayReleased;
          break;
        case RelayState::Settled: {
          bool in_use = false;
          for (const IceStream& s : streams) {
            // A selection left in a failed stream does not count as use.
            if (s.state == StreamState::Failed) continue;
            for (const IceComponent& c : s.components) {
              // Compares the candidate that datagrams are sent from, so a relay counts as in use
              // as soon as one component's selected entry sends through it.
              if (c.selected && *c.selected < valid_list.size() && relay.candidate &&
                  valid_list[*c.selected].sending_local == *relay.candidate)
                in_use = true;
            }
          }
          // Settled by the end of gathering with the allocation still
          // unanswered: nothing is allocated yet.
          if (!relay.candidate)
            report.status = RelayStatus::RelayPending;
          else
            report.status = in_use ? RelayStatus::RelayInUse : RelayStatus::RelayAllocated;
          break;
        }
      }
    }
    out.push_back(report);
  }
  return out;
}

}  // namespace tovrek::nat
