/* The pair ICE selects on a call between two stacks over real UDP sockets,
 * through tovrek.h alone: ICE agents take no loopback address, so the media
 * goes on a local address the test gives (a veth interface of a network
 * namespace of its own). The rest of what a call's media tells the host is
 * tested on the in-memory wire (tests/media/media_pair_wire_test.cpp). */
#define _GNU_SOURCE
#include <stdio.h>
#include <string.h>

#include "harness.h"
#include "loopback_host.h"
#include "media_legs.h"
#include "media_pair.h"

#define INFO_TONE_HZ 1004.0
#define INFO_MAX_PERIODS 250

typedef struct InfoCall {
  MediaLeg caller_leg;
  MediaLeg answerer_leg;
  MediaPair pair;
} InfoCall;

/* The call's media sockets on `ip`; SIP stays on loopback. */
static int info_call_open(InfoCall* call, const MediaPairSetup* setup, const char* ip) {
  if (media_leg_open_at(&call->caller_leg, INFO_TONE_HZ, ip) != 0 ||
      media_leg_open_at(&call->answerer_leg, INFO_TONE_HZ, ip) != 0)
    return -1;
  if (media_pair_call(&call->pair, setup, &call->caller_leg, &call->answerer_leg) != 0) return -1;
  call->caller_leg.media = media_handle(&call->pair.caller, call->pair.placed);
  call->answerer_leg.media = media_handle(&call->pair.answerer, call->pair.incoming);
  call->caller_leg.sample_rate = call->answerer_leg.sample_rate = 8000;
  return 0;
}

/* One 20 ms period of both legs on the stacks' own clocks, the stacks polled
 * so that their calls' timers (ICE's pacing among them) run. */
static void info_period(InfoCall* call) {
  call->caller_leg.now_ms = loopback_now(&call->pair.caller);
  call->answerer_leg.now_ms = loopback_now(&call->pair.answerer);
  media_legs_period(&call->caller_leg, &call->answerer_leg, 0.0);
  loopback_turn(&call->pair.caller, 0);
  loopback_turn(&call->pair.answerer, 0);
}

static void info_call_close(InfoCall* call) {
  tovrek_media_release(call->caller_leg.media);
  tovrek_media_release(call->answerer_leg.media);
  media_pair_close(&call->pair);
  media_leg_close(&call->caller_leg);
  media_leg_close(&call->answerer_leg);
}

static size_t info_path_count(TovrekHandle media) {
  size_t count = 99;
  CHECK_STATUS(tovrek_media_path_candidate_count(media, &count), TOVREK_STATUS_OK);
  return count;
}

/* The selected row among the call's paths, or -1. */
static int info_selected_path(TovrekHandle media, TovrekPathCandidate* out, char* local, char* remote) {
  const size_t count = info_path_count(media);
  for (size_t i = 0; i < count; ++i) {
    memset(out, 0, sizeof *out);
    out->size = sizeof *out;
    out->local = local;
    out->local_capacity = TOVREK_ADDRESS_BYTES;
    out->remote = remote;
    out->remote_capacity = TOVREK_ADDRESS_BYTES;
    CHECK_STATUS(tovrek_media_path_candidate_at(media, i, out), TOVREK_STATUS_OK);
    if (out->kind == TOVREK_PATH_KIND_PAIR && out->outcome == TOVREK_PATH_OUTCOME_SELECTED) return (int)i;
  }
  return -1;
}

/* ICE at both ends, whose agents take no loopback address: media on `ip`,
 * and the pair between the two media sockets is selected. */
static void info_ice(const char* ip) {
  const MediaPairSetup setup = {"PCMU", "PCMU", TOVREK_SRTP_NOT_OFFERED, TOVREK_ICE_OFFERED, TOVREK_TOGGLE_DEFAULT};
  InfoCall call;
  CHECK(info_call_open(&call, &setup, ip) == 0);
  TovrekPathCandidate path;
  char local[TOVREK_ADDRESS_BYTES], remote[TOVREK_ADDRESS_BYTES];
  int selected = -1;
  /* The agents pace their checks on the stacks' clocks: a deadline, not a count of periods. */
  const uint64_t deadline = loopback_now(&call.pair.caller) + 20000;
  while (selected < 0 && loopback_now(&call.pair.caller) < deadline) {
    info_period(&call);
    selected = info_selected_path(call.caller_leg.media, &path, local, remote);
  }
  CHECK(selected >= 0);
  if (selected < 0) {
    const size_t count = info_path_count(call.caller_leg.media);
    fprintf(stderr, "%zu paths, last kind %u outcome %u code %u %s -> %s\n", count, path.kind, path.outcome, path.code,
            local, remote);
    const MediaLeg* legs[2] = {&call.caller_leg, &call.answerer_leg};
    for (int i = 0; i < 2; ++i)
      fprintf(stderr, "leg %d sent %zu, outcomes %zu %zu %zu %zu %zu %zu %zu %zu\n", i, legs[i]->datagrams_sent,
              legs[i]->outcomes[0], legs[i]->outcomes[1], legs[i]->outcomes[2], legs[i]->outcomes[3],
              legs[i]->outcomes[4], legs[i]->outcomes[5], legs[i]->outcomes[6], legs[i]->outcomes[7]);
  }
  if (selected >= 0) {
    CHECK(path.size == sizeof path);
    CHECK(path.priority > 0);
    CHECK(path.code == 0);
    CHECK(path.local_kind == TOVREK_CANDIDATE_KIND_HOST);
    CHECK(path.remote_kind == TOVREK_CANDIDATE_KIND_HOST);
    CHECK(path.local_len == strlen(call.caller_leg.address) && strcmp(local, call.caller_leg.address) == 0);
    CHECK(path.remote_len == strlen(call.answerer_leg.address) && strcmp(remote, call.answerer_leg.address) == 0);
    CHECK(path.local == local && path.remote == remote && path.local_capacity == TOVREK_ADDRESS_BYTES);
  }
  info_call_close(&call);
}

/* --ice and a local address that is not loopback (the test runs it in a
 * network namespace of its own). */
int main(int argc, char** argv) {
  if (argc != 3 || strcmp(argv[1], "--ice") != 0) {
    fprintf(stderr, "usage: %s --ice <local address>\n", argv[0]);
    return 2;
  }
  info_ice(argv[2]);
  return harness_failures == 0 ? 0 : 1;
}
