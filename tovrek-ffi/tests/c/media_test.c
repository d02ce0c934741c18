/* Two stacks in one process on loopback UDP, through tovrek.h alone: one
 * places a call with a media address, the other answers with one, and each
 * end runs the call's audio through its media handles over real sockets. For
 * every codec of the build a 1004 Hz tone crosses both ways; a second handle
 * of a call outlives the first one's release; once the call is hung up every
 * handle answers 9 until it is released, and 3 after. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness.h"
#include "loopback_host.h"
#include "media_legs.h"
#include "media_pair.h"
#include "ogg_opus.h"
#include "peer_files.h"

#define MEDIA_TONE_HZ 1004.0
#define MEDIA_PERIODS 50

static const char kMediaEndedText[] = "this call's media has ended: ";

/* What the answering stack takes: every codec of the build (some are built in
 * but taken only when named) and the caller's SRTP. */
static char media_all_codecs[256];

static void media_check_ended(TovrekHandle media) {
  int16_t frame[MEDIA_LEG_MAX_FRAME];
  CHECK_STATUS(tovrek_media_playback(media, frame, MEDIA_LEG_MAX_FRAME, NULL, NULL), TOVREK_STATUS_WRONG_STATE);
  CHECK_TEXT(harness_last_error(), kMediaEndedText);
  CHECK_STATUS(tovrek_media_release(media), TOVREK_STATUS_OK);
  CHECK_STATUS(tovrek_media_release(media), TOVREK_STATUS_STALE_HANDLE);
}

/* The Opus payloads the caller sent, in order. */
typedef struct MediaOpusPayloads {
  uint8_t data[MEDIA_PERIODS][TOVREK_MEDIA_PACKET_BYTES];
  size_t len[MEDIA_PERIODS];
  size_t count;
} MediaOpusPayloads;

static void media_keep_payload(const uint8_t* packet, size_t len, void* arg) {
  MediaOpusPayloads* kept = (MediaOpusPayloads*)arg;
  size_t payload_len = 0;
  const uint8_t* payload = rtp_payload(packet, len, &payload_len);
  CHECK(payload != NULL);
  if (payload == NULL || kept->count >= MEDIA_PERIODS) return;
  memcpy(kept->data[kept->count], payload, payload_len);
  kept->len[kept->count++] = payload_len;
}

static int media_have_opusdec;

/* opusdec's reading of the payloads, written as an Ogg Opus file: the tone's
 * share over the last 200 ms it decoded. */
static double media_opusdec_share(const MediaOpusPayloads* kept) {
  char ogg[300], wav[300], log[300], command[1200];
  peer_scratch_path(ogg, sizeof ogg, "sent.opus");
  peer_scratch_path(wav, sizeof wav, "sent.wav");
  peer_scratch_path(log, sizeof log, "opusdec.log");
  OggOpusWriter writer;
  CHECK(ogg_opus_open(&writer, ogg) == 0);
  for (size_t i = 0; i < kept->count; ++i) ogg_opus_packet(&writer, kept->data[i], kept->len[i], 960, i + 1 == kept->count);
  CHECK(ogg_opus_close(&writer) == 0);
  snprintf(command, sizeof command, "opusdec --quiet --rate 48000 %s %s > %s 2>&1", ogg, wav, log);
  CHECK(system(command) == 0);
  FILE* f = fopen(wav, "rb");
  CHECK(f != NULL);
  if (f == NULL) return 0;
  static uint8_t bytes[MEDIA_PERIODS * 960 * 2 + 4096];
  size_t n = fread(bytes, 1, sizeof bytes, f);
  fclose(f);
  /* The samples follow the "data" chunk's size; the header before may vary. */
  size_t at = 12;
  while (at + 8 <= n && memcmp(bytes + at, "data", 4) != 0) {
    at += 8 + ((size_t)bytes[at + 4] | (size_t)bytes[at + 5] << 8 | (size_t)bytes[at + 6] << 16 | (size_t)bytes[at + 7] << 24);
  }
  CHECK(at + 8 <= n);
  if (at + 8 > n) return 0;
  const size_t samples = (n - at - 8) / 2;
  const size_t window = 9600;
  CHECK(samples >= window);
  if (samples < window) return 0;
  static int16_t pcm[9600];
  const uint8_t* last = bytes + at + 8 + (samples - window) * 2;
  for (size_t i = 0; i < window; ++i) pcm[i] = (int16_t)(last[2 * i] | last[2 * i + 1] << 8);
  return media_tone_share(pcm, window, MEDIA_TONE_HZ, 48000);
}

typedef struct MediaCase {
  const char* codec;
  uint32_t sample_rate;
  TovrekSrtp srtp;
  const char* offer_line; /* what the offer holds for that srtp */
} MediaCase;

/* One call carrying the tone both ways with the case's codec alone offered. */
static void media_call_case(const MediaCase* c) {
  const int before = harness_failures;
  MediaLeg caller_leg, answerer_leg;
  CHECK(media_leg_open(&caller_leg, MEDIA_TONE_HZ) == 0);
  CHECK(media_leg_open(&answerer_leg, MEDIA_TONE_HZ) == 0);
  static MediaOpusPayloads kept;
  kept.count = 0;
  const int opus = media_have_opusdec && strcmp(c->codec, "opus") == 0 && c->srtp == TOVREK_SRTP_NOT_OFFERED;
  if (opus) {
    caller_leg.on_sent = media_keep_payload;
    caller_leg.sent_arg = &kept;
  }
  MediaPair pair;
  const MediaPairSetup setup = {c->codec, media_all_codecs, c->srtp, TOVREK_ICE_DEFAULT, TOVREK_TOGGLE_DEFAULT};
  CHECK(media_pair_call(&pair, &setup, &caller_leg, &answerer_leg) == 0);

  /* Two handles of the placed call: the first released, the second runs it. */
  TovrekHandle first = media_handle(&pair.caller, pair.placed);
  caller_leg.media = media_handle(&pair.caller, pair.placed);
  answerer_leg.media = media_handle(&pair.answerer, pair.incoming);
  CHECK(first != caller_leg.media);
  CHECK_STATUS(tovrek_media_release(first), TOVREK_STATUS_OK);
  CHECK_STATUS(tovrek_media_release(first), TOVREK_STATUS_STALE_HANDLE);
  CHECK_STATUS(tovrek_media_playback(first, NULL, 0, NULL, NULL), TOVREK_STATUS_STALE_HANDLE);
  const MediaLeg* legs[2] = {&caller_leg, &answerer_leg};
  /* What was offered, as the INVITE carried it. */
  CHECK(pair.caller.first_invite_len > 0);
  pair.caller.first_invite[pair.caller.first_invite_len < sizeof pair.caller.first_invite ? pair.caller.first_invite_len
                                                                                         : sizeof pair.caller.first_invite - 1] = '\0';
  CHECK(harness_contains(pair.caller.first_invite, c->offer_line));
  caller_leg.sample_rate = answerer_leg.sample_rate = c->sample_rate;
  caller_leg.now_ms = loopback_now(&pair.caller);
  answerer_leg.now_ms = loopback_now(&pair.answerer);
  if (c->srtp == TOVREK_SRTP_DTLS_REQUIRED) {
    /* Before a handshake packet has crossed, RTP from the far end has no keys to open it. */
    const uint8_t early[32] = {0x80, 96, 0, 1, 0, 0, 0, 160, 1, 2, 3, 4};
    uint32_t outcome = 99;
    CHECK_STATUS(tovrek_media_receive(answerer_leg.media, early, sizeof early, caller_leg.address,
                                      strlen(caller_leg.address), answerer_leg.now_ms, &outcome),
                 TOVREK_STATUS_OK);
    CHECK(outcome == TOVREK_RECEIVE_OUTCOME_BEFORE_KEYS);
  }
  for (int i = 0; i < MEDIA_PERIODS; ++i) media_legs_period(&caller_leg, &answerer_leg, 0.8);
  for (int i = 0; i < 2; ++i) {
    CHECK(legs[i]->outcomes[TOVREK_RECEIVE_OUTCOME_RTP] >= MEDIA_PERIODS - 10);
    CHECK(legs[i]->decoded_tone_frames >= MEDIA_PERIODS / 2);
    CHECK(legs[i]->last_kind == TOVREK_FRAME_KIND_DECODED);
    CHECK(legs[i]->last_share >= 0.8);
  }
  if (opus) {
    CHECK(kept.count >= MEDIA_PERIODS - 10);
    double share = media_opusdec_share(&kept);
    CHECK(share >= 0.8);
    if (share < 0.8) fprintf(stderr, "opusdec: tone share %.3f\n", share);
  }

  CHECK_STATUS(tovrek_call_hangup(pair.caller.stack, pair.placed, loopback_now(&pair.caller)), TOVREK_STATUS_OK);
  CHECK(media_turn_until(&pair, media_pair_ended));
  media_check_ended(caller_leg.media);
  media_check_ended(answerer_leg.media);
  if (harness_failures != before) {
    fprintf(stderr, "%s\ncodec %s srtp %u: rtp %zu/%zu, tone frames %zu/%zu, last kind %u/%u share %.3f/%.3f\n", pair.caller.first_invite,
            c->codec, c->srtp, caller_leg.outcomes[1], answerer_leg.outcomes[1], caller_leg.decoded_tone_frames,
            answerer_leg.decoded_tone_frames, caller_leg.last_kind, answerer_leg.last_kind, caller_leg.last_share,
            answerer_leg.last_share);
  }
  media_pair_close(&pair);
  media_leg_close(&caller_leg);
  media_leg_close(&answerer_leg);
}

int main(void) {
  if (peer_scratch_open("tovrek-ffi-media") != 0) return 1;
  media_have_opusdec = peer_installed("opusdec");
  if (!media_have_opusdec && peer_skip("opusdec is not installed") == 1) return 1;
  size_t count = 0;
  CHECK_STATUS(tovrek_codec_count(&count), TOVREK_STATUS_OK);
  CHECK(count > 0);
  TovrekCodecInfo codecs[16];
  CHECK(count <= 16);
  for (size_t i = 0; i < count && i < 16; ++i) {
    memset(&codecs[i], 0, sizeof codecs[i]);
    codecs[i].size = sizeof codecs[i];
    CHECK_STATUS(tovrek_codec_at(i, &codecs[i]), TOVREK_STATUS_OK);
    const size_t at = strlen(media_all_codecs);
    snprintf(media_all_codecs + at, sizeof media_all_codecs - at, "%s%s", at > 0 ? "," : "",
             tovrek_codec_name(codecs[i].codec));
  }
  /* Every codec of the build in clear, then keyed by SDES and by DTLS-SRTP. */
  for (size_t i = 0; i < count && i < 16; ++i) {
    const TovrekCodecInfo codec = codecs[i];
    const MediaCase clear = {tovrek_codec_name(codec.codec), codec.sample_rate, TOVREK_SRTP_NOT_OFFERED, " RTP/AVP "};
    media_call_case(&clear);
  }
  const MediaCase secured[] = {{"PCMU", 8000, TOVREK_SRTP_REQUIRED, "a=crypto:"},
                               {"opus", 48000, TOVREK_SRTP_DTLS_REQUIRED, "a=fingerprint:"}};
  for (size_t i = 0; i < sizeof secured / sizeof secured[0]; ++i) media_call_case(&secured[i]);
  const int result = harness_failures == 0 ? 0 : 1;
  peer_scratch_close(result);
  return result;
}
