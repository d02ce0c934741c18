/* tovrek: a SIP user-agent library with its own media engine, driven through
   this flat C interface. The library owns no socket, clock or thread: the host
   hands it bytes and the time and drains what it sends. */
#ifndef TOVREK_H
#define TOVREK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define TOVREK_API __attribute__((visibility("default")))
#else
#define TOVREK_API
#endif

/* Status codes returned by every export. */
typedef uint32_t TovrekStatus;
typedef TovrekStatus tovrek_status_t;
#define TOVREK_STATUS_OK 0u
#define TOVREK_STATUS_INVALID_ARGUMENT 1u
#define TOVREK_STATUS_INVALID_HANDLE 2u
#define TOVREK_STATUS_STALE_HANDLE 3u
#define TOVREK_STATUS_UNSUPPORTED_VERSION 4u
#define TOVREK_STATUS_BUFFER_TOO_SMALL 5u
#define TOVREK_STATUS_BUSY 6u
#define TOVREK_STATUS_EXHAUSTED 7u
#define TOVREK_STATUS_PANIC 8u
#define TOVREK_STATUS_WRONG_STATE 9u
#define TOVREK_STATUS_NOT_SENT 10u
#define TOVREK_STATUS_NOT_SUPPORTED 11u
#define TOVREK_STATUS_STREAM_BROKEN 12u
#define TOVREK_STATUS_NO_SUCH_DEVICE 13u
#define TOVREK_STATUS_DEVICE_UNUSABLE 14u
#define TOVREK_STATUS_DEVICE_TIMED_OUT 15u
#define TOVREK_STATUS_LIMIT_REACHED 16u
#define TOVREK_STATUS_SECURITY_POLICY 18u
#define TOVREK_STATUS_RECORDING_FAILED 19u
#define TOVREK_STATUS_NOT_NEGOTIATED 20u
#define TOVREK_STATUS_NOT_A_FOCUS 21u
#define TOVREK_STATUS_TRANSPORT_DOWN 22u
#define TOVREK_STATUS_CONFERENCE_REFUSED 23u
#define TOVREK_STATUS_CLOCK_BEHIND 24u
#define TOVREK_STATUS_CERTIFICATE_REFUSED 25u
#define TOVREK_STATUS_UNREACHABLE_ADDRESS 26u

/* Everything the host holds is a 64-bit handle; 0 is no handle. */
typedef uint64_t TovrekHandle;
typedef TovrekHandle tovrek_handle_t;
#define TOVREK_HANDLE_NONE ((TovrekHandle)0)

/* Address texts ("host:port" and a NUL) fit in this many bytes. */
#define TOVREK_ADDRESS_BYTES 64u

/* Size-first structs: every struct that crosses the ABI begins with `size`,
   the number of bytes of the struct as the caller's header declares it
   (sizeof). A larger struct from a newer header is accepted while its unknown
   tail is zero; on output `size` tells how many bytes the library filled. */

/* The buffers of one outgoing datagram, provided by the caller. */
typedef struct TovrekMediaPacket {
  size_t size;
  uint8_t* data;               /* the caller's packet buffer */
  size_t capacity;             /* room in data */
  size_t len;                  /* written: bytes of the datagram, 0 for nothing to send */
  char* destination;           /* written: "host:port" and a NUL; may be null with a capacity of 0 */
  size_t destination_capacity; /* at least TOVREK_ADDRESS_BYTES when destination is not null */
  size_t destination_len;      /* written: the NUL not counted */
  uint32_t protocol;           /* written: the transport the datagram goes over */
  uint32_t reserved;           /* written 0 */
} TovrekMediaPacket;
typedef TovrekMediaPacket tovrek_media_packet_t;

/* The static text of a status, or NULL for a code that has none. */
TOVREK_API const char* tovrek_status_name(uint32_t status);

/* Copies this thread's last error (the message of the last refused call on
   this thread, empty after a call that succeeded) with a trailing NUL.
   `needed`, when not NULL, receives the length with the NUL. A capacity below
   that is status 5 and nothing is written; a null buffer with capacity 0 asks
   for the length; a null buffer with any other capacity is status 1. */
TOVREK_API TovrekStatus tovrek_last_error_message(char* buffer, size_t capacity, size_t* needed);

#ifdef __cplusplus
}
#endif

#endif /* TOVREK_H */
