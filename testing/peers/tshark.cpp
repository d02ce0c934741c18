/*
 * Starts tshark through run(), either on a capture saved in the scratch directory or with
 * arguments alone, and gives back a default RunResult when the program is not found. The remaining
 * checks search the text that such runs print.
 */
#include "testing/peers/tshark.hpp"

#include <sstream>

#include "testing/peers/program.hpp"

namespace tovrek::testing {

std::optional<std::string> Tshark::program() { return peer_program("tshark"); }

RunResult Tshark::read(const PcapWriter& capture, const std::vector<std::string>& args) {
  auto tshark = program();
  if (!tshark) return {};
  // The counter names successive captures capture-0.pcap, capture-1.pcap and so on, so a later
  // read does not overwrite an earlier one.
  const std::string file = dir_.path("capture-" + std::to_string(files_++) + ".pcap");
  if (!capture.write(file)) return {};
  std::vector<std::string> argv = {*tshark, "-r", file};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(std::move(argv), std::chrono::seconds(120), {.dir = dir_.dir().string()});
}

RunResult Tshark::run_alone(const std::vector<std::string>& args) {
  auto tshark = program();
  if (!tshark) return {};
  std::vector<std::string> argv = {*tshark};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(std::move(argv), std::chrono::seconds(120));
}

bool Tshark::has_protocol(const std::string& name) {
  // "-G protocols": one line per protocol, its filter name third of the
  // tab-separated fields.
  std::istringstream lines(run_alone({"-G", "protocols"}).out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string field;
    // Leaves the third field in `field`: "Session Initiation Protocol\tSIP\tsip" ends with "sip".
    for (int i = 0; i < 3 && std::getline(fields, field, '\t'); ++i) {
    }
    if (field == name) return true;
  }
  return false;
}

// A case-sensitive search of the whole text. An empty string passes, so the run's status has to be
// checked as well.
bool no_expert_items(const std::string& expert) {
  return expert.find("Malformed") == std::string::npos && expert.find("Warn") == std::string::npos &&
         expert.find("Error") == std::string::npos && expert.find("Note") == std::string::npos;
}

}  // namespace tovrek::testing
