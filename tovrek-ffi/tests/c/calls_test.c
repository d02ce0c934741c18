/* Placing a call through tovrek.h alone, against sipp's built-in UAS, which
 * answers with a session description: the call is confirmed, and the INVITE
 * (captured into a pcap file and read back by tshark's SIP dissector)
 * carries the stack's User-Agent first and the config's fields after it in
 * their order. A peer that is not installed skips (exit 77), except under
 * CI=true, where it fails. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "loopback_host.h"

#define SKIPPED 77

/* Nothing in this program opens port 40000: the test looks at signalling only, so the description
   just has to offer one PCMU stream. */
static const char kCallSdp[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"
    "a=rtpmap:0 PCMU/8000\r\n";
/* The text checks in place_at_sipp spell this value out again, so a change here must be made there
   too. */
static const char kUserAgent[] = "tovrek-calls/1";

static char calls_scratch[256];

/* The returned value becomes the exit status through place_at_sipp and main. Only the exact text
   "true" in CI turns a skip into a failure; "1" or "TRUE" still skips. */
static int calls_skip(const char* why) {
  const char* ci = getenv("CI");
  fprintf(stderr, "%s\n", why);
  return ci != NULL && strcmp(ci, "true") == 0 ? 1 : SKIPPED;
}

/* The shell's `command -v` exits 0 only when it finds the name. The name goes into the command
   line unquoted, so it must be a plain word. */
static int calls_installed(const char* program) {
  char command[256];
  snprintf(command, sizeof command, "command -v %s >/dev/null 2>&1", program);
  return system(command) == 0;
}

static void with_user_agent(TovrekStackConfig* config, void* arg) {
  (void)arg;
  config->user_agent = kUserAgent;
  config->user_agent_len = strlen(kUserAgent);
  /* Unhurried retransmissions: a loaded machine must not see the INVITE twice. */
  config->timer_t1_ms = 4000;
  /* T2 caps the interval for requests other than INVITE. The INVITE's own interval doubles from
     T1: unanswered, it goes again at about 4, 12 and 28 s, all within the 40 s that place_at_sipp
     waits. */
  config->timer_t2_ms = 8000;
}

/* An ended call also stops the wait, so a refused call fails at once instead of running out the
   time limit. The caller must therefore check calls_confirmed itself. */
static int call_confirmed(LoopbackHost* host, void* arg) {
  (void)arg;
  return host->calls_confirmed > 0 || host->calls_ended > 0;
}

/* Writes the high byte first, the network order that IPv4 and UDP headers use: port 5060 (0x13C4)
   becomes 0x13, 0xC4. */
static void put16(unsigned char* at, unsigned v) {
  at[0] = (unsigned char)(v >> 8);
  at[1] = (unsigned char)v;
}

/* One UDP datagram over raw IPv4 (link type 101), as a capture holds it. */
static int write_capture(const char* path, const char* payload, size_t len, const char* to_text, uint16_t from_port) {
  char ip[64];
  const char* colon = strrchr(to_text, ':');
  if (colon == NULL || (size_t)(colon - to_text) >= sizeof ip) return -1;
  memcpy(ip, to_text, (size_t)(colon - to_text));
  ip[colon - to_text] = '\0';
  struct in_addr to;
  if (inet_pton(AF_INET, ip, &to) != 1) return -1;
  /* These words are written in the machine's own byte order; a pcap reader learns that order from
     the magic number in front. */
  const uint32_t global[6] = {0xa1b2c3d4u, 0x00040002u, 0, 0, 65535, 101};
  /* 20 bytes of IPv4 header, then 8 of UDP. Bytes not listed are zero, and the UDP checksum stays
     so, which over IPv4 means that none was computed. */
  unsigned char headers[28] = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1};
  put16(headers + 2, (unsigned)(len + 28));
  memcpy(headers + 16, &to, 4);
  /* The IPv4 checksum covers the first 20 bytes, so the length and destination must already be in
     place and the checksum bytes still zero. Carries are folded back in: 0x2345C becomes 0x345C +
     2 = 0x345E, stored inverted as 0xCBA1. */
  unsigned sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (unsigned)(headers[i] << 8 | headers[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  put16(headers + 10, ~sum & 0xffff);
  put16(headers + 20, from_port);
  put16(headers + 22, (unsigned)atoi(colon + 1));
  /* The UDP length leaves out the IPv4 header: a 500-byte INVITE gives 508 here and 528 as the
     total length above. */
  put16(headers + 24, (unsigned)(len + 8));
  /* A fixed timestamp, then the captured and the original length, equal because nothing is cut
     off. */
  const uint32_t record[4] = {1, 0, (uint32_t)(len + 28), (uint32_t)(len + 28)};
  FILE* f = fopen(path, "wb");
  if (f == NULL) return -1;
  /* The pcap header's version is two 16-bit halves: 2 then 4. */
  uint16_t version[2] = {2, 4};
  fwrite(&global[0], 4, 1, f);
  fwrite(version, 2, 2, f);
  fwrite(&global[2], 4, 4, f);
  fwrite(record, 4, 4, f);
  fwrite(headers, 1, sizeof headers, f);
  fwrite(payload, 1, len, f);
  return fclose(f);
}

/* What tshark reads of the captured INVITE's header block. */
static char* tshark_headers(const char* capture) {
  /* Returns a heap string that the caller frees, or null if tshark fails or its output can't be
     opened. */
  char command[1024], out_path[300];
  snprintf(out_path, sizeof out_path, "%s/tshark.txt", calls_scratch);
  /* The fields are printed in the order of the -e options with tabs between them, which the
     "INVITE\ttovrek-calls/1\t" check relies on. */
  snprintf(command, sizeof command, "tshark -r %s -T fields -e sip.Method -e sip.User-Agent -e sip.msg_hdr > %s 2>&1",
           capture, out_path);
  if (system(command) != 0) return NULL;
  FILE* f = fopen(out_path, "rb");
  if (f == NULL) return NULL;
  char* text = (char*)calloc(65536, 1);
  size_t n = fread(text, 1, 65535, f);
  text[n] = '\0';
  fclose(f);
  return text;
}

static int place_at_sipp(void) {
  /* Both programs are looked for before anything is opened, so a skip leaves no host or peer to
     close. */
  if (!calls_installed("sipp")) return calls_skip("sipp is not installed");
  if (!calls_installed("tshark")) return calls_skip("tshark is not installed");
  LoopbackHost host;
  CHECK(loopback_open_with(&host, with_user_agent, NULL) == 0);
  const uint16_t sipp_port = loopback_free_port(SOCK_DGRAM);
  char port_text[16], sipp_address[32], target[64], log[300];
  snprintf(port_text, sizeof port_text, "%u", (unsigned)sipp_port);
  snprintf(sipp_address, sizeof sipp_address, "127.0.0.1:%u", (unsigned)sipp_port);
  snprintf(target, sizeof target, "sip:service@127.0.0.1:%u", (unsigned)sipp_port);
  snprintf(log, sizeof log, "%s/sipp-uas.log", calls_scratch);
  char* argv[] = {"sipp", "-sn", "uas", "-i", "127.0.0.1", "-p", port_text, "-m", "1", "-nostdin", NULL};
  LoopbackPeer sipp;
  CHECK(loopback_spawn(&host, &sipp, argv, log, 60000) == 0);

  TovrekAccountConfig account_config;
  /* Cleared first, so that every field not set below is zero or null; size has to be set after
     this. */
  memset(&account_config, 0, sizeof account_config);
  account_config.size = sizeof account_config;
  account_config.aor = "sip:alice@127.0.0.1";
  account_config.aor_len = strlen(account_config.aor);
  char contact[64];
  snprintf(contact, sizeof contact, "sip:alice@127.0.0.1:%u", (unsigned)host.udp_port);
  account_config.contact = contact;
  account_config.contact_len = strlen(contact);
  account_config.registrar_address = sipp_address;
  account_config.registrar_address_len = strlen(sipp_address);
  TovrekHandle account = TOVREK_HANDLE_NONE;
  CHECK_STATUS(tovrek_account_add(host.stack, &account_config, &account), TOVREK_STATUS_OK);

  const TovrekHeader headers[2] = {{"X-First", 7, "one", 3}, {"Subject", 7, "two", 3}};
  TovrekCallConfig call_config;
  memset(&call_config, 0, sizeof call_config);
  call_config.size = sizeof call_config;
  call_config.target = target;
  call_config.target_len = strlen(target);
  call_config.destination = sipp_address;
  call_config.destination_len = strlen(sipp_address);
  call_config.sdp = (const uint8_t*)kCallSdp;
  call_config.sdp_len = strlen(kCallSdp);
  call_config.headers = headers;
  call_config.headers_len = 2;
  TovrekHandle call = TOVREK_HANDLE_NONE;
  CHECK_STATUS(tovrek_call_place(host.stack, account, &call_config, &call, loopback_now(&host)), TOVREK_STATUS_OK);
  /* Without a call there is nothing to wait for or capture, so the peer and host are closed here
     and the test fails. */
  if (call == TOVREK_HANDLE_NONE) {
    loopback_stop(&sipp);
    loopback_close(&host);
    return 1;
  }

  /* The INVITE is retransmitted until sipp, once up, answers it. */
  CHECK(loopback_run_until(&host, call_confirmed, NULL, 40000));
  CHECK(host.calls_confirmed == 1);
  loopback_stop(&sipp);

  CHECK(host.first_invite_len > 0);
  char capture[300];
  snprintf(capture, sizeof capture, "%s/invite.pcap", calls_scratch);
  CHECK(write_capture(capture, host.first_invite, host.first_invite_len, host.first_invite_to, host.udp_port) == 0);
  char* read = tshark_headers(capture);
  CHECK(read != NULL);
  if (read != NULL) {
    CHECK_TEXT(read, "INVITE\ttovrek-calls/1\t");
    const char* agent = strstr(read, "User-Agent: tovrek-calls/1");
    const char* first = strstr(read, "X-First: one");
    const char* second = strstr(read, "Subject: two");
    CHECK(agent != NULL && first != NULL && second != NULL);
    /* All three pointers lie in the same buffer, so comparing them compares the positions of the
       headers. */
    if (agent != NULL && first != NULL && second != NULL) CHECK(agent < first && first < second);
    if (harness_failures > 0) fprintf(stderr, "tshark:\n%s\n", read);
  }
  free(read);
  loopback_close(&host);
  return harness_failures == 0 ? 0 : 1;
}

int main(void) {
  snprintf(calls_scratch, sizeof calls_scratch, "/tmp/tovrek-ffi-calls-XXXXXX");
  if (mkdtemp(calls_scratch) == NULL) return 1;
  int result = place_at_sipp();
  /* The directory goes whatever the result was, and a failed removal turns even a pass or a skip
     into 1. */
  char command[300];
  snprintf(command, sizeof command, "rm -rf %s", calls_scratch);
  if (system(command) != 0) result = 1;
  return result;
}
