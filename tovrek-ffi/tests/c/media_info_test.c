/* What a call's media tells the host about itself, through tovrek.h alone, on
 * calls between two stacks on loopback UDP: the codecs this end weighed and
 * what became of each, how the stream is keyed (in clear, SDES, DTLS-SRTP
 * before and after its handshake), the pair ICE selected, the negotiated
 * media and the statistics of what crossed. */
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

static TovrekStreamEncryption info_encryption(TovrekHandle media) {
  size_t count = 0;
  CHECK_STATUS(tovrek_media_encryption_count(media, &count), TOVREK_STATUS_OK);
  CHECK(count == 1);
  TovrekStreamEncryption e;
  memset(&e, 0, sizeof e);
  e.size = sizeof e;
  CHECK_STATUS(tovrek_media_encryption_at(media, 0, &e), TOVREK_STATUS_OK);
  CHECK(e.size == sizeof e);
  CHECK(e.media == TOVREK_MEDIA_KIND_AUDIO);
  return e;
}

static TovrekMediaInfo info_of(TovrekHandle media) {
  TovrekMediaInfo info;
  memset(&info, 0, sizeof info);
  info.size = sizeof info;
  CHECK_STATUS(tovrek_media_info(media, &info), TOVREK_STATUS_OK);
  return info;
}

static size_t info_path_count(TovrekHandle media) {
  size_t count = 99;
  CHECK_STATUS(tovrek_media_path_candidate_count(media, &count), TOVREK_STATUS_OK);
  return count;
}

/* This end's order PCMU, opus, G722 answering a far end that offers PCMU and
 * G722: PCMU is chosen, opus was not named, G722 lost to PCMU. */
static void info_codec_candidates(void) {
  const MediaPairSetup setup = {"PCMU,G722", "PCMU,opus,G722", TOVREK_SRTP_NOT_OFFERED, TOVREK_ICE_DEFAULT,
                                TOVREK_TOGGLE_DEFAULT};
  InfoCall call;
  CHECK(info_call_open(&call, &setup, "127.0.0.1") == 0);
  const TovrekHandle media = call.answerer_leg.media;
  size_t count = 0;
  CHECK_STATUS(tovrek_media_codec_candidate_count(media, &count), TOVREK_STATUS_OK);
  CHECK(count == 3);
  const uint32_t expected[3][3] = {{TOVREK_CODEC_PCMU, TOVREK_CODEC_OUTCOME_CHOSEN, TOVREK_CODEC_UNKNOWN},
                                   {TOVREK_CODEC_OPUS, TOVREK_CODEC_OUTCOME_NOT_NAMED, TOVREK_CODEC_UNKNOWN},
                                   {TOVREK_CODEC_G722, TOVREK_CODEC_OUTCOME_OUTRANKED, TOVREK_CODEC_PCMU}};
  for (size_t i = 0; i < 3; ++i) {
    TovrekCodecCandidate c;
    memset(&c, 0xff, sizeof c);
    c.size = sizeof c;
    CHECK_STATUS(tovrek_media_codec_candidate_at(media, i, &c), TOVREK_STATUS_OK);
    CHECK(c.size == sizeof c);
    CHECK(c.codec == expected[i][0]);
    CHECK(c.outcome == expected[i][1]);
    CHECK(c.outranked_by == expected[i][2]);
    CHECK(c.reserved == 0);
  }
  TovrekCodecCandidate past;
  memset(&past, 0, sizeof past);
  past.size = sizeof past;
  CHECK_STATUS(tovrek_media_codec_candidate_at(media, count, &past), TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK_TEXT(harness_last_error(), "there is no candidate 3; this call had 3 in the running");

  /* A call in clear and without ICE. */
  const TovrekMediaInfo info = info_of(media);
  CHECK(info.codec == TOVREK_CODEC_PCMU);
  CHECK(info.secured == 0);
  CHECK(info.recording == 0 && info.recorded_ms == 0);
  CHECK(info.feedback == 0 && info.generic_nack == 0 && info.reduced_size == 0);
  const TovrekStreamEncryption e = info_encryption(media);
  CHECK(e.encrypted == 0 && e.key_exchange == TOVREK_KEY_EXCHANGE_NONE && e.suite == 0 && e.authenticated == 0 &&
        e.awaiting_keys == 0);
  CHECK(info_path_count(media) == 0);
  CHECK(info_path_count(call.caller_leg.media) == 0);

  /* What crossed, as the statistics count it. */
  for (int i = 0; i < 10; ++i) info_period(&call);
  TovrekStreamStats stats;
  memset(&stats, 0, sizeof stats);
  stats.size = sizeof stats;
  CHECK_STATUS(tovrek_media_statistics(media, call.answerer_leg.now_ms, &stats), TOVREK_STATUS_OK);
  CHECK(stats.size == sizeof stats);
  CHECK(stats.codec == TOVREK_CODEC_PCMU);
  CHECK(stats.packets_sent >= 8);
  CHECK(stats.packets_received >= 8);
  info_call_close(&call);
}

/* SDES: keyed from the start, never authenticated. */
static void info_sdes(void) {
  const MediaPairSetup setup = {"PCMU", "PCMU", TOVREK_SRTP_REQUIRED, TOVREK_ICE_DEFAULT, TOVREK_TOGGLE_DEFAULT};
  InfoCall call;
  CHECK(info_call_open(&call, &setup, "127.0.0.1") == 0);
  const TovrekHandle ends[2] = {call.caller_leg.media, call.answerer_leg.media};
  for (int i = 0; i < 2; ++i) {
    const TovrekStreamEncryption e = info_encryption(ends[i]);
    CHECK(e.encrypted == 1);
    CHECK(e.key_exchange == TOVREK_KEY_EXCHANGE_SDES);
    CHECK(e.suite >= TOVREK_SRTP_SUITE_AES_CM_128_HMAC_SHA1_80 && e.suite <= TOVREK_SRTP_SUITE_AEAD_AES_256_GCM);
    CHECK(e.authenticated == 0);
    CHECK(e.awaiting_keys == 0);
    CHECK(info_of(ends[i]).secured == 1);
  }
  CHECK(info_encryption(ends[0]).suite == info_encryption(ends[1]).suite);
  info_call_close(&call);
}

/* RTCP feedback asked for by both ends: RTP/AVPF with Generic NACKs and
 * reduced-size RTCP at both; a call without it reads all three 0 (above). */
static void info_feedback(void) {
  const MediaPairSetup setup = {"PCMU", "PCMU", TOVREK_SRTP_NOT_OFFERED, TOVREK_ICE_DEFAULT, TOVREK_TOGGLE_ON};
  InfoCall call;
  CHECK(info_call_open(&call, &setup, "127.0.0.1") == 0);
  const TovrekHandle ends[2] = {call.caller_leg.media, call.answerer_leg.media};
  for (int i = 0; i < 2; ++i) {
    const TovrekMediaInfo info = info_of(ends[i]);
    CHECK(info.feedback == 1);
    CHECK(info.generic_nack == 1);
    CHECK(info.reduced_size == 1);
  }
  info_call_close(&call);
}

static int info_keyed(TovrekHandle media) { return info_encryption(media).encrypted == 1; }

/* DTLS-SRTP: awaiting its keys until the handshake has crossed, then keyed
 * and authenticated at both ends. */
static void info_dtls(void) {
  const MediaPairSetup setup = {"PCMU", "PCMU", TOVREK_SRTP_DTLS_REQUIRED, TOVREK_ICE_DEFAULT, TOVREK_TOGGLE_DEFAULT};
  InfoCall call;
  CHECK(info_call_open(&call, &setup, "127.0.0.1") == 0);
  const TovrekHandle ends[2] = {call.caller_leg.media, call.answerer_leg.media};
  for (int i = 0; i < 2; ++i) {
    const TovrekStreamEncryption e = info_encryption(ends[i]);
    CHECK(e.encrypted == 0);
    CHECK(e.key_exchange == TOVREK_KEY_EXCHANGE_DTLS_SRTP);
    CHECK(e.suite == 0);
    CHECK(e.authenticated == 0);
    CHECK(e.awaiting_keys == 1);
    CHECK(info_of(ends[i]).secured == 1);
  }
  for (int i = 0; i < INFO_MAX_PERIODS && !(info_keyed(ends[0]) && info_keyed(ends[1])); ++i) info_period(&call);
  for (int i = 0; i < 2; ++i) {
    const TovrekStreamEncryption e = info_encryption(ends[i]);
    CHECK(e.encrypted == 1);
    CHECK(e.key_exchange == TOVREK_KEY_EXCHANGE_DTLS_SRTP);
    CHECK(e.suite >= TOVREK_SRTP_SUITE_AES_CM_128_HMAC_SHA1_80 && e.suite <= TOVREK_SRTP_SUITE_AEAD_AES_256_GCM);
    CHECK(e.authenticated == 1);
    CHECK(e.awaiting_keys == 0);
  }
  CHECK(info_encryption(ends[0]).suite == info_encryption(ends[1]).suite);
  info_call_close(&call);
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

/* With --ice and a local address that is not loopback (the test runs it in
 * a network namespace of its own), the ICE case alone. */
int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "--ice") == 0) {
    info_ice(argv[2]);
    return harness_failures == 0 ? 0 : 1;
  }
  TovrekCapabilities capabilities;
  memset(&capabilities, 0, sizeof capabilities);
  capabilities.size = sizeof capabilities;
  CHECK_STATUS(tovrek_capabilities(&capabilities), TOVREK_STATUS_OK);
  CHECK((capabilities.features & TOVREK_FEATURE_DTLS_SRTP) != 0);
  CHECK((capabilities.features & TOVREK_FEATURE_ICE) != 0);
  info_codec_candidates();
  info_sdes();
  info_dtls();
  info_feedback();
  return harness_failures == 0 ? 0 : 1;
}
