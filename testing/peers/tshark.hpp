#pragma once
// Wireshark's dissectors (tshark) reading back a capture of what this library
// wrote: a reader no one here wrote.
#include <optional>
#include <string>
#include <vector>

#include "testing/pcap.hpp"
#include "testing/process.hpp"
#include "testing/scratch.hpp"

namespace tovrek::testing {

class Tshark {
 public:
  static std::optional<std::string> program();
  static bool available() { return program().has_value(); }

  // Writes `capture` and runs "tshark -r CAPTURE ARGS"; stderr is kept
  // apart in the result. Status -1 when tshark is missing.
  RunResult read(const PcapWriter& capture, const std::vector<std::string>& args);
  // Runs "tshark ARGS" without a capture ("-G protocols", say).
  static RunResult run_alone(const std::vector<std::string>& args);
  // Whether this tshark has a dissector of that name.
  static bool has_protocol(const std::string& name);

 private:
  ScratchDir dir_{"tovrek-tshark"};
  int files_ = 0;
};

// Whether tshark's expert summary ("-z expert") reports nothing: no
// malformed packet, warning, error or note.
bool no_expert_items(const std::string& expert);

}  // namespace tovrek::testing
