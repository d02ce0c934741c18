/* A small host program: loads libtovrek through its public header only,
   checks it was built against a compatible ABI, and prints what this build
   of the library contains. */
#include <stdio.h>
#include <string.h>

#include "tovrek.h"

static void print_last_error(const char* what) {
  char text[256];
  if (tovrek_last_error_message(text, sizeof text, NULL) != TOVREK_STATUS_OK) text[0] = '\0';
  fprintf(stderr, "%s: %s\n", what, text);
}

struct FeatureName {
  uint32_t bit;
  const char* name;
};

static const struct FeatureName kFeatures[] = {
    {TOVREK_FEATURE_STACK, "stack"},
    {TOVREK_FEATURE_REGISTRATION, "registration"},
    {TOVREK_FEATURE_CALLS, "calls"},
    {TOVREK_FEATURE_MEDIA, "media"},
    {TOVREK_FEATURE_SRTP, "srtp"},
    {TOVREK_FEATURE_DTLS_SRTP, "dtls-srtp"},
    {TOVREK_FEATURE_ICE, "ice"},
    {TOVREK_FEATURE_STUN, "stun"},
    {TOVREK_FEATURE_TURN, "turn"},
    {TOVREK_FEATURE_WEBSOCKET, "websocket"},
    {TOVREK_FEATURE_SUBSCRIPTIONS, "subscriptions"},
    {TOVREK_FEATURE_PRESENCE, "presence"},
    {TOVREK_FEATURE_MESSAGES, "messages"},
    {TOVREK_FEATURE_TRANSFER, "transfer"},
    {TOVREK_FEATURE_RECORDING, "recording"},
    {TOVREK_FEATURE_RECORDING_SERVER, "recording server"},
    {TOVREK_FEATURE_LOCAL_CONFERENCE, "local conference"},
    {TOVREK_FEATURE_STIR, "stir"},
    {TOVREK_FEATURE_TEXT, "real-time text"},
    {TOVREK_FEATURE_DTMF, "dtmf"},
    {TOVREK_FEATURE_PROGRESS, "progress detection"},
    {TOVREK_FEATURE_FRAME_PROCESSOR, "frame processor"},
    {TOVREK_FEATURE_AUDIO_DEVICE, "audio device"},
    {TOVREK_FEATURE_NETWORK_TEST, "network test"},
    {TOVREK_FEATURE_DIAGNOSTICS, "diagnostics"},
};

int main(void) {
  if (tovrek_abi_check(TOVREK_ABI_MAJOR, TOVREK_ABI_MINOR) != TOVREK_STATUS_OK) {
    print_last_error("tovrek_abi_check");
    return 1;
  }
  TovrekAbiVersion version;
  memset(&version, 0, sizeof version);
  version.size = sizeof version;
  if (tovrek_abi_version(&version) != TOVREK_STATUS_OK) {
    print_last_error("tovrek_abi_version");
    return 1;
  }
  printf("tovrek ABI %u.%u.%u (this host was built against %u.%u)\n", version.major, version.minor, version.patch,
         TOVREK_ABI_MAJOR, TOVREK_ABI_MINOR);

  size_t versioned = 0;
  size_t stack_config = 0;
  if (tovrek_abi_versioned_count(&versioned) == TOVREK_STATUS_OK &&
      tovrek_abi_struct_size("tovrek_stack_config_t", strlen("tovrek_stack_config_t"), &stack_config) ==
          TOVREK_STATUS_OK) {
    printf("ABI description: %zu size-first structs; tovrek_stack_config_t is %zu bytes\n", versioned, stack_config);
  }

  TovrekCapabilities capabilities;
  memset(&capabilities, 0, sizeof capabilities);
  capabilities.size = sizeof capabilities;
  if (tovrek_capabilities(&capabilities) != TOVREK_STATUS_OK) {
    print_last_error("tovrek_capabilities");
    return 1;
  }
  printf("capabilities: transports 0x%02x, features 0x%08x\n", capabilities.transports, capabilities.features);
  printf("  features built:");
  int any = 0;
  for (size_t i = 0; i < sizeof kFeatures / sizeof kFeatures[0]; ++i) {
    if (capabilities.features & kFeatures[i].bit) {
      printf(" %s", kFeatures[i].name);
      any = 1;
    }
  }
  printf("%s\n", any ? "" : " none yet");

  printf("codecs (%zu):\n", capabilities.codec_count);
  for (size_t i = 0; i < capabilities.codec_count; ++i) {
    TovrekCodecInfo info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    if (tovrek_codec_at(i, &info) != TOVREK_STATUS_OK) {
      print_last_error("tovrek_codec_at");
      return 1;
    }
    printf("  %-10s clock %5u Hz, samples at %5u Hz", tovrek_codec_name(info.codec), info.clock_rate,
           info.sample_rate);
    if (info.has_static_payload_type) printf(", static payload type %u", info.static_payload_type);
    printf("\n");
  }

  printf("tovrek status names:\n");
  for (uint32_t code = 0; code <= 27; ++code) {
    const char* name = tovrek_status_name(code);
    printf("  %2u %s\n", code, name ? name : "(no name)");
  }
  return 0;
}
