/* Stacks through the C ABI alone: config refusals, creation and teardown,
 * the poll loop, state text, logs and the diagnostics exports. Run with
 * --print-json to write one stack's diagnostics JSON to stdout instead. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness.h"

/* Edits a config from harness_config in place, so a case is the harness's config plus the fields
   its function sets. */
typedef void (*ConfigChange)(TovrekStackConfig* config);

/* One byte short of the 16 that a salt needs. */
static const uint8_t kSalt15[15] = {0};
/* The byte 0xC0 cannot occur in valid UTF-8, so no decoder that follows the standard takes this as
   text. */
static const uint8_t kBadUtf8[2] = {0xC0, 0x80};

/* T2 keeps its default of 4000, which puts T1 above it. */
static void t1_5000(TovrekStackConfig* c) { c->timer_t1_ms = 5000; }
/* The same T2 over UDP is accepted in udp_t2, so the transport alone makes this one wrong. */
static void tcp_t2(TovrekStackConfig* c) { c->transport = TOVREK_TRANSPORT_TCP; c->timer_t2_ms = 8000; }
/* The only even port is 10002, and its odd partner 10003 lies outside the range. */
static void ports_10001_10002(TovrekStackConfig* c) { c->rtp_port_min = 10001; c->rtp_port_max = 10002; }
static void ports_10002_10000(TovrekStackConfig* c) { c->rtp_port_min = 10002; c->rtp_port_max = 10000; }
static void ports_one_end(TovrekStackConfig* c) { c->rtp_port_min = 10000; }
/* The value is one past the largest port and must reach the library unshortened for the message to
   quote it. */
static void ports_too_high(TovrekStackConfig* c) { c->rtp_port_min = 10000; c->rtp_port_max = 65536; }
/* Both pointers now name the same bytes, so the two seeds cannot differ. */
static void equal_seeds(TovrekStackConfig* c) { c->media_seed = c->entropy; }
/* Only the stated length changes; the bytes behind the pointer stay as they were. */
static void entropy_31(TovrekStackConfig* c) { c->entropy_len = 31; }
static void no_callback(TovrekStackConfig* c) { c->event_callback = NULL; }
static void no_transport(TovrekStackConfig* c) { c->transport = 0; }
static void transport_6(TovrekStackConfig* c) { c->transport = 6; }
static void transport_ws(TovrekStackConfig* c) { c->transport = TOVREK_TRANSPORT_WS; }
static void transport_wss(TovrekStackConfig* c) { c->transport = TOVREK_TRANSPORT_WSS; }
static void no_bind(TovrekStackConfig* c) { c->bind_address = NULL; c->bind_address_len = 0; }
static void bind_name(TovrekStackConfig* c) { c->bind_address = "pbx.example:5060"; c->bind_address_len = 16; }
/* One byte under the smallest size accepted; oldest_size tests the other side of that limit. */
static void size_367(TovrekStackConfig* c) { c->size = 367; }
static void toggle_3(TovrekStackConfig* c) { c->offer_rtcp_mux = 3; }
/* The watchdog value 2 means off, which leaves the threshold with nothing to apply to. */
static void stall_with_watchdog_off(TovrekStackConfig* c) { c->media_stall_watchdog = 2; c->media_stall_ms = 5000; }
static void codecs_doubled_comma(TovrekStackConfig* c) { c->codecs = "PCMU,,PCMA"; c->codecs_len = 10; }
/* The names differ only in case and a space follows the comma, so the duplicate is found after
   trimming and without regard to case. */
static void codecs_twice(TovrekStackConfig* c) { c->codecs = "PCMU, pcmu"; c->codecs_len = 10; }
static void codecs_unknown(TovrekStackConfig* c) { c->codecs = "GSM"; c->codecs_len = 3; }
static void suites_unknown(TovrekStackConfig* c) { c->srtp_suites = "NULL_NULL"; c->srtp_suites_len = 9; }
/* Two faults in one config: the error that comes back shows which list is checked first. */
static void codecs_and_suites_wrong(TovrekStackConfig* c) {
  codecs_doubled_comma(c);
  suites_unknown(c);
}
static void fallbacks_alone(TovrekStackConfig* c) {
  c->stun_fallbacks = "192.0.2.1:3478, 192.0.2.2:3478";
  c->stun_fallbacks_len = strlen(c->stun_fallbacks);
}
/* The comma at the end opens a third, empty entry, which the message counts from 0 as entry 2. */
static void fallbacks_trailing_comma(TovrekStackConfig* c) {
  c->stun_fallbacks = "192.0.2.1:3478, 192.0.2.2:3478,";
  c->stun_fallbacks_len = strlen(c->stun_fallbacks);
}
/* A valid STUN setup by itself; the TURN cases build on it so that a missing STUN server is not
   what gets refused. */
static void stun_asked(TovrekStackConfig* c) {
  c->nat = TOVREK_NAT_STUN;
  c->stun_server = "192.0.2.1:3478";
  c->stun_server_len = strlen(c->stun_server);
}
/* No TURN credentials are set here, yet the expected error is about the address. */
static void turn_by_name(TovrekStackConfig* c) {
  stun_asked(c);
  c->turn_server = "turn.example:3478";
  c->turn_server_len = strlen(c->turn_server);
}
/* The password is bad as well, but the expected error is about nat, so this case also pins that
   nat is looked at before the password. */
static void turn_without_stun(TovrekStackConfig* c) {
  c->nat = TOVREK_NAT_OFF;
  c->turn_server = "192.0.2.9:3478";
  c->turn_server_len = strlen(c->turn_server);
  c->turn_username = "u";
  c->turn_username_len = 1;
  c->turn_password = kBadUtf8;
  c->turn_password_len = sizeof kBadUtf8;
}
/* The order matters: the first call turns NAT off and the second turns STUN on. Swapped, the
   config would be refused for nat and the password would not be reached. */
static void turn_bad_password(TovrekStackConfig* c) {
  turn_without_stun(c);
  stun_asked(c);
}
/* The callback is cleared explicitly, so the case does not depend on what harness_config puts
   there. */
static void device_mode(TovrekStackConfig* c) { c->audio = TOVREK_AUDIO_DEVICE; c->audio_transmit_callback = NULL; }
static void short_salt(TovrekStackConfig* c) { c->pseudonym_salt = kSalt15; c->pseudonym_salt_len = sizeof kSalt15; }
static void mtu_575(TovrekStackConfig* c) { c->path_mtu = 575; }
static void keepalive_500(TovrekStackConfig* c) { c->registrar_keepalive_ms = 500; }

typedef struct RefusalCase {
  const char* name;
  ConfigChange change;
  TovrekStatus status;
  const char* message; /* a part of the last error */
} RefusalCase;

/* Rows do not affect each other, because each one starts from a fresh config. The message is
   looked for inside the last error, so a row may give only the beginning, such as "pseudonym_salt:
   ", where the rest is not pinned. */
static const RefusalCase kRefusals[] = {
    {"T1 above the default T2", t1_5000, TOVREK_STATUS_INVALID_ARGUMENT,
     "timer_t2_ms is 4000 and timer_t1_ms is 5000, and T2 caps the interval T1 doubles from, so a T2 below it is a "
     "T1 nothing would ever use"},
    {"T2 over TCP", tcp_t2, TOVREK_STATUS_INVALID_ARGUMENT,
     "timer_t2_ms is 8000 and this stack speaks TCP, which retransmits nothing, so the timer it paces is never armed"},
    {"no even port with its odd one", ports_10001_10002, TOVREK_STATUS_INVALID_ARGUMENT,
     "the RTP port range 10001..10002 holds no even port with the odd port above it for RTCP, so it holds no call"},
    {"range ending before it starts", ports_10002_10000, TOVREK_STATUS_INVALID_ARGUMENT,
     "the RTP port range 10002..10000 ends before it starts"},
    {"range with one end", ports_one_end, TOVREK_STATUS_INVALID_ARGUMENT,
     "rtp_port_min is 10000 and rtp_port_max is 0: a range needs both ends, or neither for none"},
    {"port above 65535", ports_too_high, TOVREK_STATUS_INVALID_ARGUMENT, "rtp_port_max is 65536, and a port is at most 65535"},
    {"equal seeds", equal_seeds, TOVREK_STATUS_INVALID_ARGUMENT,
     "media_seed is the same as entropy; they must be two independent draws"},
    {"short entropy", entropy_31, TOVREK_STATUS_INVALID_ARGUMENT,
     "entropy is 31 bytes and a stack needs exactly 32, from the platform's own generator"},
    {"no callback", no_callback, TOVREK_STATUS_INVALID_ARGUMENT, "a stack needs an event callback"},
    {"no transport", no_transport, TOVREK_STATUS_INVALID_ARGUMENT, "a stack has to be told which transport it is speaking"},
    {"transport 6", transport_6, TOVREK_STATUS_INVALID_ARGUMENT, "6 is not a transport this library speaks"},
    {"WS as the main transport", transport_ws, TOVREK_STATUS_INVALID_ARGUMENT,
     "transport is 4 (WS), and a WebSocket is a connection to one server, which the main transport is not: a "
     "WebSocket host gives the stack TOVREK_TRANSPORT_UDP and each account stream_protocol TOVREK_TRANSPORT_WS or "
     "TOVREK_TRANSPORT_WSS, whose connection the stack then asks for"},
    {"WSS as the main transport", transport_wss, TOVREK_STATUS_INVALID_ARGUMENT, "transport is 5 (WSS), and a WebSocket"},
    {"no bind address", no_bind, TOVREK_STATUS_INVALID_ARGUMENT, "bind_address is required and was not given"},
    {"bind address by name", bind_name, TOVREK_STATUS_INVALID_ARGUMENT,
     "bind_address is \"pbx.example:5060\", which is not an address and a port"},
    {"size under the oldest", size_367, TOVREK_STATUS_UNSUPPORTED_VERSION,
     "tovrek_stack_config says it is 367 bytes and this build needs at least 368"},
    {"toggle 3", toggle_3, TOVREK_STATUS_INVALID_ARGUMENT,
     "offer_rtcp_mux is 3, and a setting is 0 for the default, 1 for on or 2 for off"},
    {"stall threshold nothing reads", stall_with_watchdog_off, TOVREK_STATUS_INVALID_ARGUMENT,
     "media_stall_ms is 5000 and media_stall_watchdog is off"},
    {"stray comma in codecs", codecs_doubled_comma, TOVREK_STATUS_INVALID_ARGUMENT,
     "codecs names nothing at position 1, so the list has a stray comma"},
    {"codec twice", codecs_twice, TOVREK_STATUS_INVALID_ARGUMENT, "codecs names pcmu twice, and an offer lists each format once"},
    {"unknown codec", codecs_unknown, TOVREK_STATUS_NOT_SUPPORTED, "GSM"},
    {"unknown suite", suites_unknown, TOVREK_STATUS_INVALID_ARGUMENT,
     "srtp_suites names \"NULL_NULL\", which is not one of the seven SRTP suites"},
    {"codecs are checked before srtp_suites", codecs_and_suites_wrong, TOVREK_STATUS_INVALID_ARGUMENT,
     "codecs names nothing at position 1, so the list has a stray comma"},
    {"fallbacks without a server", fallbacks_alone, TOVREK_STATUS_INVALID_ARGUMENT,
     "stun_fallbacks names servers to turn to and stun_server names none to turn from"},
    {"fallbacks with a trailing comma", fallbacks_trailing_comma, TOVREK_STATUS_INVALID_ARGUMENT,
     "stun_fallbacks entry 2 is \"\", which is not an address and a port"},
    {"TURN password not UTF-8", turn_bad_password, TOVREK_STATUS_INVALID_ARGUMENT,
     "turn_server needs turn_username and turn_password, the password as UTF-8: a TURN server that relays for anyone "
     "is one somebody else is already using"},
    {"TURN server by name", turn_by_name, TOVREK_STATUS_INVALID_ARGUMENT,
     "turn_server is \"turn.example:3478\", which is not an address and a port; resolving a name is the "
     "application's, as it is for stun_server"},
    {"TURN without STUN", turn_without_stun, TOVREK_STATUS_INVALID_ARGUMENT,
     "turn_server names a server and nat is not TOVREK_NAT_STUN"},
    {"device mode without a transmit callback", device_mode, TOVREK_STATUS_INVALID_ARGUMENT,
     "a stack in device mode needs an audio_transmit_callback"},
    {"salt under 16 bytes", short_salt, TOVREK_STATUS_INVALID_ARGUMENT, "pseudonym_salt: "},
    {"path MTU under 576", mtu_575, TOVREK_STATUS_INVALID_ARGUMENT,
     "path_mtu is 575, and no IPv4 path carries less than 576 bytes (RFC 791)"},
    {"keep-alive under a second", keepalive_500, TOVREK_STATUS_INVALID_ARGUMENT, "registrar_keepalive_ms: "},
};

/* Only has to be non-null: the one stack configured with it is expected to be refused. */
static void device_with_callback_cb(const TovrekAudioTransmit* packet, void* user_data) {
  (void)packet;
  (void)user_data;
}

/* Runs each row of kRefusals through tovrek_stack_create, then tests two refusals that do not fit
   the table: one that depends on the platform and one with no place for the handle. */
static void test_config_refusals(void) {
  for (size_t i = 0; i < sizeof kRefusals / sizeof kRefusals[0]; ++i) {
    HarnessEvents events = {0};
    TovrekStackConfig config = harness_config(&events);
    kRefusals[i].change(&config);
    /* A marker value: a refused create must leave the caller's handle as it was, so 12345 has to
       survive. */
    TovrekHandle stack = 12345;
    TovrekStatus status = tovrek_stack_create(&config, &stack);
    /* Status, text and untouched handle are tested together, so a bad row counts as one failure
       and is printed by name, which a plain CHECK inside the loop would not show. */
    if (status != kRefusals[i].status || !harness_contains(harness_last_error(), kRefusals[i].message) ||
        stack != 12345) {
      fprintf(stderr, "case \"%s\": status %u, last error \"%s\"\n", kRefusals[i].name, status, harness_last_error());
      ++harness_failures;
    }
  }
  /* Device mode with its callback: this platform has no audio backend, so the
     stack is refused and the host is told to pump its own frames. */
  HarnessEvents events = {0};
  TovrekStackConfig config = harness_config(&events);
  config.audio = TOVREK_AUDIO_DEVICE;
  /* With the callback present the config gets past the check that device_mode fails, so the status
     is NOT_SUPPORTED instead of INVALID_ARGUMENT. */
  config.audio_transmit_callback = device_with_callback_cb;
  TovrekHandle stack = 12345;
  CHECK_STATUS(tovrek_stack_create(&config, &stack), TOVREK_STATUS_NOT_SUPPORTED);
  CHECK_TEXT(harness_last_error(),
             "this build has no audio backend for this platform: pump the frames from the application, as "
             "TOVREK_FEATURE_AUDIO_DEVICE says");
  CHECK(stack == 12345);
  CHECK_STATUS(tovrek_stack_create(&config, NULL), TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK_TEXT(harness_last_error(), "out_stack is null");
}

/* T2 is raised together with T1, because a T2 below T1 is refused. The largest 64-bit value also
   tries the timer arithmetic for overflow. */
static void unbounded_t1(TovrekStackConfig* c) { c->timer_t1_ms = UINT64_MAX; c->timer_t2_ms = UINT64_MAX; }
static void udp_t2(TovrekStackConfig* c) { c->timer_t2_ms = 8000; }
/* The smallest range that works: one even port with the odd one above it. */
static void ports_10000_10001(TovrekStackConfig* c) { c->rtp_port_min = 10000; c->rtp_port_max = 10001; }
/* A caller built against the smallest struct stays welcome. */
static void oldest_size(TovrekStackConfig* c) { c->size = 368; }
static void codecs_spaced(TovrekStackConfig* c) { c->codecs = "PCMA, PCMU"; c->codecs_len = 10; }
/* Sets all nine toggles to 1, which is on, so that no explicit value is mistaken for a bad one or
   clashes with another toggle. */
static void every_toggle_on(TovrekStackConfig* c) {
  c->offer_dtmf = c->offer_rtcp_mux = c->silence_suppression = c->media_stall_watchdog = 1;
  c->g729_annex_b = c->referrals = c->registrar_keepalive = c->diagnostic_trace = c->system_echo_cancellation = 1;
}
/* The value 2 is an explicit off, unlike 0, which asks for the default. */
static void every_toggle_off(TovrekStackConfig* c) {
  c->offer_dtmf = c->offer_rtcp_mux = c->silence_suppression = c->media_stall_watchdog = 2;
  c->g729_annex_b = c->referrals = c->registrar_keepalive = c->diagnostic_trace = c->system_echo_cancellation = 2;
}

/* The counterpart of the refusals: configs close to a limit that must create a stack, survive a
   poll and be destroyed. A failed case is printed by its index in kAccepted. */
static void test_configs_accepted(void) {
  static const ConfigChange kAccepted[] = {unbounded_t1, udp_t2, ports_10000_10001, oldest_size,
                                           codecs_spaced, every_toggle_on, every_toggle_off};
  for (size_t i = 0; i < sizeof kAccepted / sizeof kAccepted[0]; ++i) {
    HarnessEvents events = {0};
    TovrekStackConfig config = harness_config(&events);
    kAccepted[i](&config);
    TovrekHandle stack = 0;
    TovrekStatus status = tovrek_stack_create(&config, &stack);
    if (status != TOVREK_STATUS_OK) {
      fprintf(stderr, "accepted case %zu: status %u, last error \"%s\"\n", i, status, harness_last_error());
      ++harness_failures;
      /* There is no stack to poll or destroy after a failed create. */
      continue;
    }
    /* An unbounded T1 arms nothing that comes due soon. */
    TovrekPollResult result = harness_poll(stack, 1000);
    /* The bound of 1000000 ms applies to every case, not only the unbounded T1. A deadline
       computed with wraparound could land close to now and fail here. */
    CHECK(result.has_deadline == 0 || result.next_poll_in_ms > 1000000);
    CHECK_STATUS(tovrek_stack_destroy(stack), TOVREK_STATUS_OK);
  }
}

/* Fills the table of stacks, then frees and refills one place to see how handles age. The count of
   256 holds only if no other stack is alive, so each test that runs before this one has to destroy
   its own. */
static void test_stack_tags_and_destroy(void) {
  static TovrekHandle stacks[256];
  HarnessEvents events = {0};
  TovrekStackConfig config = harness_config(&events);
  size_t made = 0;
  while (made < 256 && tovrek_stack_create(&config, &stacks[made]) == TOVREK_STATUS_OK) ++made;
  CHECK(made == 256);
  TovrekHandle extra = 0;
  /* One more than 256 is refused while the others stay alive. */
  CHECK_STATUS(tovrek_stack_create(&config, &extra), TOVREK_STATUS_EXHAUSTED);
  CHECK_TEXT(harness_last_error(), "no stack tag is free");
  CHECK_STATUS(tovrek_stack_destroy(stacks[100]), TOVREK_STATUS_OK);
  /* A handle that was once good is reported as stale, while 0, tried at the end, is reported as
     invalid. */
  CHECK_STATUS(tovrek_stack_destroy(stacks[100]), TOVREK_STATUS_STALE_HANDLE);
  CHECK_STATUS(tovrek_stack_poll(stacks[100], 0, NULL), TOVREK_STATUS_STALE_HANDLE);
  CHECK_STATUS(tovrek_stack_create(&config, &extra), TOVREK_STATUS_OK);
  /* With 255 stacks alive, the only free tag is the one just released. A different handle
     therefore shows that reusing a tag does not bring the old handle back to life. */
  CHECK(extra != stacks[100]);
  /* The new stack takes the freed place, so the loop below destroys all 256 without meeting the
     stale handle. */
  stacks[100] = extra;
  for (size_t i = 0; i < made; ++i) CHECK_STATUS(tovrek_stack_destroy(stacks[i]), TOVREK_STATUS_OK);
  CHECK_STATUS(tovrek_stack_destroy(0), TOVREK_STATUS_INVALID_HANDLE);
}

/* Follows one stack through its first polls: the size rules for the result, the single started
   event, and how far the caller's clock may step back. */
static void test_poll_loop(void) {
  HarnessEvents events = {0};
  TovrekStackConfig config = harness_config(&events);
  TovrekHandle stack = 0;
  CHECK_STATUS(tovrek_stack_create(&config, &stack), TOVREK_STATUS_OK);

  /* A result too small is refused before anything runs. */
  TovrekPollResult small = {0};
  small.size = 47;
  CHECK_STATUS(tovrek_stack_poll(stack, 0, &small), TOVREK_STATUS_UNSUPPORTED_VERSION);
  CHECK_TEXT(harness_last_error(), "tovrek_poll_result says it is 47 bytes and this build needs at least 48");
  /* The refused poll has not used up the started event, which the next good poll delivers. */
  CHECK(events.count == 0);

  /* A larger result gets 48 bytes and the rest zeroed. */
  unsigned char big[64];
  /* The filler makes the zeroed tail visible: a byte the library did not write would still be
     0xAB. */
  memset(big, 0xAB, sizeof big);
  size_t big_size = sizeof big;
  /* The size is the struct's first member, so copying it to the start of the buffer declares all
     64 bytes as room. */
  memcpy(big, &big_size, sizeof big_size);
  CHECK_STATUS(tovrek_stack_poll(stack, 40, (TovrekPollResult*)big), TOVREK_STATUS_OK);
  TovrekPollResult first;
  /* Copied into a real struct so that the fields can be read with the right type and alignment. */
  memcpy(&first, big, sizeof first);
  /* The size comes back as the 48 bytes filled in, not the 64 offered, which tells a newer caller
     which fields are real. */
  CHECK(first.size == 48);
  CHECK(first.events_delivered == 1);
  for (size_t i = 48; i < 64; ++i) CHECK(big[i] == 0);
  CHECK(events.count == 1);
  CHECK(events.events[0].kind == TOVREK_EVENT_KIND_STARTED);
  CHECK(events.events[0].size == 384);
  CHECK(events.events[0].stack == stack);

  /* Later polls raise nothing; a reading up to 50 ms behind is taken. */
  TovrekPollResult later = harness_poll(stack, 30);
  CHECK(later.events_delivered == 0);
  CHECK(later.has_deadline == 0 && later.next_poll_in_ms == 0);
  CHECK_STATUS(tovrek_stack_poll(stack, 151, NULL), TOVREK_STATUS_OK);
  /* 100 is 51 ms behind 151, the first distance refused; 101 would be exactly 50 behind. The null
     result on the line before also shows that a caller may decline the result. */
  CHECK_STATUS(tovrek_stack_poll(stack, 100, NULL), TOVREK_STATUS_CLOCK_BEHIND);
  CHECK_TEXT(harness_last_error(), "now_ms is 100, more than 50 ms behind this stack's last reading of 151");
  CHECK(events.count == 1);
  CHECK_STATUS(tovrek_stack_destroy(stack), TOVREK_STATUS_OK);
}

/* The callback polls its own stack again: that poll delivers nothing. */
typedef struct NestedPoll {
  HarnessEvents events;
  /* Filled by tovrek_stack_create before the first poll, so the callback has a valid handle when
     it runs. */
  TovrekHandle stack;
  /* The inner poll's outcome is kept here for the test to check after the outer poll returns. */
  TovrekStatus nested_status;
  TovrekPollResult nested;
} NestedPoll;

static void poll_from_callback(const TovrekEvent* event, void* user_data) {
  NestedPoll* n = (NestedPoll*)user_data;
  /* Recorded before polling again. If the inner poll delivered the event a second time, this
     callback would run again and the count would pass 1. */
  harness_record_event(event, &n->events);
  memset(&n->nested, 0, sizeof n->nested);
  /* The size must be set on each call, as the memset has just cleared it. */
  n->nested.size = sizeof n->nested;
  n->nested_status = tovrek_stack_poll(n->stack, 10, &n->nested);
}

static void test_nested_poll(void) {
  NestedPoll n;
  memset(&n, 0, sizeof n);
  TovrekStackConfig config = harness_config(NULL);
  /* The harness's callback is replaced before the create, since the started event arrives on the
     first poll. */
  config.event_callback = poll_from_callback;
  config.event_user_data = &n;
  CHECK_STATUS(tovrek_stack_create(&config, &n.stack), TOVREK_STATUS_OK);
  TovrekPollResult outer = harness_poll(n.stack, 10);
  CHECK(n.nested_status == TOVREK_STATUS_OK);
  CHECK(n.nested.events_delivered == 0);
  /* The event is credited to the outer poll alone, although the inner one ran while it was being
     delivered. */
  CHECK(outer.events_delivered == 1);
  CHECK(outer.next_poll_in_ms == 0);
  CHECK(n.events.count == 1);
  CHECK_STATUS(tovrek_stack_destroy(n.stack), TOVREK_STATUS_OK);
}

/* Brings a stack into a known state, reads its text and checks the lines, then uses the same text
   to test the buffer rules. */
static void test_state_text(void) {
  HarnessEvents events = {0};
  TovrekStackConfig config = harness_config(&events);
  config.rtp_port_min = 10000;
  /* Ten ports from 10000 to 10009 make the five pairs expected in the text. */
  config.rtp_port_max = 10009;
  TovrekHandle stack = 0;
  CHECK_STATUS(tovrek_stack_create(&config, &stack), TOVREK_STATUS_OK);
  /* Nine refusals, each at its own clock reading. */
  char buffer[16];
  for (uint64_t i = 1; i <= 9; ++i) {
    /* The stop call takes no time of its own, so the poll before it sets the clock that the
       refusal is stamped with. */
    harness_poll(stack, i * 1000);
    CHECK_STATUS(tovrek_stack_recording_stop(stack, buffer, sizeof buffer, NULL), TOVREK_STATUS_WRONG_STATE);
  }
  char* text = harness_state_text(stack);
  char first[128];
  /* The stack's last reading is 9 * 1000, so the heading says 9000 ms. */
  snprintf(first, sizeof first, "stack %llu, taken at 9000 ms with the stack held\n", (unsigned long long)stack);
  CHECK(strncmp(text, first, strlen(first)) == 0);
  CHECK_TEXT(text, "transports: 1\n  transport 0: UDP\n");
  CHECK_TEXT(text, "rtp ports: 10000..10009, 5 pairs, 0 reserved\n");
  CHECK_TEXT(text, "queues: events dropped 0, farewells dropped 0, farewells waiting 0\n");
  CHECK_TEXT(text, "log: off, 0 lines suppressed\n");
  CHECK_TEXT(text,
             "last errors: 8\n"
             "  at 2000 ms, WrongState: no recording is running on this stack\n");
  CHECK_TEXT(text, "  at 9000 ms, WrongState: no recording is running on this stack\n");
  /* Eight errors are kept out of nine: the one at 1000 ms has been pushed out and the list starts
     at 2000 ms. */
  CHECK(!harness_contains(text, "at 1000 ms"));
  /* The length without its terminator, so the text fits a 16384-byte buffer. */
  CHECK(strlen(text) <= 16383);

  /* The buffer rules: exactly the length fits, one byte less is refused. */
  size_t needed = strlen(text) + 1;
  char* exact = (char*)malloc(needed);
  memset(exact, 'x', needed);
  CHECK_STATUS(tovrek_stack_state_text(stack, exact, needed - 1, NULL), TOVREK_STATUS_BUFFER_TOO_SMALL);
  /* The filler is still there, so a refused call writes nothing, not even a shortened text. */
  CHECK(exact[0] == 'x');
  CHECK_STATUS(tovrek_stack_state_text(stack, exact, needed, NULL), TOVREK_STATUS_OK);
  CHECK(strcmp(exact, text) == 0);
  /* A null buffer is accepted only with capacity 0, the form used elsewhere to ask for the length. */
  CHECK_STATUS(tovrek_stack_state_text(stack, NULL, 4, NULL), TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK_TEXT(harness_last_error(), "buffer is null and capacity is not zero");
  free(exact);
  free(text);
  CHECK_STATUS(tovrek_stack_destroy(stack), TOVREK_STATUS_OK);
}

/* Takes one stack through the log sink, the counters, a recording, the trace toggle and the JSON
   length. The steps share the stack, and the zero counters rely on it not having been polled yet. */
static void test_log_and_diagnostics(void) {
  HarnessEvents events = {0};
  HarnessLog log;
  memset(&log, 0, sizeof log);
  TovrekStackConfig config = harness_config(&events);
  TovrekHandle stack = 0;
  CHECK_STATUS(tovrek_stack_create(&config, &stack), TOVREK_STATUS_OK);

  /* Level 6 is the first above the highest, and the refusal leaves no sink installed. */
  CHECK_STATUS(tovrek_stack_log(stack, 6, harness_record_line, &log), TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK_TEXT(harness_last_error(), "6 is not a log level; TOVREK_LOG_LEVEL_TRACE is 5, the most");
  CHECK_STATUS(tovrek_stack_log(stack, 4, harness_record_line, &log), TOVREK_STATUS_OK);

  /* A refused body is logged under "api" and delivered on the same call. */
  char small[8];
  /* Stopping a recording that was not started is an easy way to cause one refusal and so one log
     line at level 4. */
  CHECK_STATUS(tovrek_stack_recording_stop(stack, small, sizeof small, NULL), TOVREK_STATUS_WRONG_STATE);
  CHECK(log.count == 1);
  CHECK(log.lines[0].level == 4);
  CHECK(strcmp(log.lines[0].target, "api") == 0);
  CHECK(strcmp(log.lines[0].message, "refused, WrongState: no recording is running on this stack") == 0);
  CHECK(log.lines[0].stack == stack);

  /* Level 0 removes the sink: later refusals reach no callback. */
  CHECK_STATUS(tovrek_stack_log(stack, 0, harness_record_line, &log), TOVREK_STATUS_OK);
  CHECK_STATUS(tovrek_stack_recording_stop(stack, small, sizeof small, NULL), TOVREK_STATUS_WRONG_STATE);
  CHECK(log.count == 1);

  /* Counters: a newer caller's struct gets 232 bytes and the rest zeroed. */
  unsigned char counters[240];
  /* The filler shows which bytes the call really wrote. */
  memset(counters, 0xCD, sizeof counters);
  size_t counters_size = sizeof counters;
  memcpy(counters, &counters_size, sizeof counters_size);
  CHECK_STATUS(tovrek_stack_counters(stack, (TovrekCounters*)counters), TOVREK_STATUS_OK);
  size_t filled = 0;
  memcpy(&filled, counters, sizeof filled);
  CHECK(filled == 232);
  /* Starts after the 8-byte size. Bytes 8 to 231 are counters of a stack that has done nothing
     yet, and 232 to 239 are the tail beyond the known struct. */
  for (size_t i = 8; i < 240; ++i) CHECK(counters[i] == 0);
  TovrekCounters old = {0};
  old.size = 200;
  CHECK_STATUS(tovrek_stack_counters(stack, &old), TOVREK_STATUS_UNSUPPORTED_VERSION);
  CHECK_STATUS(tovrek_stack_counters(stack, NULL), TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK_TEXT(harness_last_error(), "tovrek_counters is null");

  /* Recording: one byte short keeps it, the next stop hands out the same text. */
  CHECK_STATUS(tovrek_stack_recording_start(stack, "first", 5), TOVREK_STATUS_OK);
  /* A second start replaces the recording in progress, which is why the text later holds "second"
     and not "first". */
  CHECK_STATUS(tovrek_stack_recording_start(stack, "second", 6), TOVREK_STATUS_OK);
  size_t needed = 0;
  /* Asking for the length counts as a refused stop, so the recording goes on and can still be
     fetched. */
  CHECK_STATUS(tovrek_stack_recording_stop(stack, NULL, 0, &needed), TOVREK_STATUS_BUFFER_TOO_SMALL);
  /* More than 1 means there is text besides the terminator, and keeps needed - 1 below above zero. */
  CHECK(needed > 1);
  char* text = (char*)calloc(needed, 1);
  CHECK_STATUS(tovrek_stack_recording_stop(stack, text, needed - 1, NULL), TOVREK_STATUS_BUFFER_TOO_SMALL);
  CHECK_TEXT(harness_last_error(), "bytes are needed to hold this and");
  CHECK_STATUS(tovrek_stack_recording_stop(stack, text, needed, NULL), TOVREK_STATUS_OK);
  CHECK_TEXT(text, "second");
  CHECK(!harness_contains(text, "first"));
  /* The successful stop ended the recording, so there is nothing left to hand out. */
  CHECK_STATUS(tovrek_stack_recording_stop(stack, text, needed, NULL), TOVREK_STATUS_WRONG_STATE);
  free(text);
  /* A label with a tab, a control character, is refused. */
  CHECK_STATUS(tovrek_stack_recording_start(stack, "a\tb", 3), TOVREK_STATUS_INVALID_ARGUMENT);

  /* Trace: 0 touches nothing, not even the handle; 3 is refused. */
  CHECK_STATUS(tovrek_stack_diagnostic_trace(77, 0), TOVREK_STATUS_OK);
  CHECK_STATUS(tovrek_stack_diagnostic_trace(stack, 3), TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK_TEXT(harness_last_error(), "on is 3, and a toggle is 0 to leave it, 1 for on or 2 for off");
  CHECK_STATUS(tovrek_stack_diagnostic_trace(stack, 1), TOVREK_STATUS_OK);

  CHECK_STATUS(tovrek_stack_diagnostics_json(stack, NULL, 0, &needed), TOVREK_STATUS_BUFFER_TOO_SMALL);
  CHECK(needed > 1);
  CHECK_STATUS(tovrek_stack_destroy(stack), TOVREK_STATUS_OK);
}

/* A log callback that calls into its stack: the line that call logs waits
 * for the next delivery instead of arriving inside the callback. */
typedef struct ReenteringLog {
  HarnessLog log;
  TovrekHandle stack;
  /* The number of lines recorded right after the inner call, while the callback is still running. */
  size_t count_inside;
  /* Lets the callback call into the stack just once. Without it, each delivered line would cause
     another refusal and another line. */
  int reentered;
} ReenteringLog;

static void log_and_reenter(const TovrekLogRecord* record, void* user_data) {
  ReenteringLog* r = (ReenteringLog*)user_data;
  /* The line is stored before the inner call, so a count of 1 afterwards means that nothing more
     arrived in between. */
  harness_record_line(record, &r->log);
  if (r->reentered) return;
  r->reentered = 1;
  char small[4];
  (void)tovrek_stack_recording_stop(r->stack, small, sizeof small, NULL);
  /* Read here because a later look could not tell a line that came inside the callback from one
     that came after it. */
  r->count_inside = r->log.count;
}

static void test_log_callback_reentering(void) {
  ReenteringLog r;
  memset(&r, 0, sizeof r);
  HarnessEvents events = {0};
  TovrekStackConfig config = harness_config(&events);
  CHECK_STATUS(tovrek_stack_create(&config, &r.stack), TOVREK_STATUS_OK);
  CHECK_STATUS(tovrek_stack_log(r.stack, 4, log_and_reenter, &r), TOVREK_STATUS_OK);
  char small[4];
  CHECK_STATUS(tovrek_stack_recording_stop(r.stack, small, sizeof small, NULL), TOVREK_STATUS_WRONG_STATE);
  CHECK(r.reentered == 1);
  /* Only the outer refusal's line had arrived when the inner call returned. */
  CHECK(r.count_inside == 1);
  /* The inner line is still waiting after the outer call has returned, so that call does not go
     round again to empty the queue. */
  CHECK(r.log.count == 1);
  /* The next call delivers the waiting line before its own. */
  harness_poll(r.stack, 0);
  /* The callback runs a second time for the waiting line, but the flag makes it return early, so
     the count stops at 2. */
  CHECK(r.log.count == 2);
  CHECK(strcmp(r.log.lines[1].message, "refused, WrongState: no recording is running on this stack") == 0);
  CHECK_STATUS(tovrek_stack_destroy(r.stack), TOVREK_STATUS_OK);
}

/* Writes one stack's JSON to stdout and nothing else, so the output can be parsed as it is.
   Messages go to stderr and the result goes into the exit code. */
static int print_json(void) {
  HarnessEvents events = {0};
  TovrekStackConfig config = harness_config(&events);
  TovrekHandle stack = 0;
  if (tovrek_stack_create(&config, &stack) != TOVREK_STATUS_OK) return 1;
  /* The poll comes first so that the JSON describes a stack that has started. */
  harness_poll(stack, 0);
  size_t needed = 0;
  /* This call is made for the length alone; the second one decides success. */
  tovrek_stack_diagnostics_json(stack, NULL, 0, &needed);
  char* json = (char*)calloc(needed, 1);
  int failed = tovrek_stack_diagnostics_json(stack, json, needed, NULL) != TOVREK_STATUS_OK;
  /* Nothing is printed after a failure, so a reader does not mistake an empty buffer for a
     document. */
  if (!failed) fputs(json, stdout);
  free(json);
  tovrek_stack_destroy(stack);
  return failed || harness_failures != 0;
}

int main(int argc, char** argv) {
  /* Handled before the tests, so they do not run at all in this mode. */
  if (argc > 1 && strcmp(argv[1], "--print-json") == 0) return print_json();
  test_config_refusals();
  test_configs_accepted();
  test_stack_tags_and_destroy();
  test_poll_loop();
  test_nested_poll();
  test_state_text();
  test_log_and_diagnostics();
  test_log_callback_reentering();
  if (harness_failures != 0) fprintf(stderr, "%d checks failed\n", harness_failures);
  /* One failed check is enough for exit code 1, but the tests after it still run. */
  return harness_failures == 0 ? 0 : 1;
}
