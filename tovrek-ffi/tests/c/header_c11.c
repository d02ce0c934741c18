/* Compiled as strict C11 against the public header, then run: the exports
   that are built answer as documented, and the ABI description agrees with
   the header for every struct. */
#include "tovrek.h"

#include <stdio.h>
#include <string.h>

static int failures = 0;

#define CHECK(condition)                                            \
  do {                                                              \
    if (!(condition)) {                                             \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                   \
    }                                                               \
  } while (0)

static const char* last_error(void) {
  static char text[512];
  text[0] = '\0';
  if (tovrek_last_error_message(text, sizeof text, NULL) != TOVREK_STATUS_OK) return "<unreadable>";
  return text;
}

struct NamedSize {
  const char* name;
  size_t size;
};

static const struct NamedSize kStructs[] = {
  {"tovrek_abi_version_t", sizeof(tovrek_abi_version_t)},
  {"tovrek_capabilities_t", sizeof(tovrek_capabilities_t)},
  {"tovrek_counters_t", sizeof(tovrek_counters_t)},
  {"tovrek_stack_config_t", sizeof(tovrek_stack_config_t)},
  {"tovrek_poll_result_t", sizeof(tovrek_poll_result_t)},
  {"tovrek_stack_settings_t", sizeof(tovrek_stack_settings_t)},
  {"tovrek_header_t", sizeof(tovrek_header_t)},
  {"tovrek_account_config_t", sizeof(tovrek_account_config_t)},
  {"tovrek_call_config_t", sizeof(tovrek_call_config_t)},
  {"tovrek_codec_info_t", sizeof(tovrek_codec_info_t)},
  {"tovrek_codec_candidate_t", sizeof(tovrek_codec_candidate_t)},
  {"tovrek_path_candidate_t", sizeof(tovrek_path_candidate_t)},
  {"tovrek_media_info_t", sizeof(tovrek_media_info_t)},
  {"tovrek_stream_stats_t", sizeof(tovrek_stream_stats_t)},
  {"tovrek_media_packet_t", sizeof(tovrek_media_packet_t)},
  {"tovrek_processor_frame_t", sizeof(tovrek_processor_frame_t)},
  {"tovrek_transmit_t", sizeof(tovrek_transmit_t)},
  {"tovrek_transport_failure_t", sizeof(tovrek_transport_failure_t)},
  {"tovrek_registration_event_t", sizeof(tovrek_registration_event_t)},
  {"tovrek_call_event_t", sizeof(tovrek_call_event_t)},
  {"tovrek_transfer_event_t", sizeof(tovrek_transfer_event_t)},
  {"tovrek_media_event_t", sizeof(tovrek_media_event_t)},
  {"tovrek_recovery_event_t", sizeof(tovrek_recovery_event_t)},
  {"tovrek_transport_wanted_event_t", sizeof(tovrek_transport_wanted_event_t)},
  {"tovrek_subscription_event_t", sizeof(tovrek_subscription_event_t)},
  {"tovrek_announce_event_t", sizeof(tovrek_announce_event_t)},
  {"tovrek_resolve_event_t", sizeof(tovrek_resolve_event_t)},
  {"tovrek_message_event_t", sizeof(tovrek_message_event_t)},
  {"tovrek_nat_event_t", sizeof(tovrek_nat_event_t)},
  {"tovrek_nat_relay_event_t", sizeof(tovrek_nat_relay_event_t)},
  {"tovrek_referral_event_t", sizeof(tovrek_referral_event_t)},
  {"tovrek_turn_stream_event_t", sizeof(tovrek_turn_stream_event_t)},
  {"tovrek_audio_event_t", sizeof(tovrek_audio_event_t)},
  {"tovrek_stun_server_event_t", sizeof(tovrek_stun_server_event_t)},
  {"tovrek_verification_event_t", sizeof(tovrek_verification_event_t)},
  {"tovrek_progress_event_t", sizeof(tovrek_progress_event_t)},
  {"tovrek_conference_event_t", sizeof(tovrek_conference_event_t)},
  {"tovrek_text_event_t", sizeof(tovrek_text_event_t)},
  {"tovrek_presence_event_t", sizeof(tovrek_presence_event_t)},
  {"tovrek_transport_failed_event_t", sizeof(tovrek_transport_failed_event_t)},
  {"tovrek_local_conference_event_t", sizeof(tovrek_local_conference_event_t)},
  {"tovrek_locate_event_t", sizeof(tovrek_locate_event_t)},
  {"tovrek_challenge_event_t", sizeof(tovrek_challenge_event_t)},
  {"tovrek_token_event_t", sizeof(tovrek_token_event_t)},
  {"tovrek_network_test_event_t", sizeof(tovrek_network_test_event_t)},
  {"tovrek_event_payload_t", sizeof(tovrek_event_payload_t)},
  {"tovrek_event_t", sizeof(tovrek_event_t)},
  {"tovrek_suspending_t", sizeof(tovrek_suspending_t)},
  {"tovrek_screen_request_t", sizeof(tovrek_screen_request_t)},
  {"tovrek_subscribe_config_t", sizeof(tovrek_subscribe_config_t)},
  {"tovrek_watched_dialog_t", sizeof(tovrek_watched_dialog_t)},
  {"tovrek_push_echo_t", sizeof(tovrek_push_echo_t)},
  {"tovrek_audio_device_t", sizeof(tovrek_audio_device_t)},
  {"tovrek_audio_info_t", sizeof(tovrek_audio_info_t)},
  {"tovrek_audio_transmit_t", sizeof(tovrek_audio_transmit_t)},
  {"tovrek_log_record_t", sizeof(tovrek_log_record_t)},
  {"tovrek_stir_config_t", sizeof(tovrek_stir_config_t)},
  {"tovrek_stream_encryption_t", sizeof(tovrek_stream_encryption_t)},
  {"tovrek_progress_config_t", sizeof(tovrek_progress_config_t)},
  {"tovrek_consent_tone_t", sizeof(tovrek_consent_tone_t)},
  {"tovrek_recording_options_t", sizeof(tovrek_recording_options_t)},
  {"tovrek_conference_t", sizeof(tovrek_conference_t)},
  {"tovrek_conference_user_t", sizeof(tovrek_conference_user_t)},
  {"tovrek_presence_t", sizeof(tovrek_presence_t)},
  {"tovrek_record_config_t", sizeof(tovrek_record_config_t)},
  {"tovrek_local_conference_config_t", sizeof(tovrek_local_conference_config_t)},
  {"tovrek_local_conference_info_t", sizeof(tovrek_local_conference_info_t)},
  {"tovrek_local_conference_member_t", sizeof(tovrek_local_conference_member_t)},
  {"tovrek_pinned_certificate_t", sizeof(tovrek_pinned_certificate_t)},
  {"tovrek_network_test_config_t", sizeof(tovrek_network_test_config_t)},
};

static void statuses_and_last_error(void) {
  CHECK(strcmp(tovrek_status_name(TOVREK_STATUS_OK), "ok") == 0);
  CHECK(tovrek_status_name(17) == NULL);
  CHECK(tovrek_status_name(27) == NULL);
  CHECK(TOVREK_HANDLE_NONE == 0);

  /* A fresh thread has no last error: one NUL is needed. */
  size_t needed = 0;
  char one = 'x';
  CHECK(tovrek_last_error_message(NULL, 0, &needed) == TOVREK_STATUS_BUFFER_TOO_SMALL && needed == 1);
  CHECK(tovrek_last_error_message(NULL, 4, &needed) == TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK(tovrek_last_error_message(&one, 1, NULL) == TOVREK_STATUS_OK && one == '\0');
}

static void abi_check(void) {
  CHECK(tovrek_abi_check(1, 0) == TOVREK_STATUS_OK);
  CHECK(tovrek_abi_check(1, 2) == TOVREK_STATUS_OK);
  CHECK(tovrek_abi_check(TOVREK_ABI_MAJOR, TOVREK_ABI_MINOR) == TOVREK_STATUS_OK);
  CHECK(strcmp(last_error(), "") == 0);
  CHECK(tovrek_abi_check(1, 3) == TOVREK_STATUS_UNSUPPORTED_VERSION);
  CHECK(strcmp(last_error(), "this library provides ABI 1.2 and the caller was built against 1.3") == 0);
  CHECK(tovrek_abi_check(2, 0) == TOVREK_STATUS_UNSUPPORTED_VERSION);
  CHECK(strcmp(last_error(), "this library provides ABI 1.2 and the caller was built against 2.0") == 0);
  CHECK(tovrek_abi_check(0, 9) == TOVREK_STATUS_UNSUPPORTED_VERSION);
}

static void abi_version(void) {
  TovrekAbiVersion version;
  memset(&version, 0, sizeof version);
  version.size = sizeof version;
  CHECK(tovrek_abi_version(&version) == TOVREK_STATUS_OK);
  CHECK(version.size == 24 && version.major == 1 && version.minor == 2 && version.patch == 0 && version.reserved == 0);

  /* A newer caller's larger struct: 24 bytes written, the tail zeroed. */
  unsigned char bigger[32];
  memset(bigger, 0xAB, sizeof bigger);
  size_t size = 32;
  memcpy(bigger, &size, sizeof size);
  memset(bigger + 8, 0, 24);
  memset(bigger + 24, 0xAB, 8);
  CHECK(tovrek_abi_version((TovrekAbiVersion*)(void*)bigger) == TOVREK_STATUS_OK);
  memcpy(&size, bigger, sizeof size);
  CHECK(size == 24);
  uint32_t major = 0;
  memcpy(&major, bigger + 8, sizeof major);
  CHECK(major == 1);
  for (int i = 24; i < 32; ++i) CHECK(bigger[i] == 0);

  CHECK(tovrek_abi_version(NULL) == TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "tovrek_abi_version is null") == 0);
  memset(&version, 0, sizeof version);
  version.size = 16;
  CHECK(tovrek_abi_version(&version) == TOVREK_STATUS_UNSUPPORTED_VERSION);
  CHECK(version.major == 0);
  version.size = 65537;
  CHECK(tovrek_abi_version(&version) == TOVREK_STATUS_UNSUPPORTED_VERSION);
}

static void struct_sizes(void) {
  size_t count = sizeof kStructs / sizeof kStructs[0];
  CHECK(count == 70);
  for (size_t i = 0; i < count; ++i) {
    size_t size = 0;
    TovrekStatus status = tovrek_abi_struct_size(kStructs[i].name, strlen(kStructs[i].name), &size);
    if (status != TOVREK_STATUS_OK || size != kStructs[i].size) {
      fprintf(stderr, "%s: status %u, size %zu, sizeof %zu\n", kStructs[i].name, (unsigned)status, size,
              kStructs[i].size);
      ++failures;
    }
  }

  size_t size = 0;
  CHECK(tovrek_abi_struct_size("tovrek_stack_config_t", 21, &size) == TOVREK_STATUS_OK && size == 432);
  CHECK(tovrek_abi_struct_size("tovrek_event_payload_t", 22, &size) == TOVREK_STATUS_OK && size == 328);
  CHECK(tovrek_abi_struct_size("TovrekStackConfig", 17, &size) == TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "this ABI has no struct called TovrekStackConfig") == 0);
  CHECK(tovrek_abi_struct_size("tovrek_stack_config", 19, &size) == TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "this ABI has no struct called tovrek_stack_config") == 0);
  CHECK(tovrek_abi_struct_size("TOVREK_STACK_CONFIG_T", 21, &size) == TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK(tovrek_abi_struct_size("tovrek_stack_config_t", 21, NULL) == TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "out_size is null") == 0);
  CHECK(tovrek_abi_struct_size(NULL, 0, &size) == TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "name is empty") == 0);
  CHECK(tovrek_abi_struct_size("", 0, &size) == TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "name is empty") == 0);
  CHECK(tovrek_abi_struct_size(NULL, 4, &size) == TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK(tovrek_abi_struct_size("tovrek\n", 7, &size) == TOVREK_STATUS_INVALID_ARGUMENT);

  CHECK(tovrek_abi_versioned_count(&count) == TOVREK_STATUS_OK && count == 41);
  CHECK(tovrek_abi_versioned_count(NULL) == TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "out_count is null") == 0);
}

static void capabilities_and_codecs(void) {
  TovrekCapabilities capabilities;
  memset(&capabilities, 0, sizeof capabilities);
  capabilities.size = sizeof capabilities;
  CHECK(tovrek_capabilities(&capabilities) == TOVREK_STATUS_OK);
  CHECK(capabilities.size == 24 && capabilities.codec_count == 7);
  /* Signalling over UDP, TCP, TLS, WS and WSS, registration, calls, subscriptions, presence, messages, the
     diagnostics, call media with SRTP keyed by SDES or DTLS, ICE, the frame processor, transfers, keypad digits,
     caller identity, recording to a server and to a file, real-time text, call progress and local conferences are
     claimed; device mode is not, for this platform has no audio backend. */
  CHECK(capabilities.transports == (TOVREK_TRANSPORT_BIT_UDP | TOVREK_TRANSPORT_BIT_TCP | TOVREK_TRANSPORT_BIT_TLS |
                                    TOVREK_TRANSPORT_BIT_WS | TOVREK_TRANSPORT_BIT_WSS));
  CHECK(capabilities.transports == 0x1Fu);
  CHECK(capabilities.features == (0x01FFFFFFu & ~TOVREK_FEATURE_AUDIO_DEVICE));
  CHECK((capabilities.features & TOVREK_FEATURE_WEBSOCKET) != 0);

  size_t count = 0;
  CHECK(tovrek_codec_count(&count) == TOVREK_STATUS_OK && count == 7);
  CHECK(tovrek_codec_count(NULL) == TOVREK_STATUS_INVALID_ARGUMENT);

  static const uint32_t order[7] = {4, 3, 1, 2, 5, 7, 6};
  static const uint32_t clocks[7] = {48000, 8000, 8000, 8000, 8000, 16000, 8000};
  static const uint32_t rates[7] = {48000, 16000, 8000, 8000, 8000, 16000, 8000};
  static const int payload_types[7] = {-1, 9, 0, 8, 18, -1, -1};
  for (size_t i = 0; i < 7; ++i) {
    TovrekCodecInfo info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    CHECK(tovrek_codec_at(i, &info) == TOVREK_STATUS_OK);
    CHECK(info.size == 32 && info.codec == order[i] && info.clock_rate == clocks[i] && info.sample_rate == rates[i]);
    CHECK(info.has_static_payload_type == (payload_types[i] >= 0 ? 1u : 0u));
    CHECK(info.static_payload_type == (payload_types[i] >= 0 ? (uint32_t)payload_types[i] : 0u));
  }
  TovrekCodecInfo info;
  memset(&info, 0, sizeof info);
  info.size = sizeof info;
  CHECK(tovrek_codec_at(7, &info) == TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK(strcmp(last_error(), "there is no codec 7; this build has 7") == 0);

  CHECK(tovrek_codec_name(0) == NULL);
  CHECK(tovrek_codec_name(8) == NULL);
  CHECK(strcmp(tovrek_codec_name(TOVREK_CODEC_PCMU), "PCMU") == 0);
  CHECK(strcmp(tovrek_codec_name(TOVREK_CODEC_OPUS), "opus") == 0);
  CHECK(strcmp(tovrek_codec_name(TOVREK_CODEC_L16_16000), "L16/16000") == 0);
}

static void event_kind_names(void) {
  CHECK(tovrek_event_kind_name(0) == NULL);
  CHECK(tovrek_event_kind_name(16) == NULL);
  CHECK(tovrek_event_kind_name(44) == NULL);
  CHECK(tovrek_event_kind_name(61) == NULL);
  CHECK(strcmp(tovrek_event_kind_name(TOVREK_EVENT_KIND_STARTED), "started") == 0);
  CHECK(strcmp(tovrek_event_kind_name(TOVREK_EVENT_KIND_INCOMING_CALL), "incoming call") == 0);
  CHECK(strcmp(tovrek_event_kind_name(TOVREK_EVENT_KIND_IN_BAND_DIGIT), "in-band digit") == 0);
  CHECK(strcmp(tovrek_event_kind_name(TOVREK_EVENT_KIND_NETWORK_TEST), "network test") == 0);
  int named = 0;
  for (uint32_t kind = 0; kind <= 60; ++kind) named += tovrek_event_kind_name(kind) != NULL;
  CHECK(named == 58);
}

int main(void) {
  statuses_and_last_error();
  abi_check();
  abi_version();
  struct_sizes();
  capabilities_and_codecs();
  event_kind_names();
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  puts("header compiles as C11, links, and answers as documented");
  return 0;
}
