// Reading and writing the event bodies of subscriptions and publications,
// and the recording metadata document beside a bare tokenizer pass over it.
#include <benchmark/benchmark.h>

#include <string>

#include "tovrek-ua/call/recording/metadata.hpp"
#include "tovrek-ua/conference/conference_info.hpp"
#include "tovrek-ua/presence/pidf.hpp"
#include "tovrek-ua/subscription/dialog_info.hpp"
#include "tovrek-ua/subscription/message_summary.hpp"
#include "tovrek-ua/xml/reader.hpp"

namespace {

using namespace tovrek::ua;

// Elements from three namespaces, two tuples and notes at both tuple and document level, so that
// one read goes through the different branches of the model and not just one tuple.
const std::string kPidf = R"(<?xml version="1.0" encoding="UTF-8"?>
<presence xmlns="urn:ietf:params:xml:ns:pidf" xmlns:dm="urn:ietf:params:xml:ns:pidf:data-model"
    xmlns:rpid="urn:ietf:params:xml:ns:pidf:rpid" entity="pres:someone@example.com">
  <tuple id="bs35r9">
    <status><basic>open</basic></status>
    <contact priority="0.8">im:someone@mobilecarrier.net</contact>
    <note xml:lang="en">Don't Disturb Please!</note>
    <note xml:lang="fr">Ne derangez pas, s'il vous plait</note>
    <timestamp>2001-10-27T16:49:29Z</timestamp>
  </tuple>
  <tuple id="eg92n8">
    <status><basic>open</basic></status>
    <contact priority="1.0">mailto:someone@example.com</contact>
  </tuple>
  <note>I'll be in Tokyo next week</note>
  <dm:person id="p1"><rpid:activities><rpid:away/></rpid:activities></dm:person>
</presence>
)";

// Only the id differs between dialogs (d0, d1 and so on), so the body grows by almost the same
// number of bytes for each one and time per dialog can be compared across sizes.
std::string dialogs(int n) {
  std::string body = "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"7\" state=\"full\" "
                     "entity=\"sip:alice@example.com\">\n";
  for (int i = 0; i < n; ++i)
    body += "<dialog id=\"d" + std::to_string(i) +
            "\" call-id=\"a84b4c76e66710\" local-tag=\"1928301774\" direction=\"initiator\">"
            "<state event=\"rejected\" code=\"486\">terminated</state><duration>274</duration>"
            "<local><identity display=\"Alice\">sip:alice@example.com</identity>"
            "<target uri=\"sip:alice@pc33.example.com\"/></local>"
            "<remote><identity display=\"Bob\">sip:bob@example.org</identity></remote></dialog>\n";
  return body + "</dialog-info>\n";
}

// Each user gets an entity of its own, u0, u1 and so on, so that the users stay distinct in the
// list. The endpoint inside is the same text every time.
std::string conference(int users) {
  std::string body = "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" "
                     "entity=\"sips:conf233@example.com\" state=\"full\" version=\"1\">"
                     "<conference-description><subject>Agenda</subject></conference-description><users>";
  for (int i = 0; i < users; ++i)
    body += "<user entity=\"sip:u" + std::to_string(i) +
            "@example.com\"><display-text>User</display-text><endpoint entity=\"sip:e@example.com\">"
            "<status>connected</status><joining-method>dialed-in</joining-method>"
            "<media id=\"1\"><type>audio</type><status>sendrecv</status></media></endpoint></user>";
  return body + "</users></conference-info>";
}

void BM_PidfRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(PidfReader::read(kPidf));
  // Set once after the loop, as the total over all iterations; the library divides it by the
  // measured time to report bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPidf.size()));
}
BENCHMARK(BM_PidfRead);

void BM_PidfWrite(benchmark::State& state) {
  // Read once before the loop, so that only writing is timed. The same value is written in each
  // iteration, as the writer's input is not changed here.
  Presence p = PidfReader::read(kPidf).value();
  for (auto _ : state) benchmark::DoNotOptimize(PidfWriter::write(p));
}
BENCHMARK(BM_PidfWrite);

void BM_DialogInfoRead(benchmark::State& state) {
  std::string body = dialogs(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(DialogInfoReader::read(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
// One dialog shows mostly the fixed cost of a document, 64 mostly the cost per dialog. The
// argument reaches the benchmark as state.range(0).
BENCHMARK(BM_DialogInfoRead)->Arg(1)->Arg(64);

void BM_ConferenceInfoRead(benchmark::State& state) {
  std::string body = conference(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(ConferenceInfoReader::read(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ConferenceInfoRead)->Arg(2)->Arg(256);

void BM_MessageSummaryRead(benchmark::State& state) {
  const std::string body =
      "Messages-Waiting: yes\r\nMessage-Account: sip:alice@vmail.example.com\r\nVoice-Message: 2/8 (0/2)\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(MessageSummaryReader::read(body));
}
BENCHMARK(BM_MessageSummaryRead);

// Two parties with one stream each, the smallest complete call. Both the writing benchmark and
// kRecording use it, so reading, tokenizing and writing all concern the same document.
RecordingMetadata two_party_recording() {
  RecordedCallDescription d;
  d.session_id = "hVpd7YQgRW2nD22h7q60JQ==";
  d.sip_session_id = "ab30317f1a784dc48ff824d0d3715d86;remote=47755a9de7794ba387653f2099600ef2";
  d.associate_time = "2026-12-16T14:00:00Z";
  d.parties.push_back(RecordedParty{"srfBElmCRp2QB23b7Mpk0w==", "sip:alice@example.com",
                                    {RecordedStream{"UAAMm5GRQKSCMVvLyl4rFw==", "1"}}, "Alice"});
  d.parties.push_back(RecordedParty{"zSfPoSvdSDCmU3A3TRDxAw==", "sip:bob@example.org",
                                    {RecordedStream{"i1Pz3to5hGk8fuXl+PbwCw==", "2"}}, "Bob"});
  return RecordingMetadata::from_description(d);
}

// Made by the writer itself, once, while the program's globals are set up. A change in the
// writer's output therefore changes the input of the reading benchmarks as well, and their times
// should be compared with that in mind.
const std::string kRecording = RecordingMetadataWriter::write(two_party_recording()).value();

// The floor under the reader: only the tokenizer, no model.
void BM_RecordingTokens(benchmark::State& state) {
  for (auto _ : state) {
    // next_token is called again and again on this one cursor and moves it forward, so each
    // iteration needs a new one set to the whole document.
    std::string_view cursor = kRecording;
    size_t tokens = 0;
    while (auto token = XmlReader::next_token(cursor)) {
      // There are two ways out: a false outer result ends the while, and a good result holding no
      // token is the end of the document. Only real tokens are counted.
      if (!*token) break;
      ++tokens;
    }
    // Using the count keeps the compiler from dropping the loop that produced it.
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecording.size()));
}
BENCHMARK(BM_RecordingTokens);

void BM_RecordingRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(RecordingMetadataReader::read(kRecording));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecording.size()));
}
BENCHMARK(BM_RecordingRead);

void BM_RecordingWrite(benchmark::State& state) {
  const RecordingMetadata m = two_party_recording();
  for (auto _ : state) benchmark::DoNotOptimize(RecordingMetadataWriter::write(m));
  // kRecording is the writer's output for this same description, so its size is what one iteration
  // writes and the rate is in bytes of output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRecording.size()));
}
BENCHMARK(BM_RecordingWrite);

}  // namespace
