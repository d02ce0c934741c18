// Reading and writing the event bodies of subscriptions and publications.
#include <benchmark/benchmark.h>

#include <string>

#include "tovrek-ua/conference/conference_info.hpp"
#include "tovrek-ua/presence/pidf.hpp"
#include "tovrek-ua/subscription/dialog_info.hpp"
#include "tovrek-ua/subscription/message_summary.hpp"

namespace {

using namespace tovrek::ua;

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
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPidf.size()));
}
BENCHMARK(BM_PidfRead);

void BM_PidfWrite(benchmark::State& state) {
  Presence p = PidfReader::read(kPidf).value();
  for (auto _ : state) benchmark::DoNotOptimize(PidfWriter::write(p));
}
BENCHMARK(BM_PidfWrite);

void BM_DialogInfoRead(benchmark::State& state) {
  std::string body = dialogs(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(DialogInfoReader::read(body));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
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

}  // namespace
