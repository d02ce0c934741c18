#pragma once
// A stack's log with a sink that keeps what it is handed.
#include <memory>
#include <string>
#include <vector>

#include "tovrek/engine/log.hpp"

namespace tovrek::engine::testing {

struct KeptRecord {
  std::string message;
  std::string target;
  uint64_t suppressed = 0;
  uint8_t level = 0;
};

class KeepingSink : public LogSink {
 public:
  void deliver(const LogRecord& r) override {
    records.push_back({r.message, std::string(r.target), r.suppressed, r.level});
  }
  std::vector<KeptRecord> records;
};

inline const SecretBytes& log_key() {
  static const SecretBytes kKey(std::string_view("a pseudonym key of 32 bytes, ok."));
  return kKey;
}

// A log at `level` delivering to `sink`.
inline std::shared_ptr<LogState> kept_log(const std::shared_ptr<KeepingSink>& sink, uint8_t level) {
  auto log = LogState::create(log_key());
  log->set_sink(sink, level);
  return log;
}

// The messages the sink was handed, after a drain.
inline std::vector<std::string> drained(LogState& log, KeepingSink& sink) {
  drain_log_records(log);
  std::vector<std::string> out;
  for (const auto& r : sink.records) out.push_back(r.message);
  sink.records.clear();
  return out;
}

}  // namespace tovrek::engine::testing
