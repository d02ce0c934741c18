/* Incoming calls driven through tovrek.h against sipp as the caller: ringing,
 * answering, refusing, redirecting, hanging up with causes, holding and
 * resuming, and the call's state. What the stack sends is also written to a
 * capture that tshark reads back (Reason, Contact and the SDP attributes).
 * One case a run (--answer, --early-hangup, --reject, --redirect, --alternative,
 * --unanswered, --far-bye); a missing peer skips (exit 77) except under
 * CI=true. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "harness.h"
#include "loopback_host.h"
#include "peer_files.h"

/* Drives one incoming SIP call per run, with sipp as the caller following a scenario assembled
   from the text blocks below. calls_start opens the loopback host, hooks its events and datagrams
   into a CallsSeen and then spawns sipp; a case waits for the call, issues its commands and checks
   statuses and messages. calls_finish has to come before any tshark reading, because it closes the
   capture, and calls_close comes last, because it frees the record that the message pointers lead
   into. Failures add up in harness_failures, which decides each case's result. */
#define CALLS_MAX_SENT 48
/* Includes the terminator, so at most 4095 bytes of a message are kept. */
#define CALLS_SENT_BYTES 4096

/* What the host saw of its one incoming call, and what the stack sent. */
typedef struct CallsSeen {
  TovrekHandle call;
  uint32_t incoming_state;
  size_t confirmed;
  size_t changed;
  /* The value from the latest session change, while changed counts all of them. */
  uint32_t held_here;
  size_t ended;
  uint32_t end_reason;
  uint32_t cause_q850;
  /* 48 times 4096 bytes is 196,608, which is why calls_start takes the record from the heap. */
  char sent[CALLS_MAX_SENT][CALLS_SENT_BYTES];
  size_t sent_count;
  /* Null once calls_finish has closed it, and from then on datagrams are only kept as text. */
  FILE* capture;
  uint16_t port;
} CallsSeen;

/* Counts the events that may repeat and overwrites the details, so a case can check both how often
   something happened and what it said last. */
static void calls_on_event(const TovrekEvent* event, void* arg) {
  CallsSeen* seen = (CallsSeen*)arg;
  const TovrekCallEvent* c = &event->payload.call;
  switch (event->kind) {
    case TOVREK_EVENT_KIND_INCOMING_CALL:
      seen->call = event->call;
      seen->incoming_state = c->state;
      break;
    case TOVREK_EVENT_KIND_CALL_CONFIRMED:
      ++seen->confirmed;
      break;
    case TOVREK_EVENT_KIND_SESSION_CHANGED:
      ++seen->changed;
      seen->held_here = c->held_here;
      break;
    case TOVREK_EVENT_KIND_CALL_ENDED:
      ++seen->ended;
      seen->end_reason = c->end_reason;
      seen->cause_q850 = c->cause_q850;
      break;
    default:
      break;
  }
}

static void put_u16(uint8_t* at, uint16_t v) {
  at[0] = (uint8_t)(v >> 8);
  at[1] = (uint8_t)v;
}

/* Writes the bytes one by one, lowest first, so the file comes out the same on a host of either
   byte order: 0xa1b2c3d4 becomes d4 c3 b2 a1. */
static void put_le32(FILE* f, uint32_t v) {
  uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  fwrite(b, 1, 4, f);
}

/* One datagram as a raw IPv4 packet of the capture, from the stack's port. */
static void capture_datagram(CallsSeen* seen, const uint8_t* data, size_t len, const char* destination) {
  const char* colon = strrchr(destination, ':');
  uint16_t to_port = colon != NULL ? (uint16_t)atoi(colon + 1) : 0;
  uint8_t head[28];
  /* Zeroing leaves both checksums at 0. For UDP over IPv4 a zero checksum means that none was
     computed. */
  memset(head, 0, sizeof head);
  /* IP version 4 with a header of five 32-bit words, which is 20 bytes. With the 8 bytes of UDP
     header that makes the 28 of this array. */
  head[0] = 0x45;
  /* The IP length covers both headers and the UDP length only its own: a message of 500 bytes
     gives 528 here and 508 below. */
  put_u16(head + 2, (uint16_t)(len + 28));
  head[8] = 64;
  /* Protocol 17 is UDP. */
  head[9] = 17;
  uint32_t loopback = htonl(INADDR_LOOPBACK);
  /* The address is already in network order, so its bytes are copied as they are. Source and
     destination are both loopback. */
  memcpy(head + 12, &loopback, 4);
  memcpy(head + 16, &loopback, 4);
  put_u16(head + 20, seen->port);
  put_u16(head + 22, to_port);
  put_u16(head + 24, (uint16_t)(len + 8));
  /* The message count stands in for the seconds of the timestamp, so messages kept one after
     another appear a second apart. */
  put_le32(seen->capture, (uint32_t)seen->sent_count);
  put_le32(seen->capture, 0);
  /* The length stored in the file and the length on the wire are equal, as the packet is never
     cut, even when the text copy is. */
  put_le32(seen->capture, (uint32_t)(len + 28));
  put_le32(seen->capture, (uint32_t)(len + 28));
  fwrite(head, 1, sizeof head, seen->capture);
  fwrite(data, 1, len, seen->capture);
}

static void calls_on_datagram(const uint8_t* data, size_t len, const char* destination, void* arg) {
  CallsSeen* seen = (CallsSeen*)arg;
  /* Captured before the limit is tested, so messages beyond the 48th still reach tshark. */
  if (seen->capture != NULL) capture_datagram(seen, data, len, destination);
  if (seen->sent_count >= CALLS_MAX_SENT) return;
  /* Leaves room for the terminator that the text searches rely on: of 5000 bytes, 4095 are kept. */
  size_t n = len < CALLS_SENT_BYTES - 1 ? len : CALLS_SENT_BYTES - 1;
  memcpy(seen->sent[seen->sent_count], data, n);
  seen->sent[seen->sent_count][n] = '\0';
  ++seen->sent_count;
}

/* The last message sent that starts with `start`, or null. */
static const char* calls_last_sent(const CallsSeen* seen, const char* start) {
  /* Counts down with i one above the index, because an unsigned index could never fall below zero
     to end the loop. The result points into the record and is gone after calls_close. */
  for (size_t i = seen->sent_count; i > 0; --i) {
    if (strncmp(seen->sent[i - 1], start, strlen(start)) == 0) return seen->sent[i - 1];
  }
  return NULL;
}

/* Counts datagrams, so a retransmission would count as another message; the long timers set in
   calls_unhurried keep that from upsetting the exact counts. */
static size_t calls_count_sent(const CallsSeen* seen, const char* start) {
  size_t n = 0;
  for (size_t i = 0; i < seen->sent_count; ++i) n += strncmp(seen->sent[i], start, strlen(start)) == 0;
  return n;
}

/* The caller's INVITE and, per case, what follows it. */
static const char kCallsInvite[] =
    "  <send retrans=\"500\"><![CDATA[\n"
    "INVITE sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "From: <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag[call_number]\n"
    "To: <sip:alice@[remote_ip]:[remote_port]>\n"
    "Call-ID: [call_id]\n"
    "CSeq: 1 INVITE\n"
    "Contact: <sip:sipp@[local_ip]:[local_port]>\n"
    "Max-Forwards: 70\n"
    "Content-Type: application/sdp\n"
    "Content-Length: [len]\n"
    "\n"
    "v=0\n"
    "o=- 1 1 IN IP4 [local_ip]\n"
    "s=-\n"
    "c=IN IP4 [local_ip]\n"
    "t=0 0\n"
    "m=audio [media_port] RTP/AVP 0\n"
    "a=rtpmap:0 PCMU/8000\n"
    "]]></send>\n"
    "  <recv response=\"100\" optional=\"true\" />\n";

/* The ACK of a final response other than 2xx: the INVITE's own branch. */
static const char kCallsAckRefusal[] =
    "  <send><![CDATA[\n"
    "ACK sip:alice@[remote_ip]:[remote_port] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "[last_From:]\n"
    "[last_To:]\n"
    "Call-ID: [call_id]\n"
    "CSeq: 1 ACK\n"
    "Max-Forwards: 70\n"
    "Content-Length: 0\n"
    "\n"
    "]]></send>\n";

/* The ACK of a 2xx goes to the contact the answer named, which is what [next_url] holds. That
   works only if the step receiving the 200 carries rrs="true". */
static const char kCallsAckAnswer[] =
    "  <send><![CDATA[\n"
    "ACK [next_url] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "[last_From:]\n"
    "[last_To:]\n"
    "Call-ID: [call_id]\n"
    "CSeq: 1 ACK\n"
    "Max-Forwards: 70\n"
    "Content-Length: 0\n"
    "\n"
    "]]></send>\n";

/* A re-INVITE from the stack answered with `direction`, then its ACK. */
#define CALLS_REINVITE(version, direction)                  \
  "  <recv request=\"INVITE\" />\n"                         \
  "  <send><![CDATA[\n"                                     \
  "SIP/2.0 200 OK\n"                                        \
  "[last_Via:]\n"                                           \
  "[last_From:]\n"                                          \
  "[last_To:]\n"                                            \
  "[last_Call-ID:]\n"                                       \
  "[last_CSeq:]\n"                                          \
  "Contact: <sip:sipp@[local_ip]:[local_port]>\n"           \
  "Content-Type: application/sdp\n"                         \
  "Content-Length: [len]\n"                                 \
  "\n"                                                      \
  "v=0\n"                                                   \
  "o=- 1 " version " IN IP4 [local_ip]\n"                   \
  "s=-\n"                                                   \
  "c=IN IP4 [local_ip]\n"                                   \
  "t=0 0\n"                                                 \
  "m=audio [media_port] RTP/AVP 0\n"                        \
  "a=rtpmap:0 PCMU/8000\n"                                  \
  "a=" direction "\n"                                       \
  "]]></send>\n"                                            \
  "  <recv request=\"ACK\" />\n"

/* Copies the request's Via, From, To, Call-ID and CSeq so that the stack can match the answer to
   its BYE. The call ends only when this answer arrives. */
static const char kCallsByeAnswered[] =
    "  <recv request=\"BYE\" />\n"
    "  <send><![CDATA[\n"
    "SIP/2.0 200 OK\n"
    "[last_Via:]\n"
    "[last_From:]\n"
    "[last_To:]\n"
    "[last_Call-ID:]\n"
    "[last_CSeq:]\n"
    "Content-Length: 0\n"
    "\n"
    "]]></send>\n";

/* Uses CSeq 2, one above the INVITE's, as a new request in the same dialog needs. The scenario
   then expects a 200, so a stack that leaves the BYE unanswered makes sipp fail. */
static const char kCallsFarBye[] =
    "  <send retrans=\"500\"><![CDATA[\n"
    "BYE [next_url] SIP/2.0\n"
    "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
    "[last_From:]\n"
    "[last_To:]\n"
    "Call-ID: [call_id]\n"
    "CSeq: 2 BYE\n"
    "Max-Forwards: 70\n"
    "Reason: Q.850;cause=16;text=\"Normal call clearing\"\n"
    "Content-Length: 0\n"
    "\n"
    "]]></send>\n"
    "  <recv response=\"200\" />\n";

/* The whole scenario: the INVITE, then `steps`. */
static void calls_scenario(char* path, size_t room, const char* steps) {
  peer_scratch_path(path, room, "scenario.xml");
  /* The spare 256 bytes cover the XML head, the closing tag and the terminator, which together
     need far less. */
  size_t size = strlen(kCallsInvite) + strlen(steps) + 256;
  char* text = (char*)malloc(size);
  snprintf(text, size,
           "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"caller\">\n%s%s</scenario>\n",
           kCallsInvite, steps);
  peer_write_file(path, text);
  free(text);
}

typedef struct CallsRun {
  LoopbackHost host;
  /* Owned by the run: allocated in calls_start, reached by the host's hooks through hook_arg, and
     freed in calls_close. */
  CallsSeen* seen;
  LoopbackPeer sipp;
  char sipp_log[300];
  char capture[300];
} CallsRun;

/* Retransmissions a loaded machine cannot provoke: each message goes once. */
static void calls_unhurried(TovrekStackConfig* config, void* arg) {
  (void)arg;
  /* At 4 s the first repeat of an unanswered message over UDP lies far beyond a normal answer on
     loopback. */
  config->timer_t1_ms = 4000;
  config->timer_t2_ms = 8000;
}

/* A stack on loopback and sipp calling it with `steps` after the INVITE. */
static int calls_start(CallsRun* run, const char* steps) {
  memset(run, 0, sizeof *run);
  /* Zeroed, so every counter starts at 0. */
  run->seen = (CallsSeen*)calloc(1, sizeof *run->seen);
  if (loopback_open_with(&run->host, calls_unhurried, NULL) != 0) return -1;
  run->seen->port = run->host.udp_port;
  peer_scratch_path(run->capture, sizeof run->capture, "sent.pcap");
  run->seen->capture = fopen(run->capture, "wb");
  /* pcap: magic, version 2.4, zone, accuracy, snap length, raw IPv4 (228). */
  const uint32_t header[] = {0xa1b2c3d4u, 0x00040002u, 0, 0, 65535, 228};
  /* Each value is written as 32 bits, lowest byte first, so 0x00040002 lands as the two 16-bit
     fields 2 and 4, the major and minor version. */
  for (size_t i = 0; i < 6; ++i) put_le32(run->seen->capture, header[i]);
  /* The hooks are in place before sipp starts, so neither the event of its INVITE nor the first
     answer can be missed. */
  run->host.on_event = calls_on_event;
  run->host.on_datagram = calls_on_datagram;
  run->host.hook_arg = run->seen;

  char scenario[300], target[32], port[16];
  calls_scenario(scenario, sizeof scenario, steps);
  snprintf(target, sizeof target, "127.0.0.1:%u", (unsigned)run->host.udp_port);
  snprintf(port, sizeof port, "%u", (unsigned)loopback_free_port(SOCK_DGRAM));
  peer_scratch_path(run->sipp_log, sizeof run->sipp_log, "sipp.log");
  /* One call only, from a fixed local address. With -timeout_error a scenario still stuck after 30
     seconds makes sipp exit with a failure, which calls_finish then reports. */
  char* argv[] = {"sipp", "-sf", scenario, target, "-i", "127.0.0.1", "-p", port, "-m", "1",
                  "-timeout", "30s", "-timeout_error", "-nostdin", "-trace_err", NULL};
  return loopback_spawn(&run->host, &run->sipp, argv, run->sipp_log, 60000);
}

static int calls_incoming(LoopbackHost* host, void* arg) {
  (void)host;
  /* Takes the record from arg, unlike the conditions below, which take it from the host's hook_arg
     and use arg, where they need it, as a threshold. */
  return ((CallsSeen*)arg)->call != TOVREK_HANDLE_NONE;
}

static int calls_sent_grew(LoopbackHost* host, void* arg) {
  CallsSeen* seen = (CallsSeen*)host->hook_arg;
  /* arg points to a count taken before the command, so messages sent earlier do not satisfy the
     wait. */
  return seen->sent_count > *(size_t*)arg;
}

static int calls_changed_reached(LoopbackHost* host, void* arg) {
  /* The count runs over the whole call, so a case passes the total it expects and not the number
     of new changes. */
  return ((CallsSeen*)host->hook_arg)->changed >= *(size_t*)arg;
}

static int calls_confirmed(LoopbackHost* host, void* arg) {
  (void)arg;
  return ((CallsSeen*)host->hook_arg)->confirmed > 0;
}

static int calls_ended(LoopbackHost* host, void* arg) {
  (void)arg;
  return ((CallsSeen*)host->hook_arg)->ended > 0;
}

/* Turns the host until `ready`, failing the check past a generous deadline. */
#define CALLS_WAIT(run, ready, arg) CHECK(loopback_run_until(&(run)->host, (ready), (arg), 30000))

/* Waits for sipp to finish its scenario and the call to end, then closes. */
static void calls_finish(CallsRun* run) {
  /* Turns the host while sipp works through its scenario, since sipp cannot get on without the
     stack's answers. Only then is the end of the call awaited. */
  CHECK(loopback_run_peer(&run->host, &run->sipp) == 0);
  CALLS_WAIT(run, calls_ended, NULL);
  /* Closing writes out what is still buffered, which tshark needs to find whole packets. */
  fclose(run->seen->capture);
  /* Lets calls_on_datagram skip the capture if the host sends anything after this. */
  run->seen->capture = NULL;
  if (harness_failures != 0) {
    for (size_t i = 0; i < run->seen->sent_count; ++i) fprintf(stderr, "sent:\n%s\n", run->seen->sent[i]);
    char* log = peer_read_file(run->sipp_log);
    fprintf(stderr, "sipp:\n%s\n", log != NULL ? log : "");
    free(log);
  }
}

static void calls_close(CallsRun* run) {
  /* The host goes first, because its hooks still point at the record freed next. */
  loopback_close(&run->host);
  free(run->seen);
}

/* tshark's fields of the captured messages, one line a message, into `out`. */
static char* calls_tshark_fields(CallsRun* run, const char* fields) {
  char out[300], command[1200];
  peer_scratch_path(out, sizeof out, "fields.txt");
  /* The stack's port is whatever the host got, so tshark is told to decode it as SIP. The
     separator keeps empty fields visible, and error output goes into the same file so that it
     shows up in a failure dump. */
  snprintf(command, sizeof command, "tshark -r %s -d udp.port==%u,sip -T fields -E separator='|' %s > %s 2>&1",
           run->capture, (unsigned)run->host.udp_port, fields, out);
  CHECK(system(command) == 0);
  /* The caller frees the text, which may be null if the file could not be read. */
  return peer_read_file(out);
}

/* Asks the stack itself and not the recorded events, so the cases see the state as the exports
   report it at that moment. */
static uint32_t calls_state_of(CallsRun* run) {
  uint32_t state = 0;
  CHECK_STATUS(tovrek_call_state(run->host.stack, run->seen->call, &state), TOVREK_STATUS_OK);
  return state;
}

static const char kCallsAnswerSdp[] =
    "v=0\r\no=- 20 20 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

/* Rung without a description, answered with the application's, held and
 * resumed against sipp's answers, then hung up with both causes. */
static int answer_case(void) {
  CallsRun run;
  /* sipp insists on the 180 before the 200. The rrs attribute stores the route and contact that
     the later ACK needs. */
  const char* steps =
      "  <recv response=\"180\" />\n"
      "  <recv response=\"200\" rrs=\"true\" />\n";
  char scenario_steps[8192];
  /* Three re-INVITEs are expected, in the order hold, resume, hold. sipp answers a hold with
     recvonly and the resume with sendrecv, and raises the version in its o= line each time, as a
     changed description must. */
  snprintf(scenario_steps, sizeof scenario_steps, "%s%s%s%s%s%s", steps, kCallsAckAnswer,
           CALLS_REINVITE("2", "recvonly"), CALLS_REINVITE("3", "sendrecv"), CALLS_REINVITE("4", "recvonly"),
           kCallsByeAnswered);
  CHECK(calls_start(&run, scenario_steps) == 0);
  CallsSeen* seen = run.seen;
  TovrekHandle stack = run.host.stack;
  CALLS_WAIT(&run, calls_incoming, seen);
  CHECK(seen->incoming_state == TOVREK_CALL_STATE_INCOMING);
  CHECK(calls_state_of(&run) == TOVREK_CALL_STATE_INCOMING);
  /* Both start at 7, so the check below shows that a refused query leaves its outputs untouched. */
  uint32_t here = 7, there = 7;
  CHECK_STATUS(tovrek_call_hold_state(stack, seen->call, &here, &there), TOVREK_STATUS_WRONG_STATE);
  CHECK_TEXT(harness_last_error(), "the call has described nothing yet, so it is held neither way");
  CHECK(here == 7 && there == 7);

  uint64_t now = loopback_now(&run.host);
  /* The pointer is good but the length is 0, and the length decides that there is no description. */
  CHECK_STATUS(tovrek_call_answer(stack, seen->call, (const uint8_t*)kCallsAnswerSdp, 0, now),
               TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK_TEXT(harness_last_error(), "answering a call needs a session description");
  /* Taken before ringing, as a provisional answer to the INVITE may have gone out already. */
  size_t before = seen->sent_count;
  CHECK_STATUS(tovrek_call_ring(stack, seen->call, NULL, 0, now), TOVREK_STATUS_OK);
  CALLS_WAIT(&run, calls_sent_grew, &before);
  const char* ringing = calls_last_sent(seen, "SIP/2.0 180 ");
  CHECK(ringing != NULL && harness_contains(ringing, "Content-Length: 0") && !harness_contains(ringing, "v=0"));
  CHECK(calls_state_of(&run) == TOVREK_CALL_STATE_RINGING);

  now = loopback_now(&run.host);
  CHECK_STATUS(tovrek_call_answer(stack, seen->call, (const uint8_t*)kCallsAnswerSdp, strlen(kCallsAnswerSdp), now),
               TOVREK_STATUS_OK);
  CALLS_WAIT(&run, calls_confirmed, NULL);
  CHECK(calls_state_of(&run) == TOVREK_CALL_STATE_CONFIRMED);
  CHECK_STATUS(tovrek_call_hold_state(stack, seen->call, NULL, NULL), TOVREK_STATUS_OK);

  /* A clock 51 ms behind the last reading: the four commands send nothing. */
  now = loopback_now(&run.host);
  /* Makes now the stack's last reading, so that now - 51 is exactly 51 ms behind it. */
  harness_poll(stack, now);
  before = seen->sent_count;
  CHECK_STATUS(tovrek_call_hold(stack, seen->call, now - 51), TOVREK_STATUS_CLOCK_BEHIND);
  CHECK_STATUS(tovrek_call_resume(stack, seen->call, now - 51), TOVREK_STATUS_CLOCK_BEHIND);
  CHECK_STATUS(tovrek_call_hangup(stack, seen->call, now - 51), TOVREK_STATUS_CLOCK_BEHIND);
  CHECK_STATUS(tovrek_call_hangup_for(stack, seen->call, 480, 16, NULL, 0, now - 51), TOVREK_STATUS_CLOCK_BEHIND);
  /* This query takes no time, so the refused clock does not concern it, and the call is still
     there. */
  CHECK_STATUS(tovrek_call_hold_state(stack, seen->call, NULL, NULL), TOVREK_STATUS_OK);
  CHECK(calls_state_of(&run) == TOVREK_CALL_STATE_CONFIRMED);
  harness_poll(stack, now);
  CHECK(seen->sent_count == before);

  /* Hold; a second hold while it runs adds nothing. */
  CHECK_STATUS(tovrek_call_hold(stack, seen->call, now), TOVREK_STATUS_OK);
  CHECK_STATUS(tovrek_call_hold(stack, seen->call, now), TOVREK_STATUS_OK);
  size_t changes = 1;
  CALLS_WAIT(&run, calls_changed_reached, &changes);
  CHECK(seen->held_here == 1);
  CHECK_STATUS(tovrek_call_hold_state(stack, seen->call, &here, &there), TOVREK_STATUS_OK);
  /* Held from this side only: sipp's recvonly answers the stack's sendonly and puts no hold of its
     own on the call. */
  CHECK(here == 1 && there == 0);
  CHECK(calls_count_sent(seen, "INVITE ") == 1);
  const char* held = calls_last_sent(seen, "INVITE ");
  CHECK(held != NULL && harness_contains(held, "a=sendonly"));
  /* Already held: nothing goes out. */
  now = loopback_now(&run.host);
  CHECK_STATUS(tovrek_call_hold(stack, seen->call, now), TOVREK_STATUS_OK);
  harness_poll(stack, now);
  CHECK(calls_count_sent(seen, "INVITE ") == 1);

  /* Resume, and a hold asked while the resume runs follows it. */
  CHECK_STATUS(tovrek_call_resume(stack, seen->call, now), TOVREK_STATUS_OK);
  CHECK_STATUS(tovrek_call_hold(stack, seen->call, now), TOVREK_STATUS_OK);
  /* One change from the first hold, one from the resume and one from the hold queued behind it.
     The INVITE count below is 3 for the same reason. */
  changes = 3;
  CALLS_WAIT(&run, calls_changed_reached, &changes);
  CHECK(calls_count_sent(seen, "INVITE ") == 3);
  CHECK(seen->held_here == 1);
  held = calls_last_sent(seen, "INVITE ");
  CHECK(held != NULL && harness_contains(held, "a=sendonly"));

  /* The BYE carries both causes, the text once. The call lasts until its BYE
     is answered: it reads terminating, and a second hangup adds nothing. */
  now = loopback_now(&run.host);
  /* 65536 is the first value past the limit. */
  CHECK_STATUS(tovrek_call_hangup_for(stack, seen->call, 65536, 0, NULL, 0, now), TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK_TEXT(harness_last_error(), "sip_cause is 65536, and a cause is a number up to 65535");
  /* No stack handle is given, yet the answer is about the cause: its range is checked before the
     handle is looked up. */
  CHECK_STATUS(tovrek_call_hangup_for(TOVREK_HANDLE_NONE, seen->call, 0, 70000, NULL, 0, now),
               TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK_TEXT(harness_last_error(), "q850_cause is 70000, and a cause is a number up to 65535");
  /* The text is the three characters a, quote and b. In the header the quote has to be escaped,
     which is what the Reason check below looks for. */
  CHECK_STATUS(tovrek_call_hangup_for(stack, seen->call, 480, 16, "a\"b", 3, now), TOVREK_STATUS_OK);
  CHECK(calls_state_of(&run) == TOVREK_CALL_STATE_TERMINATING);
  CHECK_STATUS(tovrek_call_hold_state(stack, seen->call, NULL, NULL), TOVREK_STATUS_OK);
  CHECK_STATUS(tovrek_call_hangup(stack, seen->call, now), TOVREK_STATUS_OK);
  /* One turn lets the BYE out so that it can be counted. The second hangup has already been
     accepted by then, and there is still only one. */
  loopback_turn(&run.host, 0);
  CHECK(calls_count_sent(seen, "BYE ") == 1);
  const char* bye = calls_last_sent(seen, "BYE ");
  CHECK(bye != NULL && harness_contains(bye, "Reason: SIP;cause=480;text=\"a\\\"b\", Q.850;cause=16\r\n"));
  calls_finish(&run);
  CHECK(seen->end_reason == TOVREK_CALL_END_REASON_LOCAL_HANGUP);

  /* The fields come out in the order method, reason, media attributes. A BYE has no description
     and so ends in a bare separator, and a re-INVITE has no reason and so shows two separators in
     a row. */
  char* fields = calls_tshark_fields(&run, "-e sip.Method -e sip.Reason -e sdp.media_attr");
  CHECK_TEXT(fields, "BYE|SIP;cause=480;text=\"a\\\"b\", Q.850;cause=16|");
  CHECK_TEXT(fields, "INVITE||rtpmap:0 PCMU/8000,sendonly");
  if (harness_failures != 0) fprintf(stderr, "tshark:\n%s\n", fields != NULL ? fields : "");
  free(fields);
  calls_close(&run);
  return harness_failures == 0 ? 0 : 1;
}

/* sipp calls, waits for a final `status` and acknowledges it; the host
 * holds the incoming call once this returns. */
static void calls_start_refused(CallsRun* run, const char* status) {
  char steps[2048];
  /* The scenario goes straight from the INVITE to the final status, so a case that makes the stack
     send another final status fails in sipp. */
  snprintf(steps, sizeof steps, "  <recv response=\"%s\" />\n%s", status, kCallsAckRefusal);
  CHECK(calls_start(run, steps) == 0);
  CALLS_WAIT(run, calls_incoming, run->seen);
}

/* Hung up between the 200 and its ACK: the call is terminating, a second
 * hangup sends nothing, and the BYE with the causes follows the ACK. */
static int early_hangup_case(void) {
  char steps[4096];
  snprintf(steps, sizeof steps, "  <recv response=\"200\" rrs=\"true\" />\n%s%s", kCallsAckAnswer,
           kCallsByeAnswered);
  CallsRun run;
  CHECK(calls_start(&run, steps) == 0);
  CallsSeen* seen = run.seen;
  TovrekHandle stack = run.host.stack;
  CALLS_WAIT(&run, calls_incoming, seen);
  uint64_t now = loopback_now(&run.host);
  CHECK_STATUS(tovrek_call_answer(stack, seen->call, (const uint8_t*)kCallsAnswerSdp, strlen(kCallsAnswerSdp), now),
               TOVREK_STATUS_OK);
  /* The host has not been turned since the answer, so the caller's ACK cannot have been taken in
     yet. */
  CHECK_STATUS(tovrek_call_hangup_for(stack, seen->call, 480, 16, "a\"b", 3, now), TOVREK_STATUS_OK);
  CHECK(calls_state_of(&run) == TOVREK_CALL_STATE_TERMINATING);
  CHECK_STATUS(tovrek_call_hangup(stack, seen->call, now), TOVREK_STATUS_OK);
  /* Other causes given now are accepted but change nothing: the BYE checked below still carries
     480 with its text and 16. */
  CHECK_STATUS(tovrek_call_hangup_for(stack, seen->call, 0, 16, NULL, 0, now), TOVREK_STATUS_OK);
  calls_finish(&run);
  CHECK(calls_count_sent(seen, "BYE ") == 1);
  const char* bye = calls_last_sent(seen, "BYE ");
  CHECK(bye != NULL && harness_contains(bye, "Reason: SIP;cause=480;text=\"a\\\"b\", Q.850;cause=16\r\n"));
  calls_close(&run);
  return harness_failures == 0 ? 0 : 1;
}

/* Refused with a final status of the host's choice; the call is forgotten at once. */
static int reject_case(void) {
  CallsRun run;
  calls_start_refused(&run, "486");
  CallsSeen* seen = run.seen;
  TovrekHandle stack = run.host.stack;
  uint64_t now = loopback_now(&run.host);
  /* 99 and 700 lie just outside the range of SIP statuses and 70000 far beyond it, while 200 and
     180 are real statuses that refuse nothing. */
  static const struct {
    uint32_t code;
    const char* text;
  } refused[] = {
      {99, "99 is not a SIP status code"},
      {700, "700 is not a SIP status code"},
      {70000, "70000 is not a SIP status code"},
      {200, "200 does not refuse anything: a refusal is 300 to 699"},
      {180, "180 does not refuse anything: a refusal is 300 to 699"},
  };
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    CHECK_STATUS(tovrek_call_reject(stack, seen->call, refused[i].code, now), TOVREK_STATUS_INVALID_ARGUMENT);
    CHECK_TEXT(harness_last_error(), refused[i].text);
  }
  /* The refused attempts must not have answered the call; the prefix matches any 2xx status line. */
  CHECK(seen->sent_count == 0 || calls_last_sent(seen, "SIP/2.0 2") == NULL);
  CHECK_STATUS(tovrek_call_reject(stack, seen->call, 486, now), TOVREK_STATUS_OK);
  /* The agent let go of the call with the 486; the handle still resolves. */
  CHECK(calls_state_of(&run) == TOVREK_CALL_STATE_TERMINATED);
  CHECK_STATUS(tovrek_call_hold_state(stack, seen->call, NULL, NULL), TOVREK_STATUS_WRONG_STATE);
  /* The state can still be read here, but a command already finds no call behind the handle. */
  CHECK_STATUS(tovrek_call_hangup(stack, seen->call, now), TOVREK_STATUS_STALE_HANDLE);
  CHECK_TEXT(harness_last_error(), "no such call");
  calls_finish(&run);
  CHECK(calls_last_sent(seen, "SIP/2.0 486 ") != NULL);
  CHECK(calls_last_sent(seen, "SIP/2.0 2") == NULL);
  uint32_t state = 99;
  /* After the host has been turned to the end, the handle no longer resolves even for the state
     query, and the 99 shows that the output was left alone. */
  CHECK_STATUS(tovrek_call_state(stack, seen->call, &state), TOVREK_STATUS_STALE_HANDLE);
  CHECK(state == 99);
  calls_close(&run);
  return harness_failures == 0 ? 0 : 1;
}

/* Sent elsewhere with a 302 naming two targets in the host's order. */
static int redirect_case(void) {
  CallsRun run;
  calls_start_refused(&run, "302");
  CallsSeen* seen = run.seen;
  TovrekHandle stack = run.host.stack;
  uint64_t now = loopback_now(&run.host);
  /* The last row runs through the parsing of the list: empty entries and surrounding spaces are
     skipped, sip:a@x passes, and the entry "nota uri" is refused and named without its outer
     spaces. */
  static const struct {
    uint32_t code;
    const char* targets;
    const char* text;
  } refused[] = {
      {99, "sip:a@x", "status_code is 99, which is not a status code"},
      {700, "sip:a@x", "status_code is 700, which is not a status code"},
      {486, "sip:a@x", "a 486 is not a redirection: those are 300 to 399"},
      {302, " ,sip:a@x,,  nota uri ", "nota uri in targets is not a URI: "},
  };
  for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
    /* Refused before the stack is looked at: no stack handle is given. */
    CHECK_STATUS(tovrek_call_redirect(TOVREK_HANDLE_NONE, seen->call, refused[i].code, refused[i].targets,
                                      strlen(refused[i].targets), NULL, 0, now),
                 TOVREK_STATUS_INVALID_ARGUMENT);
    CHECK_TEXT(harness_last_error(), refused[i].text);
  }
  /* Three characters that hold only a comma and spaces name no target, and a 302 needs at least
     one. */
  CHECK_STATUS(tovrek_call_redirect(stack, seen->call, 302, " , ", 3, NULL, 0, now), TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK_TEXT(harness_last_error(), "a 302 with no Contact to name is not a redirection");
  const char targets[] = "sip:a@x, sip:b@y";
  CHECK_STATUS(tovrek_call_redirect(stack, seen->call, 302, targets, strlen(targets), NULL, 0, now), TOVREK_STATUS_OK);
  calls_finish(&run);
  char* fields = calls_tshark_fields(&run, "-e sip.Status-Code -e sip.Contact");
  /* Comparing the two positions checks the order: sip:a@x has to come before sip:b@y. */
  CHECK(fields != NULL && harness_contains(fields, "302|") && strstr(fields, "sip:a@x") != NULL &&
        strstr(fields, "sip:a@x") < strstr(fields, "sip:b@y"));
  if (harness_failures != 0) fprintf(stderr, "tshark:\n%s\n", fields != NULL ? fields : "");
  free(fields);
  calls_close(&run);
  return harness_failures == 0 ? 0 : 1;
}

/* 380 (Alternative Service) may name no target. */
static int alternative_case(void) {
  CallsRun run;
  calls_start_refused(&run, "380");
  /* A null list with length 0 is accepted for this status, where the 302 above was refused for an
     empty one. */
  CHECK_STATUS(tovrek_call_redirect(run.host.stack, run.seen->call, 380, NULL, 0, "no answer", 9,
                                    loopback_now(&run.host)),
               TOVREK_STATUS_OK);
  calls_finish(&run);
  CHECK(calls_last_sent(run.seen, "SIP/2.0 380 ") != NULL);
  calls_close(&run);
  return harness_failures == 0 ? 0 : 1;
}

/* An unanswered incoming call hung up: a 486 with the Q.850 cause only. */
static int unanswered_case(void) {
  CallsRun run;
  calls_start_refused(&run, "486");
  /* The same causes as in the answered case, but before an answer there is no BYE to carry them.
     The 480 does not pick the status, which is 486, and its text goes with it. */
  CHECK_STATUS(tovrek_call_hangup_for(run.host.stack, run.seen->call, 480, 16, "a\"b", 3, loopback_now(&run.host)),
               TOVREK_STATUS_OK);
  calls_finish(&run);
  const char* busy = calls_last_sent(run.seen, "SIP/2.0 486 ");
  CHECK(busy != NULL && harness_contains(busy, "Reason: Q.850;cause=16\r\n"));
  CHECK(busy != NULL && !harness_contains(busy, "SIP;cause") && !harness_contains(busy, "text="));
  char* fields = calls_tshark_fields(&run, "-e sip.Status-Code -e sip.Reason");
  /* tshark has to read the same single cause from the packet itself. */
  CHECK_TEXT(fields, "486|Q.850;cause=16");
  free(fields);
  calls_close(&run);
  return harness_failures == 0 ? 0 : 1;
}

/* The caller's BYE with a Q.850 cause ends the call as a remote hang-up. */
static int far_bye_case(void) {
  char steps[4096];
  /* The BYE in these steps goes to [next_url], so the 200 has to be received with rrs="true" here
     too. */
  snprintf(steps, sizeof steps, "  <recv response=\"200\" rrs=\"true\" />\n%s%s", kCallsAckAnswer, kCallsFarBye);
  CallsRun run;
  CHECK(calls_start(&run, steps) == 0);
  CALLS_WAIT(&run, calls_incoming, run.seen);
  CHECK_STATUS(tovrek_call_answer(run.host.stack, run.seen->call, (const uint8_t*)kCallsAnswerSdp,
                                  strlen(kCallsAnswerSdp), loopback_now(&run.host)),
               TOVREK_STATUS_OK);
  /* The host issues no hangup. Turning it until sipp is done takes in the BYE and sends the 200
     that sipp waits for. */
  calls_finish(&run);
  if (run.seen->ended != 1 || run.seen->cause_q850 != 16) fprintf(stderr, "ended %zu reason %u q850 %u\n", run.seen->ended, run.seen->end_reason, run.seen->cause_q850);
  /* Exactly one end event, so a BYE does not report the end twice. */
  CHECK(run.seen->ended == 1);
  CHECK(run.seen->end_reason == TOVREK_CALL_END_REASON_REMOTE_HANGUP);
  CHECK(run.seen->cause_q850 == 16);
  calls_close(&run);
  return harness_failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s --answer | --early-hangup | --reject | --redirect | --alternative | --unanswered | --far-bye\n", argv[0]);
    return 1;
  }
  /* Checks that need no peer: the state query's output before the stack. */
  uint32_t state = 0;
  /* A null output is refused before the handles are looked at; with an output given, the same
     empty handles bring the handle error below. */
  CHECK_STATUS(tovrek_call_state(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, NULL), TOVREK_STATUS_INVALID_ARGUMENT);
  CHECK_TEXT(harness_last_error(), "out_state is null");
  CHECK_STATUS(tovrek_call_state(TOVREK_HANDLE_NONE, TOVREK_HANDLE_NONE, &state), TOVREK_STATUS_INVALID_HANDLE);
  TovrekCapabilities capabilities;
  memset(&capabilities, 0, sizeof capabilities);
  capabilities.size = sizeof capabilities;
  CHECK_STATUS(tovrek_capabilities(&capabilities), TOVREK_STATUS_OK);
  CHECK((capabilities.features & TOVREK_FEATURE_CALLS) != 0);
  /* Failures in the checks without a peer are reported before the test for sipp and tshark, so a
     skip cannot hide them. */
  if (harness_failures != 0) return 1;

  if (!peer_installed("sipp") || !peer_installed("tshark")) return peer_skip("sipp or tshark is not installed");
  if (peer_scratch_open("tovrek-ffi-answer") != 0) return 1;
  /* Stays 1 when the option matches none of the cases, so a misspelt one fails the run. */
  int result = 1;
  if (strcmp(argv[1], "--answer") == 0) result = answer_case();
  else if (strcmp(argv[1], "--early-hangup") == 0) result = early_hangup_case();
  else if (strcmp(argv[1], "--reject") == 0) result = reject_case();
  else if (strcmp(argv[1], "--redirect") == 0) result = redirect_case();
  else if (strcmp(argv[1], "--alternative") == 0) result = alternative_case();
  else if (strcmp(argv[1], "--unanswered") == 0) result = unanswered_case();
  else if (strcmp(argv[1], "--far-bye") == 0) result = far_bye_case();
  peer_scratch_close(result);
  return result;
}
