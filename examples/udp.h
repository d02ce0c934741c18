/* Loopback UDP sockets as the example host opens them, and the host:port
 * texts the library reads and writes. */
#ifndef TOVREK_EXAMPLE_UDP_H
#define TOVREK_EXAMPLE_UDP_H

#include <stddef.h>
#include <stdint.h>

/* A non-blocking UDP socket bound to 127.0.0.1 on a free port, its address
 * written as host:port into `address`; -1 on failure. */
int udp_open(char* address, size_t room);
/* Sends `len` bytes to the host:port of `destination` (not NUL-terminated,
 * `destination_len` bytes). 0 when the datagram left. */
int udp_send(int fd, const uint8_t* data, size_t len, const char* destination, size_t destination_len);
/* Receives one datagram, its source written as host:port; the length, or -1
 * when nothing waits. */
long udp_receive(int fd, uint8_t* data, size_t room, char* from, size_t from_room);

/* Milliseconds on the monotonic clock since the first call. */
uint64_t monotonic_ms(void);

#endif
