#pragma once
// The endpoint's decisions as "decision" log lines at debug level: each
// retained decision is written once, and a cursor per diagnostic record
// remembers how far the lines went.
#include <map>
#include <string>

#include "tovrek-core/diag/record.hpp"
#include "tovrek-core/endpoint/endpoint.hpp"
#include "tovrek/engine/engine.hpp"

namespace tovrek::engine {

// "request.sent endpoint out INVITE 512 bytes 192.0.2.1:5060 UDP", say.
std::string decision_line(const DecisionSource& source, const core::Decision& decision);

// Writes the decisions added since the last pass and renews the cursors;
// below debug the cursors are forgotten, so a later switch writes every
// decision still retained.
void write_decision_lines(Engine& engine, const core::DecisionLog& decisions, Instant now);

}  // namespace tovrek::engine
