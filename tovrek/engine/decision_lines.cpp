#include "tovrek/engine/decision_lines.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "tovrek-base/saturating.hpp"
#include "tovrek-core/diag/record_utf8.hpp"

namespace tovrek::engine {
namespace {

void write_record(Engine& engine, const DecisionSource& source, const core::DiagnosticRecord& record, Instant now,
                  std::map<DecisionSource, uint64_t>& cursors) {
  const auto& retained = record.decisions();
  const uint64_t count = retained.size();
  const uint64_t total = saturating_add<uint64_t>(record.dropped(), count);
  uint64_t fresh = count;
  if (auto it = engine.decision_cursors.find(source); it != engine.decision_cursors.end())
    fresh = std::min(count, total > it->second ? total - it->second : 0);
  for (uint64_t i = count - fresh; i < count; ++i) {
    if (!log_level_enabled(*engine.log, kLogDebug)) break;
    const core::Decision& decision = retained[i];
    engine.log->emit(kLogDebug, "decision", now, [&] { return decision_line(source, decision); });
  }
  cursors[source] = total;
}

}  // namespace

std::string decision_line(const DecisionSource& source, const core::Decision& decision) {
  std::string out(core::reason_text(decision.reason));
  if (!source) {
    out += " endpoint";
  } else {
    out += " call-id ";
    core::for_each_utf8_piece(*source, [&](std::string_view piece) { out += piece; });
  }
  if (decision.message) {
    const auto& m = *decision.message;
    out += m.direction == core::MessageDirection::In ? " in" : " out";
    if (const auto* method = std::get_if<core::Method>(&m.kind))
      out += fmt::format(" {}", method->as_str());
    else
      out += fmt::format(" {}", std::get<core::StatusCode>(m.kind).code());
    out += fmt::format(" {} bytes", m.bytes);
  }
  if (decision.address) out += fmt::format(" {}", to_string(*decision.address));
  if (decision.protocol) out += fmt::format(" {}", core::to_string(*decision.protocol));
  if (decision.size) out += fmt::format(" size {} limit {}", decision.size->size, decision.size->limit);
  return out;
}

void write_decision_lines(Engine& engine, const core::DecisionLog& decisions, Instant now) {
  if (!engine.log) return;
  if (!log_level_enabled(*engine.log, kLogDebug)) {
    engine.decision_cursors.clear();
    return;
  }
  std::map<DecisionSource, uint64_t> cursors;
  write_record(engine, std::nullopt, decisions.stack_record(), now, cursors);
  for (const core::DiagnosticRecord& record : decisions.records())
    if (record.call_id()) write_record(engine, std::string(*record.call_id()), record, now, cursors);
  engine.decision_cursors = std::move(cursors);
}

}  // namespace tovrek::engine
