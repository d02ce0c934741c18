/* The network test's echo call through tovrek.h alone: a call placed with a
 * media address to sipp's UAS, whose -rtp_echo sends back what the host's
 * media socket sends it, is measured and hung up by the stack after echo_ms;
 * an echo call whose media never starts reports no echo. A peer that is not
 * installed skips (exit 77), except under CI=true, where it fails. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "harness.h"
#include "loopback_host.h"
#include "media_legs.h"
#include "peer_files.h"

#define ECHO_MS 1000u

typedef struct EchoSeen {
  size_t results;
  TovrekNetworkTestEvent result;
  uint64_t placed_at;
  uint64_t result_at;
  const LoopbackHost* host;
} EchoSeen;

static void echo_on_event(const TovrekEvent* event, void* arg) {
  EchoSeen* seen = (EchoSeen*)arg;
  if (event->kind != TOVREK_EVENT_KIND_NETWORK_TEST) return;
  ++seen->results;
  seen->result = event->payload.network_test;
  seen->result_at = loopback_now(seen->host);
}

static void echo_unhurried(TovrekStackConfig* config, void* arg) {
  (void)arg;
  config->timer_t1_ms = 4000;
  config->timer_t2_ms = 8000;
}

static int echo_result_in(LoopbackHost* host, void* arg) {
  (void)host;
  return ((EchoSeen*)arg)->results > 0;
}

static int echo_call_ended(LoopbackHost* host, void* arg) {
  (void)arg;
  return host->calls_ended > 0;
}

/* A call from a stack on loopback to `destination` with its audio at `leg`,
 * and a network test measuring it as the echo call. */
static void echo_place(LoopbackHost* host, EchoSeen* seen, const char* destination, const MediaLeg* leg,
                       TovrekHandle* out_call, uint32_t timeout_ms) {
  CHECK(loopback_open_with(host, echo_unhurried, NULL) == 0);
  memset(seen, 0, sizeof *seen);
  seen->host = host;
  host->on_event = echo_on_event;
  host->hook_arg = seen;
  char target[64];
  snprintf(target, sizeof target, "sip:echo@%s", destination);
  TovrekCallConfig call_config = media_leg_call_config(leg, target, destination, "PCMU");
  *out_call = TOVREK_HANDLE_NONE;
  seen->placed_at = loopback_now(host);
  const TovrekHandle account = loopback_add_account(host, destination);
  CHECK_STATUS(tovrek_call_place(host->stack, account, &call_config, out_call, loopback_now(host)),
               TOVREK_STATUS_OK);
  TovrekNetworkTestConfig test;
  memset(&test, 0, sizeof test);
  test.size = sizeof test;
  test.echo_call = *out_call;
  test.echo_ms = ECHO_MS;
  test.timeout_ms = timeout_ms;
  uint32_t number = 99;
  CHECK_STATUS(tovrek_stack_network_test(host->stack, &test, loopback_now(host), &number), TOVREK_STATUS_OK);
}

/* sipp echoes what the host's media socket sends; the stack measures it. */
static int echo_at_sipp(void) {
  if (!peer_installed("sipp")) return peer_skip("sipp is not installed");
  const uint16_t sipp_port = loopback_free_port(SOCK_DGRAM);
  const uint16_t echo_port = loopback_free_port(SOCK_DGRAM);
  char port_text[16], echo_text[16], destination[32], log[300];
  snprintf(port_text, sizeof port_text, "%u", (unsigned)sipp_port);
  snprintf(echo_text, sizeof echo_text, "%u", (unsigned)echo_port);
  snprintf(destination, sizeof destination, "127.0.0.1:%u", (unsigned)sipp_port);
  peer_scratch_path(log, sizeof log, "sipp-echo.log");
  MediaLeg leg;
  CHECK(media_leg_open(&leg, 1004.0) == 0);
  leg.sample_rate = 8000;
  LoopbackHost host;
  EchoSeen seen;
  TovrekHandle call;
  echo_place(&host, &seen, destination, &leg, &call, 30000);
  char* argv[] = {"sipp", "-sn", "uas", "-i", "127.0.0.1", "-p", port_text, "-mi", "127.0.0.1", "-mp", echo_text,
                  "-rtp_echo", "-m", "1", "-nostdin", NULL};
  LoopbackPeer sipp;
  CHECK(loopback_spawn(&host, &sipp, argv, log, 60000) == 0);

  /* Until the stack reports, the host runs the call's audio every 20 ms of its clock. */
  const uint64_t deadline = loopback_now(&host) + 40000;
  uint64_t next_frame = 0;
  while (seen.results == 0 && loopback_now(&host) < deadline) {
    loopback_turn(&host, 5);
    if (host.calls_confirmed == 0 || seen.results > 0 || host.calls_ended > 0) continue;
    if (leg.media == TOVREK_HANDLE_NONE) {
      CHECK_STATUS(tovrek_call_media(host.stack, call, &leg.media), TOVREK_STATUS_OK);
      next_frame = loopback_now(&host);
    }
    leg.now_ms = loopback_now(&host);
    if (leg.now_ms < next_frame) {
      media_leg_feed(&leg, 0);
      continue;
    }
    next_frame += 20;
    media_leg_frame(&leg);
  }
  CHECK(seen.results == 1);
  CHECK(seen.result.echo == TOVREK_NETWORK_PROBE_ANSWERED);
  CHECK(seen.result.loss_percent < 100.0f);
  /* The stack hung the call up itself (the host never does), once echo_ms
   * had passed; how much came back by then depends on the machine's load. */
  CHECK(leg.outcomes[TOVREK_RECEIVE_OUTCOME_RTP] > 0);
  CHECK(seen.result_at >= seen.placed_at + ECHO_MS);
  CHECK(loopback_run_until(&host, echo_call_ended, NULL, 30000));
  CHECK(loopback_run_peer(&host, &sipp) == 0);
  if (harness_failures > 0) {
    fprintf(stderr, "echo %u loss %.1f%%, placed at %llu, result at %llu, received %zu, sent %zu\n",
            seen.result.echo, seen.result.loss_percent, (unsigned long long)seen.placed_at,
            (unsigned long long)seen.result_at, leg.outcomes[TOVREK_RECEIVE_OUTCOME_RTP], leg.datagrams_sent);
  }
  if (leg.media != TOVREK_HANDLE_NONE) CHECK_STATUS(tovrek_media_release(leg.media), TOVREK_STATUS_OK);
  loopback_close(&host);
  media_leg_close(&leg);
  return harness_failures == 0 ? 0 : 1;
}

/* An echo call nobody answers: no media, so no echo by the test's deadline. */
static int echo_never_starts(void) {
  MediaLeg leg;
  CHECK(media_leg_open(&leg, 1004.0) == 0);
  char destination[32];
  snprintf(destination, sizeof destination, "127.0.0.1:%u", (unsigned)loopback_free_port(SOCK_DGRAM));
  LoopbackHost host;
  EchoSeen seen;
  TovrekHandle call;
  echo_place(&host, &seen, destination, &leg, &call, 500);
  CHECK(loopback_run_until(&host, echo_result_in, &seen, 30000));
  CHECK(seen.result.echo == TOVREK_NETWORK_PROBE_NO_ANSWER);
  loopback_close(&host);
  media_leg_close(&leg);
  return harness_failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "--never-starts") == 0) return echo_never_starts();
  if (peer_scratch_open("tovrek-ffi-echo") != 0) return 1;
  const int result = echo_at_sipp();
  peer_scratch_close(result);
  return result;
}
