// A conference picture of 1024 users: one partial notification merged into
// it (on a copy, so that a merge over a limit can be dropped whole) beside
// a full notification replacing it. The ratio benchmark times one of each
// per iteration and reports merge time over replace time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "tovrek-ua/conference/held.hpp"

namespace {

using namespace tovrek::ua;

// Short enough that 1024 of them stay within the reader's 256 KiB.
std::string user_xml(int i, std::string_view state, std::string_view name) {
  const std::string n = std::to_string(i);
  return "<user entity=\"sip:u" + n + "@x.com\" state=\"" + std::string(state) + "\"><display-text>" +
         std::string(name) + "</display-text><endpoint entity=\"sip:u" + n +
         "@pc\"><status>connected</status><media id=\"1\"><type>audio</type></media></endpoint></user>";
}

ConferenceInfo document(std::string_view state, int users, int first = 0, std::string_view name = "User") {
  std::string body = "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" "
                     "entity=\"sips:conf233@example.com\" state=\"" + std::string(state) + "\" version=\"2\">"
                     "<users state=\"" + std::string(state) + "\">";
  for (int i = first; i < first + users; ++i) body += user_xml(i, state, name);
  body += "</users></conference-info>";
  auto read = ConferenceInfoReader::read(body);
  if (!read) throw std::runtime_error("bench document unreadable: " + to_string(read.error()));
  return std::move(*read);
}

struct Pictures {
  HeldConference held;
  ConferenceInfo full = document("full", 1024);
  ConferenceInfo partial = document("partial", 1, 512, "Renamed");
  Pictures() {
    held.apply_document(document("full", 1024));
    held.version = 1;
  }
};

// One document applied over and over to the picture held at version 1.
void apply_each_time(benchmark::State& state, ConferenceInfo Pictures::*document) {
  Pictures p;
  for (auto _ : state) {
    p.held.version = 1;
    benchmark::DoNotOptimize(p.held.apply_document(p.*document));
  }
}

void BM_PartialMerge(benchmark::State& state) { apply_each_time(state, &Pictures::partial); }
BENCHMARK(BM_PartialMerge);

void BM_FullReplace(benchmark::State& state) { apply_each_time(state, &Pictures::full); }
BENCHMARK(BM_FullReplace);

void BM_MergeToReplaceRatio(benchmark::State& state) {
  Pictures p;
  using Clock = std::chrono::steady_clock;
  Clock::duration merge{}, replace{};
  for (auto _ : state) {
    p.held.version = 1;
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(p.held.apply_document(p.partial));
    auto t1 = Clock::now();
    p.held.version = 1;
    benchmark::DoNotOptimize(p.held.apply_document(p.full));
    auto t2 = Clock::now();
    merge += t1 - t0;
    replace += t2 - t1;
  }
  state.counters["merge_over_replace"] =
      replace.count() ? static_cast<double>(merge.count()) / static_cast<double>(replace.count()) : 0.0;
}
BENCHMARK(BM_MergeToReplaceRatio);

}  // namespace
