// Runs one fuzz target over every file of its corpus directories, so the seeds
// run as ordinary tests in builds without libFuzzer:
//   fuzz-replay TARGET DIR...
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/replay_targets.hpp"

int main(int argc, char** argv) {
  const ReplayTarget* target = nullptr;
  if (argc >= 2) {
    for (const ReplayTarget& each : replay_targets()) {
      if (std::strcmp(each.name, argv[1]) == 0) target = &each;
    }
  }
  if (target == nullptr) {
    std::fprintf(stderr, "usage: fuzz-replay TARGET DIR...; TARGET is one of:\n");
    for (const ReplayTarget& each : replay_targets()) std::fprintf(stderr, "  %s\n", each.name);
    return 2;
  }
  size_t ran = 0;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path dir(argv[i]);
    if (!std::filesystem::exists(dir)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      target->run(bytes.data(), bytes.size());
      ++ran;
    }
  }
  target->run(nullptr, 0);
  std::printf("%s: replayed %zu inputs\n", target->name, ran);
  return 0;
}
