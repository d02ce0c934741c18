/* The main UDP socket of a stack that asks STUN, hosted by the loopback host
 * through tovrek.h alone against coturn's turnserver: the kind 39 it raises
 * names the address turnutils_stunclient, coturn's own client, is seen at.
 * A missing coturn skips (exit 77), except under CI=true, where it fails. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "harness.h"
#include "loopback_host.h"

#define SKIPPED 77

static int nat_on_ci(void) {
  const char* ci = getenv("CI");
  /* Only the exact text "true" counts; unset, "1" or "TRUE" leads to a skip instead of a failure. */
  return ci != NULL && strcmp(ci, "true") == 0;
}

static int nat_installed(const char* program) {
  char command[256];
  snprintf(command, sizeof command, "command -v %s >/dev/null 2>&1", program);
  return system(command) == 0;
}

/* Static because the stack config is given a pointer to it. main fills it before opening the host,
   since ask_stun takes its length at that moment. */
static char stun_server[32];

static void ask_stun(TovrekStackConfig* config, void* arg) {
  (void)arg;
  config->nat = TOVREK_NAT_STUN;
  config->stun_server = stun_server;
  config->stun_server_len = strlen(stun_server);
}

static int server_ready(LoopbackHost* host, void* arg) {
  (void)host;
  /* The port travels inside the pointer argument itself, so nothing is dereferenced here. */
  return loopback_tcp_answers((uint16_t)(uintptr_t)arg);
}

static int mapped(LoopbackHost* host, void* arg) {
  (void)arg;
  return host->nat_events > 0;
}

/* The "reflexive addr:" coturn's client prints, its address part. */
static int stunclient_reflexive(uint16_t port, char* out, size_t room) {
  char command[128];
  snprintf(command, sizeof command, "turnutils_stunclient -p %u 127.0.0.1 2>&1", (unsigned)port);
  FILE* client = popen(command, "r");
  if (client == NULL) return -1;
  char line[256];
  int found = -1;
  while (fgets(line, sizeof line, client) != NULL) {
    const char* at = strstr(line, "reflexive addr: ");
    /* The first match wins, but reading goes on to the end of the output, so the client is not cut
       off by a closed pipe while still writing. */
    if (at == NULL || found == 0) continue;
    snprintf(out, room, "%s", at + strlen("reflexive addr: "));
    out[strcspn(out, " \r\n")] = '\0';
    found = 0;
  }
  pclose(client);
  return found;
}

int main(void) {
  if (!nat_installed("turnserver") || !nat_installed("turnutils_stunclient")) {
    fprintf(stderr, "coturn is not installed\n");
    return nat_on_ci() ? 1 : SKIPPED;
  }
  /* A writable array, because mkdtemp replaces the X characters in place. */
  char dir[] = "/tmp/tovrek-ffi-nat-XXXXXX";
  if (mkdtemp(dir) == NULL) return 1;
  /* Chosen before anything starts, as both the stack's config and the server's command line need
     the same number. */
  uint16_t port = loopback_free_port(SOCK_STREAM);
  snprintf(stun_server, sizeof stun_server, "127.0.0.1:%u", (unsigned)port);
  char listening[64], pidfile[300], log[300];
  snprintf(listening, sizeof listening, "--listening-port=%u", (unsigned)port);
  snprintf(pidfile, sizeof pidfile, "--pidfile=%s/pid", dir);
  snprintf(log, sizeof log, "%s/turnserver.log", dir);
  char* argv[] = {"turnserver", "-n", "--listening-ip=127.0.0.1", listening, "--stun-only", "--no-tls", "--no-dtls",
                  "--no-cli", "--log-file=stdout", pidfile, NULL};

  LoopbackHost host;
  CHECK(loopback_open_with(&host, ask_stun, NULL) == 0);
  LoopbackPeer server;
  CHECK(loopback_spawn(&host, &server, argv, log, 30000) == 0);
  /* An accepted TCP connection stands for the server being up; the STUN exchange itself goes over
     UDP. */
  CHECK(loopback_run_until(&host, server_ready, (void*)(uintptr_t)port, 10000));
  CHECK(loopback_run_until(&host, mapped, NULL, 10000));

  char own[32], reference[64] = "";
  snprintf(own, sizeof own, "127.0.0.1:%u", (unsigned)host.udp_port);
  CHECK(host.nat_mapping == TOVREK_NAT_MAPPING_LEARNED);
  CHECK(host.nat_signalling == 1);
  CHECK(strcmp(host.nat_local, own) == 0);
  CHECK(stunclient_reflexive(port, reference, sizeof reference) == 0);
  /* Nothing translates on loopback: both are seen at their own address. */
  reference[strcspn(reference, ":")] = '\0';
  CHECK(strncmp(host.nat_mapped, reference, strlen(reference)) == 0);
  /* Here the port must match too, because the mapping belongs to the stack's own socket. */
  CHECK(strcmp(host.nat_mapped, own) == 0);

  loopback_stop(&server);
  loopback_close(&host);
  /* The directory is kept after a failure, so the server's log can still be read. */
  if (harness_failures == 0) {
    char command[340];
    snprintf(command, sizeof command, "rm -rf %s", dir);
    if (system(command) != 0) fprintf(stderr, "could not remove %s\n", dir);
  }
  return harness_failures == 0 ? 0 : 1;
}
