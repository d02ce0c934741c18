/* The audio family through tovrek.h alone. An application-mode stack answers
 * 9 in every audio export once the export's own checks pass; this platform
 * has no audio backend, so a device-mode stack is refused. Built with
 * TOVREK_SIMULATED_AUDIO, the program links the library's archive with the
 * test programs' simulated audio system instead: a device-mode stack over it,
 * which lists no device, runs the engine's controls but opens nothing. */
#include <stdio.h>
#include <string.h>

#include "harness.h"

/* Every mode refusal in application_mode_answers_nine is compared with this one text, so the
   exports must word it alike; a change to the library's message needs changing only here. */
static const char kApplicationMode[] =
    "this stack runs its audio in application mode: it was created with audio left at TOVREK_AUDIO_APPLICATION, "
    "and pumps its own frames";

/* Does nothing with a packet. It exists so that a device-mode config has a transmit callback to
   carry. */
static void audio_transmit_ignored(const TovrekAudioTransmit* packet, void* user_data) {
  (void)packet;
  (void)user_data;
}

/* Creates a stack in the given audio mode and checks the creation status against the expected one.
   A caller that expects success owns the returned handle and must destroy it; one that expects a
   refusal gets TOVREK_HANDLE_NONE, as long as the library leaves the handle alone. */
static TovrekHandle audio_stack(HarnessEvents* events, TovrekAudio mode, uint32_t rate_hz, TovrekStatus expected) {
  TovrekStackConfig config = harness_config(events);
  config.audio = mode;
  config.audio_device_rate_hz = rate_hz;
  /* Only device mode gets this callback; in application mode the field stays as harness_config
     left it. */
  if (mode == TOVREK_AUDIO_DEVICE) config.audio_transmit_callback = audio_transmit_ignored;
  TovrekHandle stack = TOVREK_HANDLE_NONE;
  CHECK_STATUS(tovrek_stack_create(&config, &stack), expected);
  return stack;
}

/* Pairs a status with its message. The message is read straight after the call, before another
   library call could replace it, and the do/while wrapper makes the two checks a single statement. */
#define CHECK_REFUSED(expr, status, text) \
  do {                                    \
    CHECK_STATUS((expr), (status));       \
    CHECK_TEXT(harness_last_error(), (text)); \
  } while (0)

static void capabilities_leave_out_device_mode(void) {
  TovrekCapabilities caps;
  memset(&caps, 0, sizeof caps);
  /* The struct carries its own size, which has to be set before the call; empty_table shows what
     the library does with a size it finds too small. */
  caps.size = sizeof caps;
  CHECK_STATUS(tovrek_capabilities(&caps), TOVREK_STATUS_OK);
  /* This holds in both builds. With simulated audio, main runs this check before switching the
     simulation on. */
  CHECK((caps.features & TOVREK_FEATURE_AUDIO_DEVICE) == 0);
}

#ifdef TOVREK_SIMULATED_AUDIO
/* Probes both sides of the limit: 49 and 1 are refused, while 50 is the lowest rate accepted. Zero
   is accepted too, so it is not treated as a rate below fifty. The simulated system must already
   be on, or the accepted cases have no backend to run over. */
static void device_rate_below_fifty_is_refused(void) {
  HarnessEvents events = {0};
  struct {
    uint32_t rate;
    TovrekStatus status;
  } cases[] = {{49, TOVREK_STATUS_INVALID_ARGUMENT}, {1, TOVREK_STATUS_INVALID_ARGUMENT},
               {50, TOVREK_STATUS_OK}, {0, TOVREK_STATUS_OK}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    TovrekHandle stack = audio_stack(&events, TOVREK_AUDIO_DEVICE, cases[i].rate, cases[i].status);
    /* The text stops before the number so that one string serves both 49 and 1. */
    if (cases[i].status != TOVREK_STATUS_OK) CHECK_TEXT(harness_last_error(), "audio_device_rate_hz is ");
    if (stack != TOVREK_HANDLE_NONE) CHECK_STATUS(tovrek_stack_destroy(stack), TOVREK_STATUS_OK);
  }
}

#else
/* Device mode: its own fields are checked first, then the missing backend refuses the stack. */
static void device_mode_has_no_backend(void) {
  HarnessEvents events = {0};
  /* This order of checks is what the test pins down. A rate of 49 is reported as a bad field even
     though no backend exists; only a rate that passes, 0 below, gets as far as the missing
     backend. */
  TovrekHandle stack = audio_stack(&events, TOVREK_AUDIO_DEVICE, 49, TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK_TEXT(harness_last_error(), "audio_device_rate_hz is 49");
  stack = audio_stack(&events, TOVREK_AUDIO_DEVICE, 0, TOVREK_STATUS_NOT_SUPPORTED);
  CHECK(stack == TOVREK_HANDLE_NONE);
  CHECK_TEXT(harness_last_error(),
             "this build has no audio backend for this platform: pump the frames from the application, as "
             "TOVREK_FEATURE_AUDIO_DEVICE says");
}

#endif

/* Every export on an application-mode stack: 9 after its own checks. */
static void application_mode_answers_nine(void) {
  HarnessEvents events = {0};
  TovrekHandle stack = audio_stack(&events, TOVREK_AUDIO_APPLICATION, 0, TOVREK_STATUS_OK);
  size_t count = 0;
  uint32_t value = 0;
  TovrekAudioInfo info;
  memset(&info, 0, sizeof info);
  info.size = sizeof info;
  TovrekAudioDevice device;
  memset(&device, 0, sizeof device);
  device.size = sizeof device;
  const int16_t tone[4] = {1, 2, 3, 4};
  /* No such call exists. The per-call exports below must still answer with the mode text, which
     shows that the mode is checked before the call is looked up. */
  const TovrekHandle call = 12345;

  /* These six calls each carry a bad argument and must be told so. If an export checked the mode
     first, it would answer 9 here and hide the caller's mistake. */
  CHECK_REFUSED(tovrek_audio_device_count(stack, NULL), TOVREK_STATUS_INVALID_ARGUMENT, "out_count is null");
  CHECK_REFUSED(tovrek_audio_gain(stack, 1, NULL), TOVREK_STATUS_INVALID_ARGUMENT, "out_gain is null");
  CHECK_REFUSED(tovrek_audio_gain(stack, 0, &value), TOVREK_STATUS_INVALID_ARGUMENT, "direction is 0, which names no direction");
  CHECK_REFUSED(tovrek_audio_select(stack, 4, 0), TOVREK_STATUS_INVALID_ARGUMENT, "role is 4, which names no role");
  /* Both the sample count and the rate are zero here, and the empty tone is what gets reported, so
     the count is checked first. The next call passes four samples to reach the rate check. */
  CHECK_REFUSED(tovrek_audio_ring(stack, tone, 0, 0, 0), TOVREK_STATUS_INVALID_ARGUMENT, "the tone is empty");
  CHECK_REFUSED(tovrek_audio_ring(stack, tone, 4, 0, 0), TOVREK_STATUS_INVALID_ARGUMENT, "sample_rate_hz is zero");

  const TovrekStatus nine = TOVREK_STATUS_WRONG_STATE;
  /* From here the arguments pass each export's own checks, leaving the mode as the only reason to
     refuse. Even deactivate and stop_ringing are refused, although on a device-mode stack with
     nothing running they succeed. */
  CHECK_REFUSED(tovrek_audio_activate(stack), nine, kApplicationMode);
  CHECK_REFUSED(tovrek_audio_deactivate(stack), nine, kApplicationMode);
  CHECK_REFUSED(tovrek_audio_info(stack, &info), nine, kApplicationMode);
  CHECK_REFUSED(tovrek_audio_device_count(stack, &count), nine, kApplicationMode);
  CHECK_REFUSED(tovrek_audio_device_at(stack, 0, &device, NULL, 0, NULL), nine, kApplicationMode);
  /* A null count is allowed here, unlike in tovrek_audio_device_count: the call gets past the
     argument checks to the mode refusal. */
  CHECK_REFUSED(tovrek_audio_refresh(stack, NULL), nine, kApplicationMode);
  CHECK_REFUSED(tovrek_audio_select(stack, 1, 0), nine, kApplicationMode);
  CHECK_REFUSED(tovrek_audio_selection(stack, 1, NULL, NULL), nine, kApplicationMode);
  CHECK_REFUSED(tovrek_audio_set_system_echo_cancellation(stack, 1), nine, kApplicationMode);
  CHECK_REFUSED(tovrek_audio_gain(stack, 1, &value), nine, kApplicationMode);
  CHECK_REFUSED(tovrek_audio_set_gain(stack, 1, 256), nine, kApplicationMode);
  CHECK_REFUSED(tovrek_audio_muted(stack, 2, &value), nine, kApplicationMode);
  CHECK_REFUSED(tovrek_audio_set_muted(stack, 2, 1), nine, kApplicationMode);
  CHECK_REFUSED(tovrek_audio_level(stack, 1, &value), nine, kApplicationMode);
  CHECK_REFUSED(tovrek_audio_call_gain(stack, call, 1, &value), nine, kApplicationMode);
  CHECK_REFUSED(tovrek_audio_call_set_gain(stack, call, 1, 256), nine, kApplicationMode);
  CHECK_REFUSED(tovrek_audio_call_muted(stack, call, 1, &value), nine, kApplicationMode);
  CHECK_REFUSED(tovrek_audio_call_set_muted(stack, call, 1, 1), nine, kApplicationMode);
  CHECK_REFUSED(tovrek_audio_call_level(stack, call, 1, &value), nine, kApplicationMode);
  CHECK_REFUSED(tovrek_audio_ring(stack, tone, 4, 8000, 0), nine, kApplicationMode);
  CHECK_REFUSED(tovrek_audio_stop_ringing(stack), nine, kApplicationMode);

  CHECK_STATUS(tovrek_stack_destroy(stack), TOVREK_STATUS_OK);
  /* A destroyed handle is told apart from one that never named anything: the first is stale,
     TOVREK_HANDLE_NONE is invalid. The handle is resolved before the mode, or this would still
     answer 9. */
  CHECK_REFUSED(tovrek_audio_activate(stack), TOVREK_STATUS_STALE_HANDLE, "what the handle named is gone");
  CHECK_STATUS(tovrek_audio_stop_ringing(TOVREK_HANDLE_NONE), TOVREK_STATUS_INVALID_HANDLE);
}

#ifdef TOVREK_SIMULATED_AUDIO
/* A device-mode stack over a system with no device. */
static void empty_table(void) {
  HarnessEvents events = {0};
  TovrekHandle stack = audio_stack(&events, TOVREK_AUDIO_DEVICE, 0, TOVREK_STATUS_OK);
  /* Starts at 99 so that a call which returned OK without writing the count would fail the next
     check. */
  size_t count = 99;
  CHECK_STATUS(tovrek_audio_device_count(stack, &count), TOVREK_STATUS_OK);
  CHECK(count == 0);
  CHECK_STATUS(tovrek_audio_refresh(stack, &count), TOVREK_STATUS_OK);
  CHECK(count == 0);
  TovrekAudioDevice device;
  memset(&device, 0, sizeof device);
  device.size = sizeof device;
  CHECK_REFUSED(tovrek_audio_device_at(stack, 0, &device, NULL, 0, NULL), TOVREK_STATUS_INVALID_ARGUMENT,
                "index is 0 and the list holds 0");
  /* A refused open leaves nothing running: asking again is refused again. */
  const int16_t tone[160] = {0};
  for (int round = 0; round < 2; ++round) {
    /* Activate and ring take turns, so a half-finished open left behind by either would show in
       the other's answer or in the second round. */
    CHECK_REFUSED(tovrek_audio_activate(stack), TOVREK_STATUS_DEVICE_UNUSABLE,
                  "there is no device to open in that direction");
    CHECK_REFUSED(tovrek_audio_ring(stack, tone, 160, 8000, 1), TOVREK_STATUS_DEVICE_UNUSABLE,
                  "there is no device to open in that direction");
  }
  /* Stopping and deactivating succeed even though nothing was ever started, so callers need not
     track whether an earlier open worked. */
  CHECK_STATUS(tovrek_audio_stop_ringing(stack), TOVREK_STATUS_OK);
  CHECK_STATUS(tovrek_audio_deactivate(stack), TOVREK_STATUS_OK);
  CHECK_REFUSED(tovrek_audio_select(stack, 2, 7), TOVREK_STATUS_NO_SUCH_DEVICE,
                "no device has the id 7: tovrek_audio_device_at lists them");
  /* Id 0 is accepted although the list is empty, so it is not looked up as a device the way 7 is. */
  CHECK_STATUS(tovrek_audio_select(stack, 2, 0), TOVREK_STATUS_OK);
  /* Both outputs may be null. Role 3 is accepted, while application_mode_answers_nine shows 4
     refused. */
  CHECK_STATUS(tovrek_audio_selection(stack, 3, NULL, NULL), TOVREK_STATUS_OK);
  uint32_t selected = 9, running = 9;
  CHECK_STATUS(tovrek_audio_selection(stack, 1, &selected, &running), TOVREK_STATUS_OK);
  CHECK(selected == 0 && running == 0);

  /* The info struct: size checks, then a larger struct filled to 48 and zeroed past it. */
  unsigned char big[64];
  /* The fill makes untouched bytes visible: any byte past the known struct that the library failed
     to clear would still read 0xAB. */
  memset(big, 0xAB, sizeof big);
  size_t size = sizeof big;
  /* Writes 64 into the leading size field, posing as a caller built against a larger struct. */
  memcpy(big, &size, sizeof size);
  CHECK_STATUS(tovrek_audio_info(stack, (TovrekAudioInfo*)(void*)big), TOVREK_STATUS_OK);
  TovrekAudioInfo info;
  memcpy(&info, big, sizeof info);
  /* The size comes back as 48, not the 64 passed in, telling the caller how much was really
     filled. */
  CHECK(info.size == 48 && info.active == 0 && info.render_delay_ms == 0 && info.microphone_rate_hz == 0 && info.speaker == 0 && info.reserved == 0);
  for (size_t i = 48; i < sizeof big; ++i) CHECK(big[i] == 0);
  info.size = 40;
  CHECK_REFUSED(tovrek_audio_info(stack, &info), TOVREK_STATUS_UNSUPPORTED_VERSION,
                "tovrek_audio_info says it is 40 bytes and this build needs at least 48");
  CHECK_REFUSED(tovrek_audio_info(stack, NULL), TOVREK_STATUS_INVALID_ARGUMENT, "tovrek_audio_info is null");

  /* Echo cancellation: 0 leaves it, the stack's settings read the engine's choice. */
  CHECK_REFUSED(tovrek_audio_set_system_echo_cancellation(stack, 3), TOVREK_STATUS_INVALID_ARGUMENT,
                "on is 3, and a toggle is 0 to leave it, 1 for on or 2 for off");
  CHECK_STATUS(tovrek_audio_set_system_echo_cancellation(stack, 2), TOVREK_STATUS_OK);
  /* Setting 2 and then 0 must still read 2 from the settings below; if 0 were stored as a value,
     the check would see 0. */
  CHECK_STATUS(tovrek_audio_set_system_echo_cancellation(stack, 0), TOVREK_STATUS_OK);
  TovrekStackSettings settings;
  memset(&settings, 0, sizeof settings);
  settings.size = sizeof settings;
  CHECK_STATUS(tovrek_stack_settings(stack, &settings), TOVREK_STATUS_OK);
  CHECK(settings.system_echo_cancellation == 2);

  /* Gains read back capped; directions outside 1 and 2 are named. */
  const uint32_t set[] = {0, 256, 1024, 1025, 4294967295u};
  const uint32_t read_back[] = {0, 256, 1024, 1024, 1024};
  for (size_t i = 0; i < sizeof set / sizeof set[0]; ++i) {
    for (uint32_t direction = 1; direction <= 2; ++direction) {
      /* 7 is not among the expected values, so a getter that wrote nothing would be caught. */
      uint32_t gain = 7;
      CHECK_STATUS(tovrek_audio_set_gain(stack, direction, set[i]), TOVREK_STATUS_OK);
      CHECK_STATUS(tovrek_audio_gain(stack, direction, &gain), TOVREK_STATUS_OK);
      CHECK(gain == read_back[i]);
    }
  }
  const uint32_t bad_directions[] = {0, 3};
  for (size_t i = 0; i < 2; ++i) {
    char text[64];
    snprintf(text, sizeof text, "direction is %u, which names no direction", bad_directions[i]);
    CHECK_REFUSED(tovrek_audio_set_gain(stack, bad_directions[i], 256), TOVREK_STATUS_INVALID_ARGUMENT, text);
    CHECK_REFUSED(tovrek_audio_set_muted(stack, bad_directions[i], 1), TOVREK_STATUS_INVALID_ARGUMENT, text);
    /* Call 5 is not carried either, yet the direction is what gets reported, so it is checked
       before the call is looked up. */
    CHECK_REFUSED(tovrek_audio_call_set_gain(stack, 5, bad_directions[i], 256), TOVREK_STATUS_INVALID_ARGUMENT, text);
  }
  uint32_t muted = 7, level = 7;
  /* Any nonzero value counts as muted: 5 goes in and 1 is read back. */
  CHECK_STATUS(tovrek_audio_set_muted(stack, 1, 5), TOVREK_STATUS_OK);
  CHECK_STATUS(tovrek_audio_muted(stack, 1, &muted), TOVREK_STATUS_OK);
  CHECK(muted == 1);
  CHECK_STATUS(tovrek_audio_level(stack, 2, &level), TOVREK_STATUS_OK);
  CHECK(level == 0);

  /* Per-call exports for a call the engine does not carry name it in decimal. */
  const TovrekHandle made_up = 18446744073709551615u;
  const char kNotCarried[] = "the engine is not carrying call 18446744073709551615: a call's own gain";
  uint32_t value = 0;
  CHECK_REFUSED(tovrek_audio_call_gain(stack, made_up, 1, &value), TOVREK_STATUS_WRONG_STATE, kNotCarried);
  CHECK_REFUSED(tovrek_audio_call_set_gain(stack, made_up, 2, 300), TOVREK_STATUS_WRONG_STATE, kNotCarried);
  CHECK_REFUSED(tovrek_audio_call_muted(stack, made_up, 1, &value), TOVREK_STATUS_WRONG_STATE, kNotCarried);
  CHECK_REFUSED(tovrek_audio_call_set_muted(stack, made_up, 2, 1), TOVREK_STATUS_WRONG_STATE, kNotCarried);
  CHECK_REFUSED(tovrek_audio_call_level(stack, made_up, 1, &value), TOVREK_STATUS_WRONG_STATE, kNotCarried);
  /* The stack handle is checked before the call, so the unknown call is not what gets reported. */
  CHECK_REFUSED(tovrek_audio_call_level(TOVREK_HANDLE_NONE, made_up, 1, &value), TOVREK_STATUS_INVALID_HANDLE,
                "not a handle from this library");

  CHECK_STATUS(tovrek_stack_destroy(stack), TOVREK_STATUS_OK);
}

void testing_use_simulated_audio(int on);
#endif

int main(void) {
  capabilities_leave_out_device_mode();
  application_mode_answers_nine();
#ifdef TOVREK_SIMULATED_AUDIO
  /* Must come before the two tests below, which expect device-mode stacks to be created, and after
     the two above, which run without the simulation. */
  testing_use_simulated_audio(1);
  device_rate_below_fifty_is_refused();
  empty_table();
#else
  device_mode_has_no_backend();
#endif
  if (harness_failures != 0) {
    fprintf(stderr, "%d checks failed\n", harness_failures);
    /* Returns 1 whatever the count, because an exit status usually keeps only the low eight bits
       and 256 failures would otherwise read as success. */
    return 1;
  }
  return 0;
}
