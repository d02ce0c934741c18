/* tovrek: a SIP user-agent library with its own media engine, driven through
   this flat C interface. The library owns no socket, clock or thread: the host
   hands it bytes and the time and drains what it sends.

   Conventions: every export returns a status and, when it refuses, sets the
   calling thread's last error (tovrek_last_error_message). Texts passed in are
   a pointer and a byte length, UTF-8, not NUL-terminated. Every struct whose
   first member is `size` is size-first: set `size` to sizeof the struct and
   zero the rest before filling anything in; on output `size` tells how many
   bytes the library filled. In config structs 0 means the default; toggles are
   0 default, 1 on, 2 off.

   Each struct and field below carries its documentation comment; the library
   keeps the same texts in its ABI description (tovrek_abi_struct_size). */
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

/* The ABI this header describes. A higher minor keeps everything a lower one
   had; another major is incompatible. */
#define TOVREK_ABI_MAJOR 1u
#define TOVREK_ABI_MINOR 2u
#define TOVREK_ABI_PATCH 0u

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
/* The least room for one media packet. */
#define TOVREK_MEDIA_PACKET_BYTES 1500u
/* The longest platform sentence a transport failure carries. */
#define TOVREK_TRANSPORT_DETAIL_BYTES 1024u

/* ---- Enumerations. Every enumeration crosses the ABI as a 32-bit number. ---- */

/* Signalling and media transports; 0 is none or the default. */
typedef uint32_t TovrekTransport;
#define TOVREK_TRANSPORT_UDP 1u
#define TOVREK_TRANSPORT_TCP 2u
#define TOVREK_TRANSPORT_TLS 3u
#define TOVREK_TRANSPORT_WS 4u
#define TOVREK_TRANSPORT_WSS 5u
/* The transport number of the stack's main transport. */
#define TOVREK_TRANSPORT_MAIN 0u

/* Bits of TovrekCapabilities::transports. */
#define TOVREK_TRANSPORT_BIT_UDP 0x01u
#define TOVREK_TRANSPORT_BIT_TCP 0x02u
#define TOVREK_TRANSPORT_BIT_TLS 0x04u
#define TOVREK_TRANSPORT_BIT_WS 0x08u
#define TOVREK_TRANSPORT_BIT_WSS 0x10u

/* Bits of TovrekCapabilities::features: what this build contains. */
#define TOVREK_FEATURE_STACK 0x00000001u          /* stacks, poll, transmit and receive */
#define TOVREK_FEATURE_REGISTRATION 0x00000002u   /* accounts and registration */
#define TOVREK_FEATURE_CALLS 0x00000004u          /* placing and answering calls */
#define TOVREK_FEATURE_MEDIA 0x00000008u          /* call media: RTP, RTCP and the codecs */
#define TOVREK_FEATURE_SRTP 0x00000010u           /* SRTP keyed by SDES */
#define TOVREK_FEATURE_DTLS_SRTP 0x00000020u      /* SRTP keyed by DTLS */
#define TOVREK_FEATURE_ICE 0x00000040u            /* ICE */
#define TOVREK_FEATURE_STUN 0x00000080u           /* STUN servers and NAT mappings */
#define TOVREK_FEATURE_TURN 0x00000100u           /* TURN relays */
#define TOVREK_FEATURE_WEBSOCKET 0x00000200u      /* SIP over WebSocket */
#define TOVREK_FEATURE_SUBSCRIPTIONS 0x00000400u  /* SUBSCRIBE and NOTIFY */
#define TOVREK_FEATURE_PRESENCE 0x00000800u       /* presence, published and watched */
#define TOVREK_FEATURE_MESSAGES 0x00001000u       /* MESSAGE */
#define TOVREK_FEATURE_TRANSFER 0x00002000u       /* REFER transfers */
#define TOVREK_FEATURE_RECORDING 0x00004000u      /* recording calls to files */
#define TOVREK_FEATURE_RECORDING_SERVER 0x00008000u /* recording to a recording server */
#define TOVREK_FEATURE_LOCAL_CONFERENCE 0x00010000u /* the local conference mixer */
#define TOVREK_FEATURE_STIR 0x00020000u           /* caller identity: STIR signing and verification */
#define TOVREK_FEATURE_TEXT 0x00040000u           /* real-time text */
#define TOVREK_FEATURE_DTMF 0x00080000u           /* telephone events and in-band digits */
#define TOVREK_FEATURE_PROGRESS 0x00100000u       /* call-progress and answering-machine detection */
#define TOVREK_FEATURE_FRAME_PROCESSOR 0x00200000u /* the host's frame processor */
#define TOVREK_FEATURE_AUDIO_DEVICE 0x00400000u   /* device mode: the library's own audio engine */
#define TOVREK_FEATURE_NETWORK_TEST 0x00800000u   /* the network test */
#define TOVREK_FEATURE_DIAGNOSTICS 0x01000000u    /* state text, diagnostics, counters */

/* ABI codec numbers (tovrek_codec_name). */
typedef uint32_t TovrekCodec;
#define TOVREK_CODEC_UNKNOWN 0u
#define TOVREK_CODEC_PCMU 1u
#define TOVREK_CODEC_PCMA 2u
#define TOVREK_CODEC_G722 3u
#define TOVREK_CODEC_OPUS 4u
#define TOVREK_CODEC_G729 5u
#define TOVREK_CODEC_L16_8000 6u
#define TOVREK_CODEC_L16_16000 7u

/* Toggles: 0 the field's default, 1 on, 2 off. */
typedef uint32_t TovrekToggle;
#define TOVREK_TOGGLE_DEFAULT 0u
#define TOVREK_TOGGLE_ON 1u
#define TOVREK_TOGGLE_OFF 2u

typedef uint32_t TovrekSrtp;
#define TOVREK_SRTP_DEFAULT 0u
#define TOVREK_SRTP_NOT_OFFERED 1u
#define TOVREK_SRTP_OFFERED 2u
#define TOVREK_SRTP_REQUIRED 3u
#define TOVREK_SRTP_DTLS 4u
#define TOVREK_SRTP_DTLS_REQUIRED 5u
#define TOVREK_SRTP_DTLS_OR_SDES 6u
#define TOVREK_SRTP_SDES_ON_AVP 7u

typedef uint32_t TovrekIce;
#define TOVREK_ICE_DEFAULT 0u
#define TOVREK_ICE_OFF 1u
#define TOVREK_ICE_OFFERED 2u
#define TOVREK_ICE_REQUIRED 3u
#define TOVREK_ICE_LITE 4u

typedef uint32_t TovrekNat;
#define TOVREK_NAT_DEFAULT 0u
#define TOVREK_NAT_OFF 1u
#define TOVREK_NAT_STUN 2u

typedef uint32_t TovrekAudio;
#define TOVREK_AUDIO_APPLICATION 0u
#define TOVREK_AUDIO_DEVICE 1u

typedef uint32_t TovrekAudioActivation;
#define TOVREK_AUDIO_ACTIVATION_AUTOMATIC 0u
#define TOVREK_AUDIO_ACTIVATION_MANUAL 1u

typedef uint32_t TovrekDtmfDetection;
#define TOVREK_DTMF_DETECTION_AUTO 0u
#define TOVREK_DTMF_DETECTION_OFF 1u
#define TOVREK_DTMF_DETECTION_ALWAYS 2u

typedef uint32_t TovrekHeldAudio;
#define TOVREK_HELD_AUDIO_DEFAULT 0u
#define TOVREK_HELD_AUDIO_SILENCE 1u
#define TOVREK_HELD_AUDIO_APPLICATION 2u

typedef uint32_t TovrekSessionTimer;
#define TOVREK_SESSION_TIMER_DEFAULT 0u
#define TOVREK_SESSION_TIMER_NONE 1u
#define TOVREK_SESSION_TIMER_INTERVAL 2u

/* Privacy bits (RFC 3323). */
#define TOVREK_PRIVACY_HEADER 1u
#define TOVREK_PRIVACY_SESSION 2u
#define TOVREK_PRIVACY_USER 4u
#define TOVREK_PRIVACY_ID 8u
#define TOVREK_PRIVACY_CRITICAL 16u
#define TOVREK_PRIVACY_NONE 32u

typedef uint32_t TovrekStirVerification;
#define TOVREK_STIR_VERIFICATION_DEFAULT 0u
#define TOVREK_STIR_VERIFICATION_OFF 1u
#define TOVREK_STIR_VERIFICATION_REPORT 2u
#define TOVREK_STIR_VERIFICATION_REFUSE 3u

typedef uint32_t TovrekAttestation;
#define TOVREK_ATTESTATION_NONE 0u
#define TOVREK_ATTESTATION_A 1u
#define TOVREK_ATTESTATION_B 2u
#define TOVREK_ATTESTATION_C 3u

typedef uint32_t TovrekLogLevel;
#define TOVREK_LOG_LEVEL_OFF 0u
#define TOVREK_LOG_LEVEL_ERROR 1u
#define TOVREK_LOG_LEVEL_WARN 2u
#define TOVREK_LOG_LEVEL_INFO 3u
#define TOVREK_LOG_LEVEL_DEBUG 4u
#define TOVREK_LOG_LEVEL_TRACE 5u

typedef uint32_t TovrekTransportError;
#define TOVREK_TRANSPORT_ERROR_OTHER 0u
#define TOVREK_TRANSPORT_ERROR_REFUSED 1u
#define TOVREK_TRANSPORT_ERROR_RESET 2u
#define TOVREK_TRANSPORT_ERROR_UNREACHABLE 3u
#define TOVREK_TRANSPORT_ERROR_TIMED_OUT 4u
#define TOVREK_TRANSPORT_ERROR_CLOSED 5u

/* Why TLS refused, in the host's classification; 1 to 4 pass through unchanged. */
typedef uint32_t TovrekTlsFailure;
#define TOVREK_TLS_FAILURE_NONE 0u

/* Link kinds of a network change; 0 is no link, 1 to 4 are only compared. */
#define TOVREK_LINK_NONE 0u
#define TOVREK_LINK_MAX 4u

typedef uint32_t TovrekEventKind;
#define TOVREK_EVENT_KIND_STARTED 1u
#define TOVREK_EVENT_KIND_REGISTRATION_CHANGED 2u
#define TOVREK_EVENT_KIND_INCOMING_CALL 3u
#define TOVREK_EVENT_KIND_CALL_PROGRESS 4u
#define TOVREK_EVENT_KIND_CALL_FORKED 5u
#define TOVREK_EVENT_KIND_CALL_CONFIRMED 6u
#define TOVREK_EVENT_KIND_SESSION_CHANGED 7u
#define TOVREK_EVENT_KIND_SESSION_OFFERED 8u
#define TOVREK_EVENT_KIND_SESSION_CHANGE_FAILED 9u
#define TOVREK_EVENT_KIND_TRANSFER_REQUESTED 10u
#define TOVREK_EVENT_KIND_TRANSFER_PROGRESS 11u
#define TOVREK_EVENT_KIND_TRANSFER_DONE 12u
#define TOVREK_EVENT_KIND_CALL_REPLACED 13u
#define TOVREK_EVENT_KIND_CALL_ENDED 14u
#define TOVREK_EVENT_KIND_SUBSCRIPTION_CHANGED 15u
#define TOVREK_EVENT_KIND_MEDIA_STATISTICS 17u
#define TOVREK_EVENT_KIND_TRANSPORT_WANTED 18u
#define TOVREK_EVENT_KIND_MEDIA_STALLED 19u
#define TOVREK_EVENT_KIND_ANNOUNCED_CALL_MISSING 20u
#define TOVREK_EVENT_KIND_MEDIA_STARTED 21u
#define TOVREK_EVENT_KIND_MEDIA_CHANGED 22u
#define TOVREK_EVENT_KIND_MEDIA_RESUMED 23u
#define TOVREK_EVENT_KIND_MEDIA_FAILED 24u
#define TOVREK_EVENT_KIND_RECORDING_STOPPED 25u
#define TOVREK_EVENT_KIND_DIGIT_RECEIVED 26u
#define TOVREK_EVENT_KIND_DTMF_SENT 27u
#define TOVREK_EVENT_KIND_RECOVERY 28u
#define TOVREK_EVENT_KIND_RESOLVE_NEEDED 29u
#define TOVREK_EVENT_KIND_NOTIFIED 30u
#define TOVREK_EVENT_KIND_CALL_ANNOUNCED 31u
#define TOVREK_EVENT_KIND_MEDIA_SECURED 32u
#define TOVREK_EVENT_KIND_MEDIA_PATH_CHOSEN 33u
#define TOVREK_EVENT_KIND_MESSAGE_RECEIVED 34u
#define TOVREK_EVENT_KIND_MESSAGE_SENT 35u
#define TOVREK_EVENT_KIND_MESSAGES_WAITING 36u
#define TOVREK_EVENT_KIND_QUALITY_REPORT_SENT 37u
#define TOVREK_EVENT_KIND_MEDIA_UNJOINED 38u
#define TOVREK_EVENT_KIND_NAT_MAPPING 39u
#define TOVREK_EVENT_KIND_NAT_RELAY 40u
#define TOVREK_EVENT_KIND_REFERRAL 41u
#define TOVREK_EVENT_KIND_TURN_STREAM 42u
#define TOVREK_EVENT_KIND_AUDIO_DEVICES_CHANGED 43u
#define TOVREK_EVENT_KIND_CALL_ADDRESS_WANTED 45u
#define TOVREK_EVENT_KIND_STUN_SERVER 46u
#define TOVREK_EVENT_KIND_CALLER_VERIFICATION 47u
#define TOVREK_EVENT_KIND_IN_BAND_DIGIT 48u
#define TOVREK_EVENT_KIND_PROGRESS_DETECTED 49u
#define TOVREK_EVENT_KIND_CONFERENCE_CHANGED 50u
#define TOVREK_EVENT_KIND_TEXT_RECEIVED 51u
#define TOVREK_EVENT_KIND_PRESENCE_CHANGED 52u
#define TOVREK_EVENT_KIND_TRANSPORT_FAILED 53u
#define TOVREK_EVENT_KIND_LOCAL_CONFERENCE_CHANGED 54u
#define TOVREK_EVENT_KIND_LOOKUP_WANTED 55u
#define TOVREK_EVENT_KIND_LOCATED 56u
#define TOVREK_EVENT_KIND_LOCATE_FAILED 57u
#define TOVREK_EVENT_KIND_CHALLENGE_DECLINED 58u
#define TOVREK_EVENT_KIND_TOKEN_REQUIRED 59u
#define TOVREK_EVENT_KIND_NETWORK_TEST 60u

typedef uint32_t TovrekRegistrationState;
#define TOVREK_REGISTRATION_STATE_NONE 0u
#define TOVREK_REGISTRATION_STATE_IDLE 1u
#define TOVREK_REGISTRATION_STATE_REGISTERING 2u
#define TOVREK_REGISTRATION_STATE_REGISTERED 3u
#define TOVREK_REGISTRATION_STATE_REFRESHING 4u
#define TOVREK_REGISTRATION_STATE_RETRYING 5u
#define TOVREK_REGISTRATION_STATE_UNREGISTERED 6u
#define TOVREK_REGISTRATION_STATE_FAILED 7u
#define TOVREK_REGISTRATION_STATE_UNVERIFIED 8u
#define TOVREK_REGISTRATION_STATE_RESTORED 9u
#define TOVREK_REGISTRATION_STATE_NOT_REGISTERING 10u

typedef uint32_t TovrekRegistrationFailure;
#define TOVREK_REGISTRATION_FAILURE_REJECTED 1u
#define TOVREK_REGISTRATION_FAILURE_BAD_CREDENTIALS 2u
#define TOVREK_REGISTRATION_FAILURE_UNREACHABLE 3u
#define TOVREK_REGISTRATION_FAILURE_REDIRECTED 4u
#define TOVREK_REGISTRATION_FAILURE_UNREACHABLE_CONTACT 5u

typedef uint32_t TovrekCallState;
#define TOVREK_CALL_STATE_NONE 0u
#define TOVREK_CALL_STATE_CALLING 1u
#define TOVREK_CALL_STATE_INCOMING 2u
#define TOVREK_CALL_STATE_RINGING 3u
#define TOVREK_CALL_STATE_EARLY_MEDIA 4u
#define TOVREK_CALL_STATE_CONFIRMED 5u
#define TOVREK_CALL_STATE_CONSULTING 6u
#define TOVREK_CALL_STATE_TERMINATING 7u
#define TOVREK_CALL_STATE_TERMINATED 8u

typedef uint32_t TovrekCallEndReason;
#define TOVREK_CALL_END_REASON_LOCAL_HANGUP 1u
#define TOVREK_CALL_END_REASON_REMOTE_HANGUP 2u
#define TOVREK_CALL_END_REASON_REFUSED 3u
#define TOVREK_CALL_END_REASON_CANCELLED 4u
#define TOVREK_CALL_END_REASON_UNREACHABLE 5u
#define TOVREK_CALL_END_REASON_FORK_LOST 6u
#define TOVREK_CALL_END_REASON_ABANDONED 7u
#define TOVREK_CALL_END_REASON_EXPIRED 8u

typedef uint32_t TovrekVerstat;
#define TOVREK_VERSTAT_PASSED 1u
#define TOVREK_VERSTAT_FAILED 2u
#define TOVREK_VERSTAT_NOT_VALIDATED 3u
#define TOVREK_VERSTAT_OTHER 4u

typedef uint32_t TovrekAnswerMode;
#define TOVREK_ANSWER_MODE_AUTO 1u
#define TOVREK_ANSWER_MODE_MANUAL 2u
#define TOVREK_ANSWER_MODE_OTHER 3u

typedef uint32_t TovrekRingSource;
#define TOVREK_RING_SOURCE_INTERNAL 1u
#define TOVREK_RING_SOURCE_EXTERNAL 2u

typedef uint32_t TovrekVerificationOutcome;
#define TOVREK_VERIFICATION_OUTCOME_VALID 1u
#define TOVREK_VERIFICATION_OUTCOME_INVALID 2u
#define TOVREK_VERIFICATION_OUTCOME_ABSENT 3u

typedef uint32_t TovrekVerificationFailure;
#define TOVREK_VERIFICATION_FAILURE_NO_IDENTITY 1u
#define TOVREK_VERIFICATION_FAILURE_UNSUPPORTED_PPT 2u
#define TOVREK_VERIFICATION_FAILURE_MALFORMED 3u
#define TOVREK_VERIFICATION_FAILURE_UNSUPPORTED_ALGORITHM 4u
#define TOVREK_VERIFICATION_FAILURE_STALE 5u
#define TOVREK_VERIFICATION_FAILURE_CERTIFICATE_UNAVAILABLE 6u
#define TOVREK_VERIFICATION_FAILURE_CERTIFICATE_UNREADABLE 7u
#define TOVREK_VERIFICATION_FAILURE_UNTRUSTED 8u
#define TOVREK_VERIFICATION_FAILURE_EXPIRED 9u
#define TOVREK_VERIFICATION_FAILURE_INVALID_CHAIN 10u
#define TOVREK_VERIFICATION_FAILURE_BAD_SIGNATURE 11u
#define TOVREK_VERIFICATION_FAILURE_NUMBER_NOT_COVERED 12u
#define TOVREK_VERIFICATION_FAILURE_ORIG_MISMATCH 13u
#define TOVREK_VERIFICATION_FAILURE_DEST_MISMATCH 14u

typedef uint32_t TovrekVerificationStage;
#define TOVREK_VERIFICATION_STAGE_CERTIFICATE_WANTED 1u
#define TOVREK_VERIFICATION_STAGE_VERDICT 2u

typedef uint32_t TovrekDirection;
#define TOVREK_DIRECTION_SENDRECV 1u
#define TOVREK_DIRECTION_SENDONLY 2u
#define TOVREK_DIRECTION_RECVONLY 3u
#define TOVREK_DIRECTION_INACTIVE 4u

typedef uint32_t TovrekMediaFault;
#define TOVREK_MEDIA_FAULT_UNSUPPORTED_CODEC 1u
#define TOVREK_MEDIA_FAULT_NO_COMMON_CODEC 2u
#define TOVREK_MEDIA_FAULT_STREAM_REFUSED 3u
#define TOVREK_MEDIA_FAULT_NO_DESCRIPTION 4u
#define TOVREK_MEDIA_FAULT_DESCRIPTION 5u
#define TOVREK_MEDIA_FAULT_RECORDING 6u
#define TOVREK_MEDIA_FAULT_CODEC 7u
#define TOVREK_MEDIA_FAULT_OTHER 8u
#define TOVREK_MEDIA_FAULT_ICE 9u
#define TOVREK_MEDIA_FAULT_SRTP_REQUIRED 10u

typedef uint32_t TovrekSrtpSuite;
#define TOVREK_SRTP_SUITE_AES_CM_128_HMAC_SHA1_80 1u
#define TOVREK_SRTP_SUITE_AES_CM_128_HMAC_SHA1_32 2u
#define TOVREK_SRTP_SUITE_F8_128_HMAC_SHA1_80 3u
#define TOVREK_SRTP_SUITE_AES_256_CM_HMAC_SHA1_80 4u
#define TOVREK_SRTP_SUITE_AES_256_CM_HMAC_SHA1_32 5u
#define TOVREK_SRTP_SUITE_AEAD_AES_128_GCM 6u
#define TOVREK_SRTP_SUITE_AEAD_AES_256_GCM 7u

typedef uint32_t TovrekDigitSource;
#define TOVREK_DIGIT_SOURCE_RTP 0u
#define TOVREK_DIGIT_SOURCE_INFO 1u
#define TOVREK_DIGIT_SOURCE_AUDIO 2u

typedef uint32_t TovrekKeyExchange;
#define TOVREK_KEY_EXCHANGE_NONE 0u
#define TOVREK_KEY_EXCHANGE_SDES 1u
#define TOVREK_KEY_EXCHANGE_DTLS_SRTP 2u

typedef uint32_t TovrekRecoveryOutcome;
#define TOVREK_RECOVERY_OUTCOME_RUNNING 1u
#define TOVREK_RECOVERY_OUTCOME_GAVE_UP 2u

typedef uint32_t TovrekRecoveryRung;
#define TOVREK_RECOVERY_RUNG_GIVE_UP 0u
#define TOVREK_RECOVERY_RUNG_DISTRUST 1u
#define TOVREK_RECOVERY_RUNG_REREGISTER 2u
#define TOVREK_RECOVERY_RUNG_WANT_TRANSPORT 3u
#define TOVREK_RECOVERY_RUNG_WANT_ADDRESS 4u

typedef uint32_t TovrekRecoveryFailure;
#define TOVREK_RECOVERY_FAILURE_UNREACHABLE 1u
#define TOVREK_RECOVERY_FAILURE_NO_TRANSPORT 2u
#define TOVREK_RECOVERY_FAILURE_UNRESOLVED 3u

typedef uint32_t TovrekSubscriptionState;
#define TOVREK_SUBSCRIPTION_STATE_REQUESTING 1u
#define TOVREK_SUBSCRIPTION_STATE_PENDING 2u
#define TOVREK_SUBSCRIPTION_STATE_ACTIVE 3u
#define TOVREK_SUBSCRIPTION_STATE_RETRYING 4u
#define TOVREK_SUBSCRIPTION_STATE_ENDED 5u

typedef uint32_t TovrekSubscriptionEnd;
#define TOVREK_SUBSCRIPTION_END_DEACTIVATED 1u
#define TOVREK_SUBSCRIPTION_END_PROBATION 2u
#define TOVREK_SUBSCRIPTION_END_REJECTED 3u
#define TOVREK_SUBSCRIPTION_END_TIMEOUT 4u
#define TOVREK_SUBSCRIPTION_END_GAVE_UP 5u
#define TOVREK_SUBSCRIPTION_END_NO_RESOURCE 6u
#define TOVREK_SUBSCRIPTION_END_INVARIANT 7u
#define TOVREK_SUBSCRIPTION_END_UNSTATED 8u
#define TOVREK_SUBSCRIPTION_END_UNSUBSCRIBED 9u
#define TOVREK_SUBSCRIPTION_END_BAD_EVENT 10u
#define TOVREK_SUBSCRIPTION_END_REFUSED 11u
#define TOVREK_SUBSCRIPTION_END_REDIRECTED 12u
#define TOVREK_SUBSCRIPTION_END_UNREACHABLE 13u
#define TOVREK_SUBSCRIPTION_END_NO_NOTIFY 14u
#define TOVREK_SUBSCRIPTION_END_EXPIRED 15u

typedef uint32_t TovrekProgressWhat;
#define TOVREK_PROGRESS_WHAT_TONE 1u
#define TOVREK_PROGRESS_WHAT_SIT 2u
#define TOVREK_PROGRESS_WHAT_ANSWERED_BY 3u
#define TOVREK_PROGRESS_WHAT_BEEP 4u

typedef uint32_t TovrekProgressTone;
#define TOVREK_PROGRESS_TONE_DIAL 1u
#define TOVREK_PROGRESS_TONE_RINGBACK 2u
#define TOVREK_PROGRESS_TONE_BUSY 3u
#define TOVREK_PROGRESS_TONE_CONGESTION 4u
#define TOVREK_PROGRESS_TONE_CALL_WAITING 5u
#define TOVREK_PROGRESS_TONE_SPECIAL_INFORMATION 6u

typedef uint32_t TovrekAnswerVerdict;
#define TOVREK_ANSWER_VERDICT_HUMAN 1u
#define TOVREK_ANSWER_VERDICT_MACHINE 2u
#define TOVREK_ANSWER_VERDICT_NOT_SURE 3u

typedef uint32_t TovrekAnswerReason;
#define TOVREK_ANSWER_REASON_SHORT_GREETING 1u
#define TOVREK_ANSWER_REASON_TOO_MANY_WORDS 2u
#define TOVREK_ANSWER_REASON_LONG_GREETING 3u
#define TOVREK_ANSWER_REASON_INITIAL_SILENCE 4u
#define TOVREK_ANSWER_REASON_TIMEOUT 5u

typedef uint32_t TovrekConferenceUpdate;
#define TOVREK_CONFERENCE_UPDATE_APPLIED 1u
#define TOVREK_CONFERENCE_UPDATE_ENDED 2u

typedef uint32_t TovrekPresenceKind;
#define TOVREK_PRESENCE_KIND_WATCHED 1u
#define TOVREK_PRESENCE_KIND_PUBLICATION 2u

typedef uint32_t TovrekBasic;
#define TOVREK_BASIC_OPEN 1u
#define TOVREK_BASIC_CLOSED 2u

typedef uint32_t TovrekActivity;
#define TOVREK_ACTIVITY_NONE 0u
#define TOVREK_ACTIVITY_AWAY 1u
#define TOVREK_ACTIVITY_BUSY 2u
#define TOVREK_ACTIVITY_ON_THE_PHONE 3u
#define TOVREK_ACTIVITY_MEETING 4u
#define TOVREK_ACTIVITY_VACATION 5u
#define TOVREK_ACTIVITY_OTHER 6u

typedef uint32_t TovrekPublicationState;
#define TOVREK_PUBLICATION_STATE_PUBLISHED 1u
#define TOVREK_PUBLICATION_STATE_REMOVED 2u
#define TOVREK_PUBLICATION_STATE_EXPIRED 3u
#define TOVREK_PUBLICATION_STATE_FAILED 4u

typedef uint32_t TovrekPublishFailure;
#define TOVREK_PUBLISH_FAILURE_BAD_EVENT 1u
#define TOVREK_PUBLISH_FAILURE_INTERVAL_TOO_BRIEF 2u
#define TOVREK_PUBLISH_FAILURE_NO_ENTITY_TAG 3u
#define TOVREK_PUBLISH_FAILURE_REFUSED 4u
#define TOVREK_PUBLISH_FAILURE_UNREACHABLE 5u

typedef uint32_t TovrekDnsRecordType;
#define TOVREK_DNS_RECORD_TYPE_NAPTR 1u
#define TOVREK_DNS_RECORD_TYPE_SRV 2u
#define TOVREK_DNS_RECORD_TYPE_A 3u
#define TOVREK_DNS_RECORD_TYPE_AAAA 4u

typedef uint32_t TovrekLocateFailure;
#define TOVREK_LOCATE_FAILURE_NOT_FOUND 1u
#define TOVREK_LOCATE_FAILURE_UNANSWERED 2u
#define TOVREK_LOCATE_FAILURE_UNSUPPORTED 3u

typedef uint32_t TovrekChallengeRefusal;
#define TOVREK_CHALLENGE_REFUSAL_NOT_THE_SERVER 1u
#define TOVREK_CHALLENGE_REFUSAL_NOT_THE_REALM 2u

typedef uint32_t TovrekTokenError;
#define TOVREK_TOKEN_ERROR_NONE 0u
#define TOVREK_TOKEN_ERROR_INVALID_REQUEST 1u
#define TOVREK_TOKEN_ERROR_INVALID_TOKEN 2u
#define TOVREK_TOKEN_ERROR_INSUFFICIENT_SCOPE 3u
#define TOVREK_TOKEN_ERROR_INVALID_SCOPE 4u
#define TOVREK_TOKEN_ERROR_OTHER 5u

typedef uint32_t TovrekStunServerState;
#define TOVREK_STUN_SERVER_STATE_CHANGED 1u
#define TOVREK_STUN_SERVER_STATE_ALL_FAILED 2u

typedef uint32_t TovrekNatRelay;
#define TOVREK_NAT_RELAY_ALLOCATED 1u
#define TOVREK_NAT_RELAY_FAILED 2u

typedef uint32_t TovrekNatMapping;
#define TOVREK_NAT_MAPPING_LEARNED 1u
#define TOVREK_NAT_MAPPING_MOVED 2u
#define TOVREK_NAT_MAPPING_UNANSWERED 3u

typedef uint32_t TovrekTurnStream;
#define TOVREK_TURN_STREAM_OPEN 1u
#define TOVREK_TURN_STREAM_CLOSE 2u

typedef uint32_t TovrekAudioChange;
#define TOVREK_AUDIO_CHANGE_DEFAULT_CHANGED 2u
typedef uint32_t TovrekAudioOrigin;
#define TOVREK_AUDIO_ORIGIN_SYSTEM 1u
#define TOVREK_AUDIO_ORIGIN_LIBRARY 2u
typedef uint32_t TovrekAudioRole;
#define TOVREK_AUDIO_ROLE_MICROPHONE 1u
#define TOVREK_AUDIO_ROLE_SPEAKER 2u
#define TOVREK_AUDIO_ROLE_RINGER 3u
/* Audio directions: 1 the microphone's (input), 2 the speaker's (output). */
typedef uint32_t TovrekAudioDirection;
#define TOVREK_AUDIO_DIRECTION_INPUT 1u
#define TOVREK_AUDIO_DIRECTION_OUTPUT 2u

typedef uint32_t TovrekLocalConferenceChange;
#define TOVREK_LOCAL_CONFERENCE_CHANGE_JOINED 1u
#define TOVREK_LOCAL_CONFERENCE_CHANGE_LEFT 2u
#define TOVREK_LOCAL_CONFERENCE_CHANGE_TALKERS 3u
#define TOVREK_LOCAL_CONFERENCE_CHANGE_FAILED 4u
typedef uint32_t TovrekDeparture;

/* A network test's verdict: 1 best to 3 worst; 0 nothing tested. */
typedef uint32_t TovrekNetworkVerdict;
#define TOVREK_NETWORK_VERDICT_NONE 0u
#define TOVREK_NETWORK_VERDICT_GOOD 1u
#define TOVREK_NETWORK_VERDICT_FAIR 2u
#define TOVREK_NETWORK_VERDICT_POOR 3u
typedef uint32_t TovrekNetworkProbe;
#define TOVREK_NETWORK_PROBE_NOT_TESTED 0u
#define TOVREK_NETWORK_PROBE_ANSWERED 1u
#define TOVREK_NETWORK_PROBE_NO_ANSWER 2u
typedef uint32_t TovrekNatKind;
#define TOVREK_NAT_KIND_UNDETERMINED 0u
#define TOVREK_NAT_KIND_NONE 1u
#define TOVREK_NAT_KIND_ADDRESS 2u
#define TOVREK_NAT_KIND_ADDRESS_AND_PORT 3u
typedef uint32_t TovrekServerReach;
#define TOVREK_SERVER_REACH_NOT_TESTED 0u
#define TOVREK_SERVER_REACH_ANSWERED 1u
#define TOVREK_SERVER_REACH_NO_ANSWER 2u
#define TOVREK_SERVER_REACH_TRANSPORT_FAILED 3u

typedef uint32_t TovrekCodecOutcome;
#define TOVREK_CODEC_OUTCOME_CHOSEN 1u
#define TOVREK_CODEC_OUTCOME_NOT_NAMED 2u
#define TOVREK_CODEC_OUTCOME_OUTRANKED 3u

typedef uint32_t TovrekPathKind;
#define TOVREK_PATH_KIND_PAIR 1u
#define TOVREK_PATH_KIND_RELAY 2u
typedef uint32_t TovrekPathOutcome;
#define TOVREK_PATH_OUTCOME_SELECTED 1u
#define TOVREK_PATH_OUTCOME_SUCCEEDED 2u
#define TOVREK_PATH_OUTCOME_WAITING 3u
#define TOVREK_PATH_OUTCOME_NOMINATED_LOWER 4u
#define TOVREK_PATH_OUTCOME_NOMINATED_HIGHER 5u
#define TOVREK_PATH_OUTCOME_TIMED_OUT 6u
#define TOVREK_PATH_OUTCOME_REFUSED 7u
#define TOVREK_PATH_OUTCOME_UNUSABLE 8u
#define TOVREK_PATH_OUTCOME_AGENT_RECORDED 9u
#define TOVREK_PATH_OUTCOME_RELAY_REFUSED 10u
#define TOVREK_PATH_OUTCOME_FAILED 11u
#define TOVREK_PATH_OUTCOME_RELAY_UNUSED 12u
#define TOVREK_PATH_OUTCOME_RELAY_FAILED 13u
#define TOVREK_PATH_OUTCOME_LOST 14u
typedef uint32_t TovrekCandidateKind;
#define TOVREK_CANDIDATE_KIND_HOST 1u
#define TOVREK_CANDIDATE_KIND_SERVER_REFLEXIVE 2u
#define TOVREK_CANDIDATE_KIND_PEER_REFLEXIVE 3u
#define TOVREK_CANDIDATE_KIND_RELAYED 4u

typedef uint32_t TovrekMediaKind;
#define TOVREK_MEDIA_KIND_AUDIO 1u

typedef uint32_t TovrekRtcp;
#define TOVREK_RTCP_MUX 1u
#define TOVREK_RTCP_SEPARATE 2u
#define TOVREK_RTCP_NONE 3u

typedef uint32_t TovrekRecordingFormat;
#define TOVREK_RECORDING_FORMAT_WAV 0u
#define TOVREK_RECORDING_FORMAT_OGG_OPUS 1u
typedef uint32_t TovrekRecordingLayout;
#define TOVREK_RECORDING_LAYOUT_MIXED 0u
#define TOVREK_RECORDING_LAYOUT_STEREO 1u

typedef uint32_t TovrekToneRegion;
#define TOVREK_TONE_REGION_EUROPE 0u
#define TOVREK_TONE_REGION_NORTH_AMERICA 1u
#define TOVREK_TONE_REGION_UNITED_KINGDOM 2u

typedef uint32_t TovrekDialogPhase;
#define TOVREK_DIALOG_PHASE_TRYING 1u
#define TOVREK_DIALOG_PHASE_PROCEEDING 2u
#define TOVREK_DIALOG_PHASE_EARLY 3u
#define TOVREK_DIALOG_PHASE_CONFIRMED 4u
#define TOVREK_DIALOG_PHASE_TERMINATED 5u
#define TOVREK_DIALOG_PHASE_UNKNOWN 6u
typedef uint32_t TovrekDialogDirection;
#define TOVREK_DIALOG_DIRECTION_INITIATOR 1u
#define TOVREK_DIALOG_DIRECTION_RECIPIENT 2u
typedef uint32_t TovrekDialogEnded;
#define TOVREK_DIALOG_ENDED_CANCELLED 1u
#define TOVREK_DIALOG_ENDED_REJECTED 2u
#define TOVREK_DIALOG_ENDED_REPLACED 3u
#define TOVREK_DIALOG_ENDED_LOCAL_BYE 4u
#define TOVREK_DIALOG_ENDED_REMOTE_BYE 5u
#define TOVREK_DIALOG_ENDED_ERROR 6u
#define TOVREK_DIALOG_ENDED_TIMEOUT 7u
typedef uint32_t TovrekEndpointStatus;
#define TOVREK_ENDPOINT_STATUS_PENDING 1u
#define TOVREK_ENDPOINT_STATUS_DIALING_OUT 2u
#define TOVREK_ENDPOINT_STATUS_DIALING_IN 3u
#define TOVREK_ENDPOINT_STATUS_ALERTING 4u
#define TOVREK_ENDPOINT_STATUS_ON_HOLD 5u
#define TOVREK_ENDPOINT_STATUS_CONNECTED 6u
#define TOVREK_ENDPOINT_STATUS_MUTED_VIA_FOCUS 7u
#define TOVREK_ENDPOINT_STATUS_DISCONNECTING 8u
#define TOVREK_ENDPOINT_STATUS_DISCONNECTED 9u

/* The kind argument of tovrek_call_identity_count and tovrek_call_identity_text. */
typedef uint32_t TovrekIdentityText;
#define TOVREK_IDENTITY_TEXT_ASSERTED_URI 1u
#define TOVREK_IDENTITY_TEXT_ASSERTED_DISPLAY 2u
#define TOVREK_IDENTITY_TEXT_REMOTE_PARTY_URI 3u
#define TOVREK_IDENTITY_TEXT_REMOTE_PARTY_DISPLAY 4u
#define TOVREK_IDENTITY_TEXT_DIVERSION_URI 5u
#define TOVREK_IDENTITY_TEXT_DIVERSION_DISPLAY 6u
#define TOVREK_IDENTITY_TEXT_DIVERSION_REASON 7u
#define TOVREK_IDENTITY_TEXT_HISTORY_URI 8u
#define TOVREK_IDENTITY_TEXT_HISTORY_INDEX 9u
#define TOVREK_IDENTITY_TEXT_ALERT_INFO 10u
#define TOVREK_IDENTITY_TEXT_ALERT_NAME 11u
#define TOVREK_IDENTITY_TEXT_VERIFIED_ORIG 12u
#define TOVREK_IDENTITY_TEXT_VERIFIED_ORIGID 13u
#define TOVREK_IDENTITY_TEXT_CERTIFICATE_URL 14u
#define TOVREK_IDENTITY_TEXT_VERIFICATION_DETAIL 15u

/* The method argument of tovrek_call_send_dtmf. */
typedef uint32_t TovrekDtmfMethod;
#define TOVREK_DTMF_METHOD_MEDIA 1u      /* RFC 4733 events when agreed, else tones */
#define TOVREK_DTMF_METHOD_INFO_RELAY 2u /* INFO with application/dtmf-relay */
#define TOVREK_DTMF_METHOD_INFO_DTMF 3u  /* INFO with application/dtmf */
#define TOVREK_DTMF_METHOD_TONES 4u      /* the tones in the audio */

/* What tovrek_media_receive did with a datagram (out_outcome). */
typedef uint32_t TovrekReceiveOutcome;
#define TOVREK_RECEIVE_OUTCOME_ICE 0u
#define TOVREK_RECEIVE_OUTCOME_RTP 1u
#define TOVREK_RECEIVE_OUTCOME_DROPPED 2u
#define TOVREK_RECEIVE_OUTCOME_RTCP 3u
#define TOVREK_RECEIVE_OUTCOME_RTCP_BYE 4u
#define TOVREK_RECEIVE_OUTCOME_RTCP_REFUSED 5u
#define TOVREK_RECEIVE_OUTCOME_DTLS 6u
#define TOVREK_RECEIVE_OUTCOME_BEFORE_KEYS 7u

/* What a frame from tovrek_media_playback holds (out_frame_kind). */
typedef uint32_t TovrekFrameKind;
#define TOVREK_FRAME_KIND_DECODED 1u
#define TOVREK_FRAME_KIND_CONCEALED 2u
#define TOVREK_FRAME_KIND_COMFORT_NOISE 3u

/* The change class tovrek_stack_network_changed writes (out_change). */
typedef uint32_t TovrekNetworkChange;
#define TOVREK_NETWORK_CHANGE_NONE 1u
#define TOVREK_NETWORK_CHANGE_LINK 2u
#define TOVREK_NETWORK_CHANGE_ADDRESS 4u
#define TOVREK_NETWORK_CHANGE_RESOLUTION_LOST 5u
#define TOVREK_NETWORK_CHANGE_INTERFACE_LOST 6u

/* ---- Structs. Texts are a pointer and a byte length, UTF-8, not NUL-terminated. ---- */

struct TovrekEvent;
struct TovrekLogRecord;
struct TovrekScreenRequest;
struct TovrekProcessorFrame;
struct TovrekAudioTransmit;

/* The host's event callback: called only from inside tovrek_stack_poll with no library lock held; the event and everything it points to is valid only until it returns. */
typedef void (*TovrekEventCallback)(const struct TovrekEvent* event, void* user_data);
/* The host's log callback: receives each delivered log line; the record is valid only during the call. */
typedef void (*TovrekLogCallback)(const struct TovrekLogRecord* record, void* user_data);
/* The host's INVITE screening callback: returns a SIP status for the INVITE (pass or refuse); runs with the stack mutex held. */
typedef uint32_t (*TovrekScreenCallback)(const struct TovrekScreenRequest* request, void* user_data);
/* The host's frame processor: replaces each captured frame by writing `out`; the frame and its buffers live only until it returns. */
typedef void (*TovrekProcessorCallback)(const struct TovrekProcessorFrame* frame, void* user_data);
/* Device mode: receives each encoded packet on the audio engine's thread, to send from the host's socket. */
typedef void (*TovrekAudioTransmitCallback)(const struct TovrekAudioTransmit* packet, void* user_data);

/* The ABI version this library provides. */
typedef struct TovrekAbiVersion {
  size_t size;    /* bytes of the struct as the caller's header declares it; on return the bytes filled in (24) */
  uint32_t major; /* the major version: another major is incompatible */
  uint32_t minor; /* the minor version: a higher minor keeps everything a lower one had */
  uint32_t patch; /* the patch version */
  uint32_t reserved; /* written 0 */
} TovrekAbiVersion;
typedef TovrekAbiVersion tovrek_abi_version_t;

/* What this build contains. */
typedef struct TovrekCapabilities {
  size_t size;          /* bytes of the struct as the caller's header declares it; on return the bytes filled in (24) */
  size_t codec_count;   /* how many codecs tovrek_codec_at reports */
  uint32_t transports;  /* TOVREK_TRANSPORT_BIT_ bits of the signalling transports this build speaks */
  uint32_t features;    /* TOVREK_FEATURE_ bits of the features compiled in and working */
} TovrekCapabilities;
typedef TovrekCapabilities tovrek_capabilities_t;

/* The stack's health counters, counted since it was created and never reset; all monotonic except the gauge active_calls. */
typedef struct TovrekCounters {
  size_t size;                                   /* set by the caller; on return how many bytes the library filled in */
  uint64_t registrations_attempted;              /* a REGISTER went out, once per attempt including a retry */
  uint64_t registrations_succeeded;              /* the registrar granted a binding */
  uint64_t registrations_failed_rejected;        /* the registrar refused and will refuse the same request again */
  uint64_t registrations_failed_bad_credentials; /* the password was wrong, or there was none to answer a challenge with */
  uint64_t registrations_failed_unreachable;     /* the registrar did not answer, or said it could not serve now */
  uint64_t registrations_failed_redirected;      /* the registrar moved */
  uint64_t calls_ended_local_hangup;             /* this end hung up */
  uint64_t calls_ended_remote_hangup;            /* the far end hung up */
  uint64_t calls_ended_refused;                  /* the far end refused it: busy, declined, not found */
  uint64_t calls_ended_cancelled;                /* given up before it was answered, from either end */
  uint64_t calls_ended_unreachable;              /* nothing came back, or the transport died */
  uint64_t calls_ended_fork_lost;                /* another branch of the same fork was kept and this one was not */
  uint64_t calls_ended_abandoned;                /* the branch was still ringing when the answer window closed */
  uint64_t calls_ended_expired;                  /* the session timer ran out and no refresh arrived */
  uint64_t media_gaps;                           /* inbound audio stopped past the threshold while signalling was fine */
  uint64_t jitter_buffer_events;                 /* jitter buffer shrink or stretch adjustments */
  uint64_t stream_transport_wanted;              /* a request too big for a datagram with no stream to its destination, so one was requested (reuse of an existing connection does not count) */
  uint64_t active_calls;                         /* calls with media running now; the only gauge */
  uint64_t events_dropped;                       /* events dropped at the outbox ceiling */
  uint64_t farewells_dropped;                    /* RTCP goodbyes dropped, oldest first, because tovrek_stack_poll_farewell was not keeping up */
  uint64_t screened_refused_by_policy;           /* INVITEs a tovrek_stack_screen policy refused */
  uint64_t screened_refused_by_rate;             /* INVITEs refused for exceeding tovrek_stack_invite_limit */
  uint64_t screened_refused_by_crowding;         /* INVITEs refused because every tracked-source seat was taken */
  uint64_t screened_refused_by_replaces;         /* INVITEs refused 403 for an unauthorised Replaces (RFC 3891 section 3) */
  uint64_t requests_retransmitted;               /* requests resent by RFC 3261 timers A and E, plus ACKs resent for a repeated 2xx (UDP only) */
  uint64_t responses_retransmitted;              /* responses resent: timer G, the reliable provisional timer, and repeats for a retransmitted request */
  uint64_t transactions_timed_out;               /* transactions ended by timers B, F, H and L, or an unacknowledged reliable provisional response */
  uint64_t requests_refused_at_limit;            /* requests answered 503 because the stack was at max_server_transactions, or an INVITE at max_dialogs */
} TovrekCounters;
typedef TovrekCounters tovrek_counters_t;

/* What a stack is created from (tovrek_stack_create). */
typedef struct TovrekStackConfig {
  size_t size;                          /* bytes of the struct as the caller's header declares it; 368 to 65536 */
  TovrekEventCallback event_callback;   /* where events go; required */
  void* event_user_data;                /* handed back to the callback, never read */
  TovrekTransport transport;            /* the main transport's protocol: 1 UDP, 2 TCP, 3 TLS; required; 4 WS and 5 WSS are refused (status 1), as a WebSocket is a connection to one server: a WebSocket host gives UDP here and each account stream_protocol WS or WSS, whose connection the stack asks for (kind 18) */
  const char* bind_address;             /* the address the far end reaches this end at, host:port; it goes in every Via; required */
  size_t bind_address_len;              /* bytes of bind_address */
  const char* user_agent;               /* User-Agent of every REGISTER and INVITE this stack originates; absent: none */
  size_t user_agent_len;                /* bytes of user_agent */
  const uint8_t* entropy;               /* 32 bytes from the platform's generator; every branch, tag and Call-ID derives from them */
  size_t entropy_len;                   /* bytes of entropy: exactly 32 */
  uint64_t timer_t1_ms;                 /* T1; 0: 500 ms */
  uint64_t timer_t2_ms;                 /* T2; 0: 4 s; UDP only */
  uint64_t timer_t4_ms;                 /* T4; 0: 5 s; UDP only */
  const char* codecs;                   /* comma-separated codec names to offer, in order; absent: opus, G722, PCMU, PCMA in that order (G729, L16/8000 and L16/16000 are offered only when named) */
  size_t codecs_len;                    /* bytes of codecs */
  uint32_t frame_ms;                    /* frame length in ms; 0: 20 */
  TovrekToggle offer_dtmf;              /* offer RFC 4733 telephone events; 0: on */
  TovrekToggle offer_rtcp_mux;          /* ask for RTP/RTCP multiplexing; 0: off */
  TovrekToggle silence_suppression;     /* stop sending during silence; 0: off */
  TovrekToggle media_stall_watchdog;    /* report inbound audio that stops; 0: on */
  uint64_t media_stall_ms;              /* how long inbound audio may stop before it is reported; 0: 10 s */
  uint64_t media_clock_unix_seconds;    /* the wall clock, seconds since 1970, read with the first now_ms this stack is given (create the stack and hand it its first now_ms together); it dates RTCP sender reports and DTLS certificates; 0: no wall clock until tovrek_stack_stir gives one */
  const uint8_t* media_seed;            /* 32 more bytes for media keys, different from entropy */
  size_t media_seed_len;                /* bytes of media_seed: exactly 32 */
  TovrekSrtp srtp;                      /* default SRTP of every call; 0: unspecified (not offered) */
  TovrekIce ice;                        /* default ICE of every call; 0: unspecified (off) */
  TovrekNat nat;                        /* 0: default (off), 1 TOVREK_NAT_OFF, 2 TOVREK_NAT_STUN */
  const char* stun_server;              /* the STUN server, host:port; required with and only with TOVREK_NAT_STUN */
  size_t stun_server_len;               /* bytes of stun_server */
  TovrekToggle g729_annex_b;            /* allow G.729 Annex B; 0: on; off writes annexb=no */
  const char* turn_server;              /* a TURN server, host:port, relaying every media socket that tovrek_stack_nat_map names */
  size_t turn_server_len;               /* bytes of turn_server */
  const char* turn_username;            /* the TURN long-term credential's user name */
  size_t turn_username_len;             /* bytes of turn_username */
  const uint8_t* turn_password;         /* its password, UTF-8; copied, wiped at destroy, never logged */
  size_t turn_password_len;             /* bytes of turn_password */
  TovrekToggle referrals;               /* whether an out-of-dialog REFER reaches the application; 0: off (each is refused 403) */
  TovrekToggle registrar_keepalive;     /* double-CRLF keep-alives to the registrar over UDP; 0: on */
  uint64_t registrar_keepalive_ms;      /* keep-alive interval; 0: 25 s; 1000 to 120000 when on */
  TovrekTransport turn_transport;       /* how media sockets reach turn_server: 0 or 1 UDP, 2 TCP, 3 TLS */
  TovrekAudio audio;                    /* 0 TOVREK_AUDIO_APPLICATION: the host pumps frames; 1 TOVREK_AUDIO_DEVICE: the library's audio engine */
  TovrekAudioActivation audio_activation; /* device mode: 0 TOVREK_AUDIO_ACTIVATION_AUTOMATIC, 1 the engine's other activation mode */
  TovrekAudioTransmitCallback audio_transmit_callback; /* device mode: receives each encoded packet on the engine's thread */
  void* audio_transmit_user_data;       /* handed back to the transmit callback unread */
  uint64_t audio_probe_ms;              /* how long a device call may block before status 15; 0: 3 s */
  uint32_t audio_device_rate_hz;        /* device rate in device mode; 0: 48000 */
  uint32_t max_dialogs;                 /* most calls at once, either direction; 0: 128 */
  uint32_t max_server_transactions;     /* most server transactions at once; 0: 256 */
  uint32_t diagnostic_decisions;        /* decisions kept per diagnostic record; 0: 64 */
  uint32_t diagnostic_records;          /* calls with a diagnostic record at once; 0: 32 */
  TovrekDtmfDetection dtmf_detection;   /* when a call listens for in-band keypad digits: 0 auto (calls with no telephone event), 1 off, 2 always */
  const char* stun_fallbacks;           /* comma-separated host:port fallback STUN servers, tried in order when stun_server fails */
  size_t stun_fallbacks_len;            /* bytes of stun_fallbacks */
  uint32_t rtp_port_min;                /* lowest RTP port handed out; 0 with rtp_port_max 0: no range */
  uint32_t rtp_port_max;                /* highest port of that range */
  const char* srtp_suites;              /* SRTP suites calls offer and accept, preferred first; absent: the build's order */
  size_t srtp_suites_len;               /* bytes of srtp_suites */
  uint32_t path_mtu;                    /* the path MTU in bytes; 0: unknown; at least 576 */
  uint32_t datagram_without_stream_bytes; /* largest request sent over UDP once no stream can be had; 0: never; at most 65507 */
  const uint8_t* pseudonym_salt;        /* a per-installation salt so log pseudonyms match across runs; absent: keyed from media_seed; secret, copied; at least 16 bytes */
  size_t pseudonym_salt_len;            /* bytes of pseudonym_salt */
  TovrekToggle diagnostic_trace;        /* whether the trace writes SIP messages unpseudonymised; 0: off */
  uint32_t reserved;                    /* zero; not read */
  TovrekToggle system_echo_cancellation; /* device mode uses the platform's echo cancellation; 0: on */
  uint32_t reserved_35;                 /* zero; not read */
  TovrekHeldAudio held_audio;           /* what a held party is sent: 0 or 1 silence, 2 the application's frames */
  uint32_t reserved_36;                 /* zero; not read */
} TovrekStackConfig;
typedef TovrekStackConfig tovrek_stack_config_t;

/* What tovrek_stack_poll did and when the stack is next due. */
typedef struct TovrekPollResult {
  size_t size;                /* set by the caller before the call; on return, how many bytes of this struct the library filled in (at most 48) */
  size_t events_delivered;    /* events handed to the callback during this call (0 when another call held the delivery role) */
  size_t events_unclaimed;    /* internal events of this poll that no conversion step turned into a host event; counted, never delivered */
  size_t transmits_discarded; /* bytes this build had nowhere to send: always 0 */
  uint32_t has_deadline;      /* 1 when the stack is due at some time, 0 when it waits for input only */
  uint64_t next_poll_in_ms;   /* milliseconds from now_ms until the stack is due; 0 means due now; 0 when has_deadline is 0 */
} TovrekPollResult;
typedef TovrekPollResult tovrek_poll_result_t;

/* What a running stack uses, every default filled in (tovrek_stack_settings). Toggles here are always 1 (on) or 2 (off). */
typedef struct TovrekStackSettings {
  size_t size;                          /* bytes the library filled in: min(caller's size, 136) */
  TovrekTransport transport;            /* the transport the stack speaks (UDP 1, TCP 2, TLS 3, WS 4, WSS 5) */
  uint32_t retransmits;                 /* 1 when transport is UDP, else 0 */
  uint64_t timer_t1_ms;                 /* the transaction timer T1 the stack runs with, in milliseconds */
  uint64_t timer_t2_ms;                 /* the transaction timer T2 the stack runs with, in milliseconds */
  uint64_t timer_t4_ms;                 /* the transaction timer T4 the stack runs with, in milliseconds */
  size_t codec_count;                   /* how many codecs the stack offers (the length tovrek_stack_codec_order reports) */
  uint32_t frame_ms;                    /* the audio frame length, default filled in */
  TovrekToggle offer_dtmf;              /* whether named telephone events are offered */
  TovrekToggle offer_rtcp_mux;          /* whether RTCP multiplexing is asked for */
  TovrekToggle silence_suppression;     /* whether sending stops during silence */
  uint64_t media_stall_ms;              /* the media stall interval; 0 when the watchdog is off */
  TovrekToggle g729_annex_b;            /* whether G.729 Annex B is allowed */
  TovrekToggle referrals;               /* whether an out-of-dialog REFER reaches the application */
  uint64_t registrar_keepalive_ms;      /* the registrar keep-alive interval; 0 when off */
  uint32_t max_dialogs;                 /* the most calls the stack holds at once (saturating) */
  uint32_t max_server_transactions;     /* the most server transactions at once (saturating) */
  uint32_t diagnostic_decisions;        /* how many decisions a diagnostic record keeps (saturating) */
  uint32_t diagnostic_records;          /* how many diagnostic records the stack keeps (saturating) */
  uint32_t rtp_port_min;                /* the RTP port range the configuration named; 0 when it named none */
  uint32_t rtp_port_max;                /* the end of that range; 0 when it named none */
  uint32_t path_mtu;                    /* the path MTU the configuration named; 0 when it named none */
  uint32_t datagram_without_stream_bytes; /* the largest request sent over UDP once no stream is coming; 0 for never */
  uint32_t srtp_suite_count;            /* how many SRTP suites calls use by default (the length tovrek_stack_srtp_suite_order reports) */
  TovrekToggle pseudonym_salted;        /* on when a pseudonym salt was given; the salt itself is never reported */
  TovrekToggle diagnostic_trace;        /* whether the SIP trace writes whole messages now */
  TovrekToggle system_echo_cancellation; /* whether the platform's echo cancellation is asked for */
} TovrekStackSettings;
typedef TovrekStackSettings tovrek_stack_settings_t;

/* One header field the host hands over; an array element with no size member. */
typedef struct TovrekHeader {
  const char* name;  /* the field's name; a compact form stands for the full name */
  size_t name_len;   /* bytes of name */
  const char* value; /* the field's value; absent is an empty value */
  size_t value_len;  /* bytes of value */
} TovrekHeader;
typedef TovrekHeader tovrek_header_t;

/* What an account is added to a stack from (tovrek_account_add). */
typedef struct TovrekAccountConfig {
  size_t size;                       /* size as the caller's header declares it; 392 to 65536 */
  const char* aor;                   /* the address of record (a URI); required */
  size_t aor_len;                    /* bytes of aor */
  const char* registrar;             /* where the REGISTER is addressed (a URI, no user part); absent: a trunk that never registers */
  size_t registrar_len;              /* bytes of registrar */
  const char* contact;               /* where this endpoint is reached, as it goes in Contact (a URI); required */
  size_t contact_len;                /* bytes of contact */
  const char* registrar_address;     /* where this account's requests go, host:port: the registrar, or the outbound proxy of an account with no registrar */
  size_t registrar_address_len;      /* bytes of registrar_address */
  const char* display_name;          /* display name of From; absent: none */
  size_t display_name_len;           /* bytes of display_name */
  const char* auth_user;             /* user name to answer a challenge with */
  size_t auth_user_len;              /* bytes of auth_user */
  const uint8_t* auth_password;      /* its password, copied; UTF-8 on one line */
  size_t auth_password_len;          /* bytes of auth_password */
  const char* instance_id;           /* the +sip.instance URN (RFC 5626); absent: none */
  size_t instance_id_len;            /* bytes of instance_id */
  uint64_t expires_seconds;          /* binding time to ask for; 0: an hour; at most 4294967295 */
  const TovrekHeader* headers;       /* header fields for every REGISTER of the account, in order; at most 64 */
  size_t headers_len;                /* elements of headers */
  uint32_t transport;                /* transport for REGISTER and requests: 0 TOVREK_TRANSPORT_MAIN, or a number tovrek_stack_transport_bind bound */
  const char* push_provider;         /* push service by registered name (RFC 8599); absent: no push */
  size_t push_provider_len;          /* bytes of push_provider */
  const char* push_prid;             /* the device token */
  size_t push_prid_len;              /* bytes of push_prid */
  const char* push_param;            /* the service's extra value; optional */
  size_t push_param_len;             /* bytes of push_param */
  uint32_t push_wakes_itself;        /* non-zero: the device refreshes its binding without a push (+sip.pnsreg) */
  const char* quality_report_uri;    /* where end-of-call quality reports are published (a URI); absent: none */
  size_t quality_report_uri_len;     /* bytes of quality_report_uri */
  TovrekSessionTimer session_timer;  /* 0 default (thirty minutes), 1 none, 2 TOVREK_SESSION_TIMER_INTERVAL */
  uint64_t session_interval_seconds; /* interval asked for with TOVREK_SESSION_TIMER_INTERVAL; at least 90; read for nothing else */
  uint32_t privacy;                  /* TOVREK_PRIVACY_ bits: 1 header, 2 session, 4 user, 8 id, 16 critical; 0 none */
  const char* trusted_peers;         /* comma-separated IP addresses of the trust domain (RFC 3325); absent: nobody */
  size_t trusted_peers_len;          /* bytes of trusted_peers */
  TovrekSrtp srtp;                   /* the account's SRTP over the stack's; 0: the stack's */
  const char* srtp_suites;           /* SRTP suites, preferred first; absent: the build's order */
  size_t srtp_suites_len;            /* bytes of srtp_suites */
  TovrekStirVerification stir_verification; /* 0 default (report), 1 off, 2 report, 3 refuse what does not verify */
  const uint8_t* stir_key;           /* the P-256 signing key: the bare 32-octet scalar, or an EC or PKCS#8 private key in DER or PEM; absent: signs nothing */
  size_t stir_key_len;               /* bytes of stir_key */
  const char* stir_certificate_url;  /* where the key's certificate chain is published (x5u and info) */
  size_t stir_certificate_url_len;   /* bytes of stir_certificate_url */
  const char* stir_orig;             /* the number the account signs as; absent: the user part of aor */
  size_t stir_orig_len;              /* bytes of stir_orig */
  const char* stir_origid;           /* the origination id (a UUID); absent: one the stack draws */
  size_t stir_origid_len;            /* bytes of stir_origid */
  TovrekAttestation stir_attestation; /* 0 or 1 A (full), 2 B, 3 C */
  uint64_t recording_in_clear;       /* a TovrekToggle: whether an encrypted call may be recorded in the clear; 0: off */
  uint64_t keepalive_ms;             /* keep-alive interval of the flow to the server; 0: the stack's registrar_keepalive; 1000 to 120000 */
  const char* server_uri;            /* the server as a URI whose host is located (RFC 3263), in place of registrar_address */
  size_t server_uri_len;             /* bytes of server_uri */
  const char* tls_pin_sha256;        /* SHA-256 fingerprint of the one TLS certificate this account trusts; absent: none */
  size_t tls_pin_sha256_len;         /* bytes of tls_pin_sha256 */
  TovrekToggle server_naptr;         /* ask NAPTR before SRV for server_uri's domain; 0: off */
  uint32_t reserved;                 /* zero; not read */
  TovrekTransport stream_protocol;   /* protocol of a connection of the account's own to its server, which the host opens; 0: none */
  uint32_t reserved_35;              /* zero; not read */
  const uint8_t* realms;             /* realms the password answers, one per line (UTF-8 text); absent: the default */
  size_t realms_len;                 /* bytes of realms */
  const char* websocket_host;        /* Host of the WebSocket handshake; absent: the server's address */
  size_t websocket_host_len;         /* bytes of websocket_host */
  const char* websocket_resource;    /* resource the handshake asks for; absent: /ws */
  size_t websocket_resource_len;     /* bytes of websocket_resource */
} TovrekAccountConfig;
typedef TovrekAccountConfig tovrek_account_config_t;

/* What a call is placed from (tovrek_call_place). */
typedef struct TovrekCallConfig {
  size_t size;                /* sizeof the struct as the caller's header declares it; at least 152 */
  const char* target;         /* who to call, as a URI */
  size_t target_len;          /* bytes of target */
  const uint8_t* sdp;         /* the session description to offer, for a call whose audio the application runs; exactly one of this and media_address is set */
  size_t sdp_len;             /* bytes of sdp */
  const char* destination;    /* where to send the INVITE, as host:port; null for where the account registers (the outbound proxy of a registered line) */
  size_t destination_len;     /* bytes of destination */
  uint32_t keep_all_forks;    /* nonzero keeps every branch a proxy forks the INVITE into; zero keeps the first that answers and hangs up the rest */
  const char* media_address;  /* where this end receives media, as host:port, for a call whose audio this stack runs; set, the offer is written from this stack's codec order and the call gets a media session the tovrek_media_* entry points reach; null: set sdp instead */
  size_t media_address_len;   /* bytes of media_address */
  const TovrekHeader* headers; /* header fields to put on the INVITE, in order; null for none */
  size_t headers_len;         /* elements of headers */
  TovrekSrtp srtp;            /* what this call does about SRTP, over the stack's srtp; 0 for the stack's setting; read only with media_address */
  uint32_t transport;         /* the transport the INVITE goes out on, read only with destination: 0 is TOVREK_TRANSPORT_MAIN, other numbers are those tovrek_stack_transport_bind bound */
  const char* codecs;         /* the codecs this call offers and their order, over the stack's codecs: names as tovrek_codec_name spells them, separated by commas; null for the stack's order; applied only with media_address, checked either way */
  size_t codecs_len;          /* bytes of codecs */
  TovrekIce ice;              /* what this call does about ICE, over the stack's ice; 0 for the stack's setting; read only with media_address */
  const char* text_address;   /* where this call's real-time text (RFC 4103) arrives, as host:port of a second socket the application bound; null for no text; read only with media_address; not offered with SRTP, DTLS-SRTP or ICE */
  size_t text_address_len;    /* bytes of text_address */
  TovrekToggle feedback;      /* whether the call asks for RTCP feedback: on offers RTP/AVPF (RFC 4585) with Generic NACKs and reduced-size RTCP (RFC 5506); off by default; read only with media_address */
  uint32_t focus;             /* 1 says this end is the focus of a conference (RFC 4579 section 3.3): isfocus goes on the Contact of every message the call sends from then on; 0 or 1 only */
  uint32_t follow_redirects;  /* 1 follows a 3xx to its Contact targets, most preferred first, as new INVITEs of the same call; 0 (default) ends the call with the 3xx status and the readable Contact addresses; 0 or 1 only */
  uint32_t reserved;          /* zero; pads the struct to its alignment; never read */
} TovrekCallConfig;
typedef TovrekCallConfig tovrek_call_config_t;

/* One codec of this build (tovrek_codec_at). */
typedef struct TovrekCodecInfo {
  size_t size;                      /* bytes of the struct as the caller's header declares it; on return the bytes filled in (32) */
  TovrekCodec codec;                /* the ABI codec number */
  uint32_t clock_rate;              /* the RTP timestamp clock on the rtpmap line */
  uint32_t sample_rate;             /* the codec's own rate, used by the samples crossing the ABI */
  uint32_t static_payload_type;     /* the RFC 3551 payload type when it has one, else 0 */
  uint32_t has_static_payload_type; /* 1 or 0 */
  uint32_t reserved;                /* written 0 */
} TovrekCodecInfo;
typedef TovrekCodecInfo tovrek_codec_info_t;

/* One codec a call's negotiation weighed. */
typedef struct TovrekCodecCandidate {
  size_t size;               /* on input the caller's size (at least 24); on output 24 */
  TovrekCodec codec;         /* the candidate itself */
  TovrekCodecOutcome outcome; /* what became of it: 1 the codec the call settled on; 2 the far end's description did not name it; 3 the far end named it too but another codec was chosen */
  TovrekCodec outranked_by;  /* what beat it, when outcome is TOVREK_CODEC_OUTCOME_OUTRANKED; TOVREK_CODEC_UNKNOWN (0) otherwise */
  uint32_t reserved;         /* written 0, never read */
} TovrekCodecCandidate;
typedef TovrekCodecCandidate tovrek_codec_candidate_t;

/* One path a call's ICE agent checked or held. */
typedef struct TovrekPathCandidate {
  size_t size;                     /* on input the caller's size (at least 88); on output 88 */
  uint64_t priority;               /* the pair's priority (RFC 8445 section 6.1.2.3) as this end's role computes it; 0 for a relay and for the one path of ICE lite */
  TovrekPathKind kind;             /* 1 a candidate pair the agent checked; 2 a relay the agent held */
  TovrekPathOutcome outcome;       /* what became of it, 1 to 14 */
  uint32_t code;                   /* the STUN or TURN error code behind a refused, relay-refused or lost outcome; 0 otherwise */
  TovrekCandidateKind local_kind;  /* what local is: 1 host, 2 server reflexive, 3 peer reflexive, 4 relayed */
  TovrekCandidateKind remote_kind; /* what remote is, when it is a candidate at all; 0 for a relay and for ICE lite */
  uint32_t reserved;               /* written 0, never read */
  char* local;                     /* where to write the local address, host:port with a trailing NUL: for a pair, the candidate its checks left from; for a relay, the relayed address; null skips it */
  size_t local_capacity;           /* room in local: at least TOVREK_ADDRESS_BYTES when local is not null */
  size_t local_len;                /* bytes written to local, the NUL not counted; 0 for a relay that has no relayed address (then local holds a single NUL) */
  char* remote;                    /* where to write the far address: for a pair, the far end's candidate; for a relay, the TURN server; same rules as local */
  size_t remote_capacity;          /* as local_capacity */
  size_t remote_len;               /* as local_len */
} TovrekPathCandidate;
typedef TovrekPathCandidate tovrek_path_candidate_t;

/* What a call's media runs with now. */
typedef struct TovrekMediaInfo {
  size_t size;                /* on input the caller's size (at least 104); on output 104 */
  TovrekCodec codec;          /* what the two ends agreed on */
  uint32_t payload_type;      /* the payload type on the wire: the offer's number, not necessarily this end's */
  uint32_t clock_rate;        /* the RTP timestamp clock, in hertz */
  uint32_t sample_rate;       /* the rate of the samples that cross the ABI for this call: the rate tovrek_media_set_app_rate chose, or else the codec's own sample rate */
  uint32_t frame_ms;          /* the length of a frame, in milliseconds */
  size_t frame_samples;       /* samples in one frame at sample_rate: exactly what tovrek_media_playback fills and what tovrek_media_capture wants */
  TovrekDirection direction;  /* which way audio may flow, as seen from here */
  uint32_t sending;           /* 1 when direction is 1 or 2, else 0 */
  uint32_t receiving;         /* 1 when direction is 1 or 3, else 0 */
  uint32_t has_dtmf;          /* 1 when RFC 4733 named events were agreed */
  uint32_t dtmf_payload_type; /* the payload type the events travel under; 0 when has_dtmf is 0 */
  TovrekRtcp rtcp;            /* where RTCP goes: 1 on the RTP port itself, 2 to an address of its own, 3 nowhere */
  uint32_t secured;           /* 1 when the call's stream was agreed to run SRTP (keys by SDES or by DTLS-SRTP), also while its keys are still awaited; 0 for a stream in clear */
  uint32_t recording;         /* 1 while a file recording runs on this call */
  uint64_t recorded_ms;       /* how much audio that recording has taken: the samples it has taken divided by its sample rate, in whole milliseconds; 0 when none runs */
  uint32_t stalled;           /* 1 while the stall watchdog considers inbound audio stopped */
  uint32_t has_text;          /* 1 when the call agreed a real-time text stream (RFC 4103) */
  uint32_t feedback;          /* 1 when the audio stream runs RTP/AVPF (RFC 4585) */
  uint32_t generic_nack;      /* 1 when both ends agreed Generic NACKs; always 0 when feedback is 0 */
  uint32_t reduced_size;      /* 1 when both ends agreed reduced-size RTCP (RFC 5506); always 0 when feedback is 0 */
  uint32_t reserved;          /* written 0, never read */
} TovrekMediaInfo;
typedef TovrekMediaInfo tovrek_media_info_t;

/* A call's stream statistics. Delays are microseconds. */
typedef struct TovrekStreamStats {
  size_t size;                            /* 328 */
  TovrekCodec codec;                      /* the call's codec */
  uint32_t has_round_trip;                /* 1 when RTCP has brought a round-trip time */
  uint64_t round_trip_us;                 /* that round trip; 0 without one */
  uint64_t packets_sent;                  /* packets this end sent */
  uint64_t octets_sent;                   /* payload octets in them */
  uint64_t packets_received;              /* received and held */
  uint64_t packets_lost;                  /* due with nothing in them */
  uint64_t packets_late;                  /* arrived behind the playout point */
  uint64_t packets_overflowed;            /* thrown out of the window */
  uint64_t packets_duplicated;            /* duplicate sequence numbers */
  uint64_t packets_reordered;             /* accepted after a higher sequence number */
  uint64_t frames_shrunk;                 /* frames dropped in a pause to lower the delay */
  uint64_t frames_stretched;              /* frames invented in a pause to raise it */
  uint64_t delay_us;                      /* the playout delay behind the newest packet */
  uint64_t target_delay_us;               /* the buffer's target delay */
  uint64_t jitter_us;                     /* the smoothed interarrival jitter (RFC 3550 section 6.4.1) */
  float loss_rate;                        /* frames concealed as a fraction of frames played over about the last ten seconds */
  float score;                            /* the stream's quality score, 0 to 100; not a MOS */
  uint32_t suffering;                     /* 1 when loss_rate is at least 0.05 */
  uint64_t silent_for_ms;                 /* time since a packet last arrived */
  uint32_t has_voip_metrics;              /* 1 when an RFC 3611 VoIP Metrics report is at hand; every voip_ member is 0 while this is 0 */
  uint32_t voip_loss_rate_256;            /* the report's loss rate, in 256ths */
  uint32_t voip_discard_rate_256;         /* the report's discard rate, in 256ths */
  uint32_t voip_burst_density_256;        /* the report's burst density, in 256ths */
  uint64_t voip_burst_duration_us;        /* the report's mean burst duration times 1000 */
  uint32_t voip_gap_density_256;          /* the report's gap density, in 256ths */
  uint64_t voip_gap_duration_us;          /* the report's mean gap duration times 1000 */
  uint32_t voip_gmin;                     /* the report's Gmin */
  uint64_t voip_end_system_delay_us;      /* the report's end-system delay times 1000; always 0 */
  uint64_t voip_jitter_buffer_nominal_us; /* the report's nominal jitter-buffer delay times 1000 */
  uint64_t voip_jitter_buffer_maximum_us; /* the report's maximum jitter-buffer delay times 1000 */
  uint64_t voip_jitter_buffer_abs_max_us; /* the report's absolute maximum jitter-buffer delay times 1000 */
  uint32_t has_voip_r_factor;             /* 1 unless the report carries 127 ("unavailable") */
  uint32_t voip_r_factor;                 /* the R factor (0 to 100) */
  uint32_t has_voip_mos_lq;               /* 1 unless the report carries 127 */
  uint32_t voip_mos_lq_x10;               /* the listening-quality MOS in tenths (14 to 50) */
  uint32_t has_voip_mos_cq;               /* 1 unless the report carries 127 */
  uint32_t voip_mos_cq_x10;               /* the conversational-quality MOS in tenths */
  uint64_t frames_underrun;               /* frames played empty because the buffer ran dry while the far end was still sending */
  uint32_t feedback;                      /* 1 when the stream runs RTP/AVPF (RFC 4585) */
  uint32_t trr_interval_ms;               /* the agreed trr-int in milliseconds, saturating; 0 for none */
  uint64_t nacks_sent;                    /* RTCP feedback: NACKs sent */
  uint64_t packets_nacked;                /* RTCP feedback: packets asked for again */
  uint64_t nacks_received;                /* RTCP feedback: NACKs received */
  uint64_t packets_asked_for;             /* RTCP feedback: packets the far end asked for */
  uint64_t early_packets;                 /* RTCP feedback: early packets (RFC 4585) */
  uint64_t reduced_size_packets;          /* RTCP feedback: reduced-size packets (RFC 5506) */
  uint64_t feedback_suppressed;           /* RTCP feedback: feedback suppressed */
} TovrekStreamStats;
typedef TovrekStreamStats tovrek_stream_stats_t;

/* The buffers of one outgoing datagram, provided by the caller. */
typedef struct TovrekMediaPacket {
  size_t size;                 /* sizeof the struct as the caller's header declares it */
  uint8_t* data;               /* where to write the packet; at least TOVREK_MEDIA_PACKET_BYTES (1500) bytes */
  size_t capacity;             /* room in data */
  size_t len;                  /* written: bytes of the datagram, 0 for nothing to send */
  char* destination;           /* written: host:port and a NUL; null with capacity 0 for a caller that does not want it */
  size_t destination_capacity; /* room in destination; at least TOVREK_ADDRESS_BYTES when it is not null */
  size_t destination_len;      /* written: bytes of destination, the NUL not counted */
  TovrekTransport protocol;    /* written: what to send it over */
  uint32_t reserved;           /* written 0, never read */
} TovrekMediaPacket;
typedef TovrekMediaPacket tovrek_media_packet_t;

/* One frame handed to the host's frame processor. */
typedef struct TovrekProcessorFrame {
  size_t size;             /* how many bytes of this struct the library filled in: always 64 */
  uint32_t reset;          /* 0 for an ordinary frame; 1 to forget learned state (device or codec change), with every buffer null and every length 0 */
  const int16_t* near_end; /* the frame just captured, about to be sent; null on reset */
  size_t near_end_len;     /* samples in near_end; always equal to far_end_len and out_len */
  const int16_t* far_end;  /* the far-end audio played over the same span as near_end; null on reset */
  size_t far_end_len;      /* samples in far_end */
  int16_t* out;            /* where the callback writes the replacement for near_end; every sample must be written */
  size_t out_len;          /* samples out holds */
} TovrekProcessorFrame;
typedef TovrekProcessorFrame tovrek_processor_frame_t;

/* One outgoing signalling message, into buffers the caller owns. */
typedef struct TovrekTransmit {
  size_t size;                 /* sizeof the struct as the caller's header declares it; 88 on return */
  uint32_t transport;          /* the transport number to write to: TOVREK_TRANSPORT_MAIN or a bound number */
  TovrekTransport protocol;    /* what that transport speaks, for this message */
  uint8_t* data;               /* where the message bytes go; nothing is written unless all of it fits */
  size_t capacity;             /* room in data */
  size_t len;                  /* bytes written; after status 5, the bytes needed; 0 when nothing waits */
  char* destination;           /* where the destination is written as host:port with a trailing NUL; null with capacity zero is allowed */
  size_t destination_capacity; /* room in destination: at least TOVREK_ADDRESS_BYTES when not null */
  size_t destination_len;      /* bytes of the destination text, NUL not counted */
  char* source;                /* where the address to send from is written, same shape (RFC 3581 section 4) */
  size_t source_capacity;      /* room in source: at least TOVREK_ADDRESS_BYTES when not null */
  size_t source_len;           /* bytes of the source text, NUL not counted; 0 means the transport's own address */
} TovrekTransmit;
typedef TovrekTransmit tovrek_transmit_t;

/* A transport failure the host reports. */
typedef struct TovrekTransportFailure {
  size_t size;                /* sizeof the struct as the caller's header declares it */
  uint32_t transport;         /* which transport: TOVREK_TRANSPORT_MAIN or a bound number */
  TovrekTransportError error; /* the failure, 0 to 5 */
  TovrekTlsFailure tls;       /* TOVREK_TLS_FAILURE_NONE unless TLS refused; 0 to 4 */
  const char* detail;         /* the platform's own sentence, passed through unparsed; null with length 0 for none */
  size_t detail_len;          /* bytes of detail, at most TOVREK_TRANSPORT_DETAIL_BYTES */
} TovrekTransportFailure;
typedef TovrekTransportFailure tovrek_transport_failure_t;

/* ---- Event payloads: the arms of TovrekEventPayload. A member a kind does not set is zero. ---- */

/* Kind 2: an account's registration changed. */
typedef struct TovrekRegistrationEvent {
  TovrekRegistrationState state;     /* the account's registration state at conversion time; 0 when the agent has no such account */
  TovrekRegistrationFailure failure; /* a failed registration: why; else 0 */
  uint32_t status_code;              /* a failed registration: the registrar's final status when one arrived; else 0 */
  uint64_t expires_ms;               /* registered: the binding's granted lifetime */
  uint64_t refresh_in_ms;            /* registered: time until the refresh */
  uint64_t retry_in_ms;              /* failed: time until the next attempt when one is scheduled */
} TovrekRegistrationEvent;
typedef TovrekRegistrationEvent tovrek_registration_event_t;

/* Kinds 3-9, 13, 14, 27, 45: a call's events, with the identity of its creating request. */
typedef struct TovrekCallEvent {
  TovrekCallState state;                 /* the call's state now; 0 when the agent has no such call */
  TovrekCallEndReason end_reason;        /* kind 14 only: why the call ended */
  uint32_t status_code;                  /* kind 4: the provisional status; 9: the refusing status; 14: the final status; 27: the status of the response to the INFO; else 0 */
  TovrekHandle other;                    /* kind 5: the new sibling call of the fork; kind 13: the call that was replaced; else none */
  uint32_t held_here;                    /* kind 7: 1 when this end has put the far end on hold */
  uint32_t held_there;                   /* kind 7: 1 when the far end has put this end on hold */
  const char* local_sdp;                 /* kind 7: the session description this end now offers or answered with; its a=crypto lines hold SDES keys, so log it redacted */
  size_t local_sdp_len;                  /* bytes of local_sdp */
  const char* remote_sdp;                /* kind 7: the far end's session description; its a=crypto lines hold SDES keys, so log it redacted */
  size_t remote_sdp_len;                 /* bytes of remote_sdp */
  uint64_t retry_in_ms;                  /* kind 9: when the refused session change will be sent again by itself; 0 when it will not */
  const char* from_uri;                  /* the creating request's From URI as written */
  size_t from_uri_len;                   /* bytes of from_uri */
  const char* from_display;              /* that From's display name, quotes and escapes resolved; null when there is none */
  size_t from_display_len;               /* bytes of from_display */
  const char* to_uri;                    /* the creating request's To URI as written */
  size_t to_uri_len;                     /* bytes of to_uri */
  const char* call_id;                   /* the creating request's Call-ID */
  size_t call_id_len;                    /* bytes of call_id */
  uint32_t digit;                        /* kind 27: the digit the sent INFO named, as its character */
  uint32_t cause_sip;                    /* kind 14: the cause of the last SIP Reason value; 200 on a CANCEL means answered elsewhere */
  uint32_t cause_q850;                   /* kind 14: the cause of the last Q.850 Reason value */
  const char* cause_text;                /* kind 14: the text of the first Reason value, unquoted */
  size_t cause_text_len;                 /* bytes of cause_text */
  uint32_t identity_trusted;             /* 1 when the INVITE came from a trusted peer (RFC 3325 section 8) */
  const char* asserted_uri;              /* the first P-Asserted-Identity, else the Remote-Party-ID, as written */
  size_t asserted_uri_len;               /* bytes of asserted_uri */
  const char* asserted_display;          /* that identity's display name; null when it has none */
  size_t asserted_display_len;           /* bytes of asserted_display */
  TovrekVerstat verstat;                 /* the network's verdict on the caller's number; 0 when absent */
  uint32_t privacy;                      /* the caller's Privacy flags as TOVREK_PRIVACY_ bits */
  const char* diverted_from;             /* the top-most Diversion's URI as written */
  size_t diverted_from_len;              /* bytes of diverted_from */
  const char* diversion_reason;          /* that Diversion's reason, when present */
  size_t diversion_reason_len;           /* bytes of diversion_reason */
  uint32_t diversion_count;              /* how many Diversion values the INVITE carried (saturating) */
  uint32_t history_count;                /* how many History-Info entries it carried (saturating) */
  TovrekAnswerMode answer_mode;          /* the INVITE's Answer-Mode; 0 when absent */
  uint32_t answer_mode_required;         /* 1 when that field said ;require */
  TovrekAnswerMode priv_answer_mode;     /* the same for Priv-Answer-Mode */
  uint32_t priv_answer_mode_required;    /* 1 when that field said ;require */
  uint32_t has_answer_after;             /* 1 when the call asked to be answered automatically after a delay */
  uint64_t answer_after_ms;              /* that delay, when has_answer_after is 1 */
  TovrekRingSource ring_source;          /* internal 1, external 2; 0 when the ring says neither */
  const char* alert_info;                /* the first Alert-Info URI, without angle brackets */
  size_t alert_info_len;                 /* bytes of alert_info */
  TovrekVerificationOutcome verification; /* this stack's own verdict, when the call was verified; 0 when not verified */
  TovrekAttestation attestation;         /* the attestation a valid SHAKEN PASSporT claimed; 0 when none */
  TovrekVerificationFailure verification_failure; /* why the verdict did not hold; 0 when it held */
} TovrekCallEvent;
typedef TovrekCallEvent tovrek_call_event_t;

/* Kinds 10-12: a transfer. */
typedef struct TovrekTransferEvent {
  uint32_t status_code; /* kinds 11 and 12: the status of the far end's own call as the transfer's notification reported it; kind 10: 0 */
  uint32_t attended;    /* kind 10: 1 when Refer-To named a dialog to replace */
  const char* target;   /* kind 10: whom to call, as the REFER named it */
  size_t target_len;    /* bytes of target */
} TovrekTransferEvent;
typedef TovrekTransferEvent tovrek_transfer_event_t;

/* The media kinds; the call is the event's call. */
typedef struct TovrekMediaEvent {
  TovrekCodec codec;             /* kinds 21, 22: the negotiated codec; kind 17: the codec of the statistics */
  TovrekDirection direction;     /* kinds 21, 22: the direction as seen from this end */
  uint64_t silent_for_ms;        /* kinds 19 and 23: how long the stream had been silent */
  uint64_t recorded_ms;          /* kind 25: how much audio reached the file */
  TovrekMediaFault fault;        /* kinds 24, 25: the media error's class */
  const char* reason;            /* kinds 24, 25: the media error's sentence */
  size_t reason_len;             /* bytes of reason */
  const struct TovrekStreamStats* statistics; /* kind 17: the stream's statistics; null for every other kind */
  uint32_t digit;                /* kinds 26, 48: the key as its character; 0 for an event that no keypad has a key for */
  uint32_t event_code;           /* kinds 26, 48: the RFC 4733 event code */
  uint64_t held_ms;              /* kinds 26, 48: how long the key was held; 0 when no duration was reported */
  TovrekSrtpSuite suite;         /* kinds 21, 22, 32: the running SRTP suite; 0 when none runs */
  TovrekDigitSource source;      /* kinds 26, 48: RTP telephone event 0, INFO 1, detected in the audio 2 */
  uint32_t quality_report_sent;  /* kind 37: 1 when the RFC 6035 PUBLISH left this end */
  TovrekKeyExchange key_exchange; /* kinds 21, 22, 32: SDES 1, DTLS-SRTP 2, none 0 */
  uint32_t encrypted;            /* kinds 21, 22, 32: 1 when the stream is encrypted now */
  uint32_t authenticated;        /* kinds 21, 22, 32: 1 when DTLS-SRTP verified the far end's certificate against the fingerprint */
} TovrekMediaEvent;
typedef TovrekMediaEvent tovrek_media_event_t;

/* Kind 28: the stack running again, or recovery given up. */
typedef struct TovrekRecoveryEvent {
  TovrekRecoveryOutcome state;  /* 1 the stack runs again; 2 recovery gave up */
  TovrekRecoveryRung rung;      /* state 2: the last rung tried */
  TovrekRecoveryFailure reason; /* state 2: why it gave up */
  uint32_t unverified;          /* state 2: bindings the ladder never proved (saturating) */
} TovrekRecoveryEvent;
typedef TovrekRecoveryEvent tovrek_recovery_event_t;

/* Kind 18: a request that RFC 3261 section 18.1.1 kept off a datagram, with no stream open for it. */
typedef struct TovrekTransportWantedEvent {
  TovrekTransport protocol; /* the transport to open; 0 when the request names none of the five */
  const char* destination;  /* where to, as host:port */
  size_t destination_len;   /* bytes of destination */
  size_t request_bytes;     /* the request's size as it would go on the wire */
  uint32_t limit_bytes;     /* the largest size that fits a datagram */
} TovrekTransportWantedEvent;
typedef TovrekTransportWantedEvent tovrek_transport_wanted_event_t;

/* Kinds 15 and 30: a subscription. */
typedef struct TovrekSubscriptionEvent {
  TovrekHandle subscription;     /* the subscription */
  TovrekSubscriptionState state; /* the subscription's state; 0 when the agent has no such subscription */
  TovrekSubscriptionEnd reason;  /* an ended subscription only: why */
  uint32_t status_code;          /* an ended subscription only: the status a response gave, when one did */
  uint32_t has_dialog_info;      /* kind 30 only: 1 when the notification carried readable dialog state */
  uint64_t expires_ms;           /* subscribed only: what the notifier granted */
  uint64_t refresh_in_ms;        /* subscribed only: time until this stack refreshes */
  uint64_t retry_in_ms;          /* ended with state 4: time until the next attempt */
  TovrekHandle forked_from;      /* a forked subscription only: the subscription this one forked from (RFC 6665 section 4.1.4) */
} TovrekSubscriptionEvent;
typedef TovrekSubscriptionEvent tovrek_subscription_event_t;

/* Kinds 20 and 31: an announced call. */
typedef struct TovrekAnnounceEvent {
  TovrekHandle announcement; /* the announced call */
  uint64_t waited_ms;        /* kind 20 only: how long the call was waited for */
} TovrekAnnounceEvent;
typedef TovrekAnnounceEvent tovrek_announce_event_t;

/* Kind 29: the name a dialog's next hop is written as. */
typedef struct TovrekResolveEvent {
  TovrekHandle dialog;      /* the handle tovrek_stack_resolved takes */
  const char* host;         /* the host as the URI spells it, IPv6 literals with brackets; named by the far end, so resolve it under the host's own policy */
  size_t host_len;          /* bytes of host */
  uint32_t port;            /* the URI's port, or 0 for none; 0 is not 5060 */
  TovrekTransport protocol; /* the transport the URI names, or 0, leaving the NAPTR step of RFC 3263 section 4.1 to the host */
} TovrekResolveEvent;
typedef TovrekResolveEvent tovrek_resolve_event_t;

/* Kinds 34-36: messages. */
typedef struct TovrekMessageEvent {
  TovrekHandle message;          /* kind 35: the send; stale after this poll */
  TovrekHandle subscription;     /* kind 36: the subscription that reported it */
  uint32_t status_code;          /* kind 35: the final status */
  const char* content_type;      /* kind 34: the MESSAGE's Content-Type value as written; null when it has none */
  size_t content_type_len;       /* bytes of content_type */
  const char* body;              /* kind 34: the body; null when it is empty */
  size_t body_len;               /* bytes of body */
  uint32_t waiting;              /* kind 36: 1 for yes, 0 for no (RFC 3842 section 3.5) */
  uint32_t new_messages;         /* kind 36: new voice messages (RFC 3458 section 6.2) */
  uint32_t old_messages;         /* kind 36: old voice messages */
  uint32_t urgent_new_messages;  /* kind 36: urgent new voice messages */
  uint32_t urgent_old_messages;  /* kind 36: urgent old voice messages */
  const char* message_account;   /* kind 36: Message-Account, when sent */
  size_t message_account_len;    /* bytes of message_account */
} TovrekMessageEvent;
typedef TovrekMessageEvent tovrek_message_event_t;

/* Kind 39: a NAT mapping learned, moved or unanswered. */
typedef struct TovrekNatEvent {
  TovrekNatMapping mapping; /* 1 learned, 2 TOVREK_NAT_MAPPING_MOVED, 3 TOVREK_NAT_MAPPING_UNANSWERED */
  uint32_t signalling;      /* nonzero for a signalling socket */
  uint32_t transport;       /* the transport when signalling is nonzero */
  uint32_t accounts;        /* how many accounts' Contact moved to the public address */
  const char* local;        /* the socket as the application named it, host:port */
  size_t local_len;         /* bytes of local */
  const char* mapped;       /* the public address; empty when unanswered */
  size_t mapped_len;        /* bytes of mapped */
  const char* previous;     /* the old address for a move; empty otherwise */
  size_t previous_len;      /* bytes of previous */
} TovrekNatEvent;
typedef TovrekNatEvent tovrek_nat_event_t;

/* Kind 40: a TURN relay allocated or failed. No text holds a credential. */
typedef struct TovrekNatRelayEvent {
  TovrekNatRelay outcome; /* 1 TOVREK_NAT_RELAY_ALLOCATED, 2 TOVREK_NAT_RELAY_FAILED */
  uint32_t code;          /* outcome 2: the STUN error code of the TURN client's error; 0 when no usable answer came */
  const char* local;      /* the media socket, as tovrek_stack_nat_map named it */
  size_t local_len;       /* bytes of local */
  const char* relayed;    /* outcome 1: the relayed host:port */
  size_t relayed_len;     /* bytes of relayed */
  const char* mapped;     /* where the server saw the socket from, when it said */
  size_t mapped_len;      /* bytes of mapped */
  const char* reason;     /* outcome 2: the TURN client error's sentence */
  size_t reason_len;      /* bytes of reason */
} TovrekNatRelayEvent;
typedef TovrekNatRelayEvent tovrek_nat_relay_event_t;

/* Kind 41: an out-of-dialog REFER, or the word that one lapsed. */
typedef struct TovrekReferralEvent {
  uint32_t status_code;    /* 0 while the referral waits; on the lapse, the status the stack answered with (408) */
  uint32_t attended;       /* 1 when Refer-To named a dialog to replace (RFC 3891) */
  const char* target;      /* whom to call */
  size_t target_len;       /* bytes of target */
  const char* referred_by; /* the Referred-By value (RFC 3892), unverified; null when absent or repeated */
  size_t referred_by_len;  /* bytes of referred_by */
} TovrekReferralEvent;
typedef TovrekReferralEvent tovrek_referral_event_t;

/* Kind 42: open or close a connection to the TURN server. */
typedef struct TovrekTurnStreamEvent {
  TovrekTurnStream state;   /* 1 open a connection from the socket to the TURN server; 2 the connection is no longer needed */
  TovrekTransport protocol; /* TOVREK_TRANSPORT_TCP or TOVREK_TRANSPORT_TLS, as turn_transport named */
  const char* local;        /* the media socket, the connection's name in the calls that take one */
  size_t local_len;         /* bytes of local */
  const char* server;       /* the TURN server, host:port */
  size_t server_len;        /* bytes of server */
} TovrekTurnStreamEvent;
typedef TovrekTurnStreamEvent tovrek_turn_stream_event_t;

/* Kind 43: the audio devices changed. */
typedef struct TovrekAudioEvent {
  TovrekAudioChange change;       /* what changed; TOVREK_AUDIO_CHANGE_DEFAULT_CHANGED among its values */
  TovrekAudioOrigin origin;       /* 2 when the change was made through this library, else 1 */
  TovrekAudioRole role;           /* the role a change is about, else 0 */
  TovrekAudioDirection direction; /* for a default change: the direction, else 0 */
  uint32_t device;                /* the device, or 0 */
} TovrekAudioEvent;
typedef TovrekAudioEvent tovrek_audio_event_t;

/* Kind 46: the STUN server in use changed, or every listed server failed. */
typedef struct TovrekStunServerEvent {
  TovrekStunServerState state; /* 1 another server is in use now; 2 every listed server failed */
  const char* server;          /* the server in use now (1) or the last that failed (2), host:port */
  size_t server_len;           /* bytes of server */
  const char* previous;        /* state 1: the previous server; empty for state 2 */
  size_t previous_len;         /* bytes of previous */
} TovrekStunServerEvent;
typedef TovrekStunServerEvent tovrek_stun_server_event_t;

/* Kind 47: one half of the verification of who is calling (RFC 8224 section 6.2). */
typedef struct TovrekVerificationEvent {
  TovrekVerificationStage stage;     /* 1 the certificate is wanted; 2 the verdict is in */
  TovrekVerificationOutcome outcome; /* stage 2: valid 1, invalid 2, absent 3 */
  TovrekVerificationFailure failure; /* stage 2: why the verdict did not hold; 0 when it held */
  TovrekAttestation attestation;     /* stage 2: A 1, B 2, C 3; 0 when none */
  TovrekVerstat verstat;             /* stage 2: the verstat this verdict comes to */
  uint32_t response_code;            /* stage 2: the response RFC 8224 section 6.2.2 prescribes for the failure; 0 for a valid one */
  uint32_t refused;                  /* stage 2: 1 when the call was refused with that response */
  const char* certificate_url;       /* the certificate URL: to fetch (stage 1) or that was verified (stage 2); named by the far end, so fetch it under the host's own policy: https only, and never from the host's own or internal addresses (loopback, private, link-local) */
  size_t certificate_url_len;        /* bytes of certificate_url */
  const char* orig;                  /* stage 2: the calling number a valid PASSporT was signed for, canonical */
  size_t orig_len;                   /* bytes of orig */
  const char* origid;                /* stage 2: the origination identifier a valid SHAKEN PASSporT claimed */
  size_t origid_len;                 /* bytes of origid */
  const char* detail;                /* stage 2: why the verdict did not hold, in more words than failure */
  size_t detail_len;                 /* bytes of detail */
} TovrekVerificationEvent;
typedef TovrekVerificationEvent tovrek_verification_event_t;

/* Kind 49: call progress detected; what says which members mean anything. */
typedef struct TovrekProgressEvent {
  TovrekProgressWhat what;     /* 1 a call-progress tone, 2 a special information tone, 3 who answered, 4 an answering machine's beep */
  TovrekProgressTone tone;     /* what 1 and 2: the tone */
  uint64_t at_ms;              /* when it was heard */
  uint32_t sit_hz_1;           /* what 2: the first measured frequency */
  uint32_t sit_hz_2;           /* what 2: the second measured frequency */
  uint32_t sit_hz_3;           /* what 2: the third measured frequency */
  uint32_t sit_ms_1;           /* what 2: how long the first sounded */
  uint32_t sit_ms_2;           /* what 2: how long the second sounded */
  uint32_t sit_ms_3;           /* what 2: how long the third sounded */
  TovrekAnswerVerdict verdict; /* what 3: human 1, machine 2, not sure 3 */
  TovrekAnswerReason reason;   /* what 3: why */
  uint64_t initial_silence_ms; /* what 3: the silence after answer */
  uint64_t greeting_ms;        /* what 3: the greeting's length */
  uint32_t words;              /* what 3: words in the greeting */
  uint32_t frequency_hz;       /* what 4: the beep's frequency as measured */
  uint64_t length_ms;          /* what 4: how long the beep sounded */
} TovrekProgressEvent;
typedef TovrekProgressEvent tovrek_progress_event_t;

/* Kind 50: a watched conference changed. */
typedef struct TovrekConferenceEvent {
  TovrekHandle subscription;     /* the conference subscription */
  TovrekConferenceUpdate update; /* 1 the notification was applied; 2 the conference ended; 0 for the other outcomes */
  uint32_t version;              /* the document version the subscription now holds; 0 once ended */
  uint32_t users;                /* how many users the picture holds (saturating) */
} TovrekConferenceEvent;
typedef TovrekConferenceEvent tovrek_conference_event_t;

/* Kind 51: real-time text received. */
typedef struct TovrekTextEvent {
  const char* text; /* what the far end typed, UTF-8 */
  size_t text_len;  /* bytes of text */
  uint32_t missing; /* unrecoverable lost blocks, each marked in the text by U+FFFD */
} TovrekTextEvent;
typedef TovrekTextEvent tovrek_text_event_t;

/* Kind 52: a watched presentity's state, or this end's own publication. */
typedef struct TovrekPresenceEvent {
  TovrekPresenceKind kind;                  /* 1 a watched presentity's state; 2 this end's own publication */
  TovrekHandle subscription;                /* kind 1: the presence subscription */
  TovrekBasic basic;                        /* kind 1: open 1 when any tuple is open; closed 2; 0 when none states one */
  TovrekActivity activity;                  /* kind 1: the first activity the person lists; 0 when none */
  const char* entity;                       /* kind 1: the presentity as the document named it */
  size_t entity_len;                        /* bytes of entity */
  const char* note;                         /* kind 1: the document's first note; null when none */
  size_t note_len;                          /* bytes of note */
  TovrekPublicationState publication_state; /* kind 2: published 1, removed 2, expired 3, failed 4 */
  TovrekPublishFailure failure;             /* kind 2, state 4: why */
  uint32_t status_code;                     /* kind 2, state 4: the status the compositor answered with */
  uint64_t expires_ms;                      /* kind 2, state 1: the lifetime granted */
  uint64_t refresh_in_ms;                   /* kind 2, state 1: time until the stack refreshes it */
} TovrekPresenceEvent;
typedef TovrekPresenceEvent tovrek_presence_event_t;

/* Kind 53: a signalling transport stopped carrying traffic. */
typedef struct TovrekTransportFailedEvent {
  uint32_t transport;         /* the transport: TOVREK_TRANSPORT_MAIN or a bound number */
  TovrekTransport protocol;   /* what it spoke; 0 when not known */
  TovrekTransportError error; /* the failure */
  TovrekTlsFailure tls;       /* the TLS reason the host gave; 0 otherwise */
  const char* detail;         /* the platform's sentence as handed over; null for none */
  size_t detail_len;          /* bytes of detail */
} TovrekTransportFailedEvent;
typedef TovrekTransportFailedEvent tovrek_transport_failed_event_t;

/* Kind 54: a local conference changed. */
typedef struct TovrekLocalConferenceEvent {
  TovrekHandle conference;            /* the conference */
  TovrekLocalConferenceChange change; /* 1 joined, 2 TOVREK_LOCAL_CONFERENCE_CHANGE_LEFT, 3 talkers changed, 4 failed */
  TovrekDeparture departure;          /* for a member that left: why */
  TovrekHandle member;                /* the call that joined or left, or the conference handle for this end */
  uint32_t members;                   /* members, this end included */
  uint32_t talkers;                   /* members talking */
  TovrekHandle loudest;               /* the loudest member, or none */
} TovrekLocalConferenceEvent;
typedef TovrekLocalConferenceEvent tovrek_local_conference_event_t;

/* Kinds 55-57: locating an account's server (RFC 3263). */
typedef struct TovrekLocateEvent {
  TovrekDnsRecordType record;  /* kind 55: what to ask name for */
  TovrekLocateFailure failure; /* kind 57: why locating failed */
  const char* name;            /* kind 55: the name to ask, handed back to tovrek_account_looked_up */
  size_t name_len;             /* bytes of name */
  const char* targets;         /* kind 56: every located address as host:port, joined by ",", the one in use first */
  size_t targets_len;          /* bytes of targets */
  uint64_t retry_in_ms;        /* kind 57: time until the retry */
} TovrekLocateEvent;
typedef TovrekLocateEvent tovrek_locate_event_t;

/* Kind 58: who asked for the account's password, and why it was not given. */
typedef struct TovrekChallengeEvent {
  TovrekChallengeRefusal refusal; /* not the account's server 1, not the account's realm 2 */
  const char* server;             /* where the challenged request went, host:port */
  size_t server_len;              /* bytes of server */
  const char* realms;             /* the challenged realms separated by line feeds */
  size_t realms_len;              /* bytes of realms */
} TovrekChallengeEvent;
typedef TovrekChallengeEvent tovrek_challenge_event_t;

/* Kind 59: a bearer token is required (RFC 8898 section 4). */
typedef struct TovrekTokenEvent {
  TovrekTokenError error;   /* the challenge's error code */
  TovrekToggle proxy;       /* on (1) for a proxy's 407, off (2) for a 401 */
  const char* server;       /* where the challenged request went, host:port */
  size_t server_len;        /* bytes of server */
  const char* realm;        /* the protection domain */
  size_t realm_len;         /* bytes of realm */
  const char* scope;        /* the scope the token has to carry (RFC 6749 section 3.3) */
  size_t scope_len;         /* bytes of scope */
  const char* authz_server; /* the authorization server: an https URI, or empty; named by the far end, so contact it under the host's own policy */
  size_t authz_server_len;  /* bytes of authz_server */
  const char* error_code;   /* the error code as written */
  size_t error_code_len;    /* bytes of error_code */
} TovrekTokenEvent;
typedef TovrekTokenEvent tovrek_token_event_t;

/* Kind 60: a network test's result. */
typedef struct TovrekNetworkTestEvent {
  uint32_t test;                  /* the number tovrek_stack_network_test returned */
  TovrekNetworkVerdict verdict;   /* the worst of the parts tested */
  TovrekNetworkProbe stun;        /* 0 not tested, 1 a STUN server answered, 2 no answer by the end */
  TovrekNatKind nat;              /* 0 undetermined, 1 no translation, 2 address translated and port kept, 3 both translated */
  TovrekNetworkProbe turn;        /* 0 not tested, 1 a relay was allocated, 2 no relay by the end */
  TovrekTransport turn_protocol;  /* the transport the TURN server is reached over, when turn is not 0 */
  TovrekServerReach server;       /* 0 not tested, 1 the server answered, 2 no answer by the end, 3 the transport failed */
  uint32_t server_status;         /* the status code the server answered with, when server is 1 */
  uint32_t server_round_trip_ms;  /* from sending the OPTIONS probe to its answer, when server is 1 */
  TovrekNetworkProbe echo;        /* 0 no echo call, 1 echo audio came back, 2 it did not */
  TovrekNetworkVerdict echo_verdict; /* the echo estimate's verdict (1 best to 3 worst); 0 with no echo call */
  float loss_percent;             /* packets lost or too late to play, percent of those due */
  float jitter_ms;                /* interarrival jitter (RFC 3550 section 6.4.1) in milliseconds */
  uint32_t has_round_trip;        /* 1 when RTCP brought a round trip back in time */
  uint32_t round_trip_ms;         /* that round trip (saturated), else 0 */
  uint32_t one_way_delay_ms;      /* half the round trip plus the jitter buffer delay (saturated) */
  uint32_t r_factor;              /* ITU-T G.107 transmission rating R, 0 to 100 */
  float mos;                      /* conversational MOS estimated from R, 1.0 to 4.5 */
  const char* local;              /* the STUN socket the test looked at; null when none */
  size_t local_len;               /* bytes of local */
  const char* mapped;             /* where the STUN server saw it; null when no answer */
  size_t mapped_len;              /* bytes of mapped */
} TovrekNetworkTestEvent;
typedef TovrekNetworkTestEvent tovrek_network_test_event_t;

/* The payload of an event: the arm its kind names. */
typedef union TovrekEventPayload {
  TovrekRegistrationEvent registration;        /* kind 2 */
  TovrekCallEvent call;                        /* kinds 3-9, 13, 14, 27, 45 */
  TovrekTransferEvent transfer;                /* kinds 10-12 */
  TovrekMediaEvent media;                      /* kinds 17, 19, 21-26, 32, 33, 37, 38, 48 */
  TovrekRecoveryEvent recovery;                /* kind 28 */
  TovrekTransportWantedEvent transport_wanted; /* kind 18 */
  TovrekSubscriptionEvent subscription;        /* kinds 15, 30 */
  TovrekAnnounceEvent announce;                /* kinds 20, 31 */
  TovrekResolveEvent resolve;                  /* kind 29 */
  TovrekMessageEvent message;                  /* kinds 34-36 */
  TovrekNatEvent nat;                          /* kind 39 */
  TovrekNatRelayEvent relay;                   /* kind 40 */
  TovrekReferralEvent referral;                /* kind 41 */
  TovrekTurnStreamEvent turn_stream;           /* kind 42 */
  TovrekAudioEvent audio;                      /* kind 43 */
  TovrekStunServerEvent stun_server;           /* kind 46 */
  TovrekVerificationEvent verification;        /* kind 47 */
  TovrekProgressEvent progress;                /* kind 49 */
  TovrekConferenceEvent conference;            /* kind 50 */
  TovrekTextEvent text;                        /* kind 51 */
  TovrekPresenceEvent presence;                /* kind 52 */
  TovrekTransportFailedEvent transport_failed; /* kind 53 */
  TovrekLocalConferenceEvent local_conference; /* kind 54 */
  TovrekLocateEvent locate;                    /* kinds 55-57 */
  TovrekChallengeEvent challenge;              /* kind 58 */
  TovrekTokenEvent token;                      /* kind 59 */
  TovrekNetworkTestEvent network_test;         /* kind 60 */
} TovrekEventPayload;
typedef TovrekEventPayload tovrek_event_payload_t;

/* One event the host's callback receives, library-owned and valid only during the callback; the host reads no further than size. */
typedef struct TovrekEvent {
  size_t size;                /* bytes of the struct that are meaningful; always 384 in this version */
  TovrekHandle stack;         /* the handle of the stack that was polled */
  TovrekEventKind kind;       /* which event this is */
  TovrekHandle account;       /* the account the event is about, or TOVREK_HANDLE_NONE */
  TovrekHandle call;          /* the call the event is about, or TOVREK_HANDLE_NONE */
  const uint8_t* message;     /* the SIP message behind the event, whole and unparsed, or null; a body may hold SDES keys, so log it redacted */
  size_t message_len;         /* bytes of message; 0 when there is none */
  TovrekEventPayload payload; /* the arm that kind names; every byte the arm does not use is zero */
} TovrekEvent;
typedef TovrekEvent tovrek_event_t;

/* What was standing when the host suspended (tovrek_stack_suspending); counts only. */
typedef struct TovrekSuspending {
  size_t size;          /* in: the caller's sizeof; out: how many bytes the library filled in (32) */
  size_t unverified;    /* registration bindings that read as live and no longer do */
  size_t subscriptions; /* subscriptions whose last notification stopped being evidence */
  size_t calls;         /* calls that were up and are left untouched */
} TovrekSuspending;
typedef TovrekSuspending tovrek_suspending_t;

/* One INVITE put to the host's screening callback; valid only during the callback. */
typedef struct TovrekScreenRequest {
  size_t size;            /* 48 */
  TovrekHandle stack;     /* the handle the policy was installed with */
  const char* source;     /* the far end of the bytes as host:port; null for a stream bound without naming its far end */
  size_t source_len;      /* bytes of source */
  const uint8_t* message; /* the INVITE, whole and unparsed */
  size_t message_len;     /* bytes of message */
} TovrekScreenRequest;
typedef TovrekScreenRequest tovrek_screen_request_t;

/* What an account subscribes to (tovrek_account_subscribe). */
typedef struct TovrekSubscribeConfig {
  size_t size;              /* sizeof the struct as the caller's header declares it */
  const char* target;       /* what to watch, as a SIP URI; required */
  size_t target_len;        /* bytes of target */
  const char* package;      /* the event package token, sent exactly as written; required */
  size_t package_len;       /* bytes of package */
  const char* accept;       /* the Accept value when the package's default body type is not wanted; null sends none */
  size_t accept_len;        /* bytes of accept */
  uint32_t expires_seconds; /* seconds to ask for; 0 for one hour */
  const char* destination;  /* where to send the SUBSCRIBE, as host:port; null for where the account registers */
  size_t destination_len;   /* bytes of destination */
  uint32_t transport;       /* the transport number, read only with destination: 0 the main transport, else a bound number */
  uint32_t reserved;        /* zero; never read */
} TovrekSubscribeConfig;
typedef TovrekSubscribeConfig tovrek_subscribe_config_t;

/* One dialog a dialog subscription watches. */
typedef struct TovrekWatchedDialog {
  size_t size;                     /* set by the caller to sizeof; on return, how many bytes the library filled in */
  TovrekDialogPhase phase;         /* 1 trying, 2 proceeding, 3 early, 4 confirmed, 5 terminated, 6 unknown */
  TovrekDialogDirection direction; /* 0 not said, 1 initiator, 2 recipient (RFC 4235 direction) */
  TovrekDialogEnded ended;         /* 0 while the dialog has not ended; else how it ended */
  uint32_t status_code;            /* the SIP status behind how it ended, or 0 */
  uint64_t duration_ms;            /* how long it has been up, in milliseconds, or 0 when not known */
} TovrekWatchedDialog;
typedef TovrekWatchedDialog tovrek_watched_dialog_t;

/* What the registrar said about push (RFC 8599). */
typedef struct TovrekPushEcho {
  size_t size;               /* set by the caller; on return the smaller of that size and 24 */
  uint32_t accepted;         /* 1 when the registrar promised pushes of the requested type */
  uint32_t has_refresh_lead; /* 1 when the registrar sent a refresh lead */
  uint64_t refresh_lead_ms;  /* how long before the binding's expiry the network wants a refresh; 0 when has_refresh_lead is 0 */
} TovrekPushEcho;
typedef TovrekPushEcho tovrek_push_echo_t;

/* One audio device the engine has listed. */
typedef struct TovrekAudioDevice {
  size_t size;              /* set by the caller to the size of its struct; on return, how many bytes the library filled in */
  uint32_t id;              /* the device id (never 0): what tovrek_audio_select takes */
  uint32_t input_channels;  /* channels it captures; 0 for a device that is no microphone */
  uint32_t output_channels; /* channels it plays; 0 likewise */
  uint32_t default_input;   /* 1 when the system records from it by default */
  uint32_t default_output;  /* 1 when the system plays to it by default */
  uint32_t present;         /* 1 when the last refresh found it */
} TovrekAudioDevice;
typedef TovrekAudioDevice tovrek_audio_device_t;

/* The audio engine's state. */
typedef struct TovrekAudioInfo {
  size_t size;                       /* as for TovrekAudioDevice */
  uint32_t active;                   /* 1 while the devices are open and the engine's pump thread runs */
  uint32_t system_echo_cancellation; /* 1 when the open microphone sits behind the platform's own voice processing */
  uint64_t render_delay_ms;          /* the loudspeaker-to-microphone delay the open devices report, in whole milliseconds */
  uint32_t microphone_rate_hz;       /* the rate the microphone runs at, 0 when it is not open */
  uint32_t speaker_rate_hz;          /* the rate the speaker runs at, 0 when it is not open */
  uint32_t microphone;               /* the id of the device the microphone runs on, 0 when not open or not listed */
  uint32_t speaker;                  /* likewise for the speaker */
  uint32_t ringer;                   /* likewise for the ringer; 0 when the ring goes through the speaker */
  uint32_t reserved;                 /* written 0, never read */
} TovrekAudioInfo;
typedef TovrekAudioInfo tovrek_audio_info_t;

/* One encoded packet from the audio engine, for the host's transmit callback. */
typedef struct TovrekAudioTransmit {
  size_t size;              /* 56 */
  TovrekHandle call;        /* the call whose media socket the packet leaves from */
  TovrekTransport protocol; /* 1 UDP: a datagram from the call's media socket; 2 TCP, 3 TLS: bytes for the socket's TURN connection */
  uint32_t reserved;        /* written 0, never read */
  const char* destination;  /* where to send it, host:port */
  size_t destination_len;   /* bytes of destination */
  const uint8_t* payload;   /* the packet */
  size_t payload_len;       /* bytes of payload */
} TovrekAudioTransmit;
typedef TovrekAudioTransmit tovrek_audio_transmit_t;

/* One log line handed to the host's log callback; valid only during the callback. */
typedef struct TovrekLogRecord {
  size_t size;          /* 64 */
  TovrekHandle stack;   /* the stack the line is about: the handle given to tovrek_stack_log */
  TovrekLogLevel level; /* the line's level, 1 (error) to 5 (trace) */
  const char* target;   /* which part of the stack wrote it ("api", "sip", "decision", "registration", "call", "identity", "signalling", "media") */
  size_t target_len;    /* bytes of target */
  const char* message;  /* the line, already redacted */
  size_t message_len;   /* bytes of message */
  uint64_t suppressed;  /* lines dropped by the rate limit or the full queue since the previous delivered line */
} TovrekLogRecord;
typedef TovrekLogRecord tovrek_log_record_t;

/* Caller-identity verification settings (tovrek_stack_stir). */
typedef struct TovrekStirConfig {
  size_t size;                  /* sizeof the struct as the caller's header declares it */
  const uint8_t* anchors;       /* the trust anchors: certificates in PEM or DER, concatenated; null with length 0: no anchors */
  size_t anchors_len;           /* bytes of anchors, at most 4194304 */
  uint64_t freshness_seconds;   /* how far a PASSporT's iat may lie from the wall clock, either way; 0 means 60; no upper limit, but only the last 1024 PASSporTs are remembered, so a window longer than they span lets an evicted one be replayed */
  uint64_t certificate_wait_ms; /* how long a call waits for tovrek_call_stir_certificate; 0 means 4000 */
  uint64_t unix_seconds;        /* the wall clock at now_ms, in seconds since 1970; 0 keeps the wall clock the stack already has */
  TovrekToggle accept_service_provider_codes; /* whether a TNAuthList service provider code covers every calling number; 0 off */
  uint32_t reserved;            /* zero; never read */
} TovrekStirConfig;
typedef TovrekStirConfig tovrek_stir_config_t;

/* How one stream of a call is encrypted. */
typedef struct TovrekStreamEncryption {
  size_t size;                    /* on input the caller's size (at least 32); on output 32 */
  TovrekMediaKind media;          /* what the stream carries: 1 audio */
  uint32_t encrypted;             /* 1 when SRTP keys are in place and the stream is encrypted now */
  TovrekKeyExchange key_exchange; /* 0 none, 1 SDES, 2 DTLS-SRTP */
  TovrekSrtpSuite suite;          /* the transform it runs, once it runs one; 0 when none */
  uint32_t authenticated;         /* 1 when the key exchange authenticated the far end: DTLS-SRTP once keyed, the handshake matching the fingerprint that came through the signalling; it binds the media to the signalling's far end, not to an identity; never 1 for SDES */
  uint32_t awaiting_keys;         /* 1 when the stream was agreed to be encrypted and still waits for its keys */
} TovrekStreamEncryption;
typedef TovrekStreamEncryption tovrek_stream_encryption_t;

/* What a call listens for: call-progress tones and who answered. A zero member means its default. */
typedef struct TovrekProgressConfig {
  size_t size;                        /* the size of the caller's struct */
  TovrekToggle listen;                /* on (0 or 1) listens with what follows; off (2) stops listening */
  TovrekToneRegion region;            /* 0 Europe, 1 North America, 2 the United Kingdom */
  TovrekToggle answering_machine;     /* whether to decide who answered; on by default */
  TovrekToggle beep;                  /* whether to listen for the beep after a verdict of a machine; on by default */
  uint32_t beep_window_ms;            /* how long after the verdict to listen for the beep; 30 seconds */
  uint32_t max_initial_silence_ms;    /* the longest silence after answer before the verdict is not sure; 3000 */
  uint32_t max_greeting_ms;           /* the longest greeting a person gives; 1600 */
  uint32_t silence_after_greeting_ms; /* the silence after a greeting that says a person is waiting; 700 */
  uint32_t max_words;                 /* the most words a person's greeting has; 4 */
  uint32_t min_word_ms;               /* the shortest run of speech that is a word; 120 */
  uint32_t min_word_gap_ms;           /* the shortest silence that separates two words; 60 */
  uint32_t max_decision_ms;           /* the longest the decision may take, from answer; 6000 */
  uint32_t min_speech_above_floor_db; /* how far above the noise floor a frame must be to be speech, in dB; 6 */
  uint32_t beep_min_ms;               /* the shortest beep; 120 */
  uint32_t beep_max_ms;               /* the longest beep; 3000 */
  uint32_t tone_cycles;               /* whole cycles of a repeating cadence heard before the tone is reported, 1 to 4; 1 */
} TovrekProgressConfig;
typedef TovrekProgressConfig tovrek_progress_config_t;

/* A call's recording consent tone. A zero member means its default. */
typedef struct TovrekConsentTone {
  size_t size;             /* the size of the caller's struct */
  TovrekToggle enabled;    /* on (0 or 1) beeps as what follows says; off (2) plays no tone */
  uint32_t frequency_hz;   /* the beep's frequency, 300 to 3400 Hz; 1400 */
  uint32_t attenuation_db; /* how far below 0 dBm0 it sounds, 3 to 40 dB; 18 */
  uint32_t length_ms;      /* how long each beep lasts, 50 to 2000 ms; 200 */
  uint32_t interval_ms;    /* how often it repeats, start to start; 15 seconds */
  TovrekToggle local;      /* whether this end hears it too; on by default */
} TovrekConsentTone;
typedef TovrekConsentTone tovrek_consent_tone_t;

/* How a call is recorded to a file. Zero in every member but size records WAV, mixed, at the codec's rate. */
typedef struct TovrekRecordingOptions {
  size_t size;                  /* sizeof the struct as the caller's header declares it; at least 32 */
  TovrekRecordingFormat format; /* 0 WAV (default); 1 Ogg Opus */
  TovrekRecordingLayout layout; /* 0 mixed into one channel (default); 1 stereo: left what this end sends, right what it receives */
  uint32_t sample_rate;         /* the rate the file is written at, in hertz, or 0 for the rate the call's codec runs at when the recording starts; WAV takes 8000 to 48000, Ogg Opus 8000, 12000, 16000, 24000 and 48000 */
  uint32_t bitrate;             /* an Ogg Opus recording's bitrate in bits a second, all channels together, or 0 for the Opus encoder's own choice; 6000 to 510000; not read for WAV */
  uint32_t checkpoint_ms;       /* how often what has been written is made durable; 0 for every 5000 ms */
  uint32_t reserved;            /* zero; never read */
} TovrekRecordingOptions;
typedef TovrekRecordingOptions tovrek_recording_options_t;

/* A watched conference's state. */
typedef struct TovrekConference {
  size_t size;             /* set by the caller to sizeof; on return, how many bytes the library filled in */
  uint32_t version;        /* the version of the last document merged, 0 when none has been */
  uint32_t users;          /* users held (indexed by tovrek_subscription_conference_user_at), saturating */
  uint32_t has_user_count; /* 1 when the conference state carried user-count */
  uint32_t user_count;     /* that count, else 0 */
  uint32_t active;         /* the conference state's active: 1 true, 2 false, 0 not said */
  uint32_t locked;         /* its locked, the same way */
} TovrekConference;
typedef TovrekConference tovrek_conference_t;

/* One user of a watched conference. */
typedef struct TovrekConferenceUser {
  size_t size;                 /* set by the caller to sizeof; on return, how many bytes the library filled in */
  uint32_t endpoints;          /* how many endpoints the user joined from, saturating */
  TovrekEndpointStatus status; /* of the first endpoint; 0 when it gave none or the user has no endpoint */
  uint32_t media;              /* media streams of the first endpoint, saturating */
  uint32_t reserved;           /* always written as 0 */
} TovrekConferenceUser;
typedef TovrekConferenceUser tovrek_conference_user_t;

/* This end's presence, as published. */
typedef struct TovrekPresence {
  size_t size;             /* sizeof the struct as the caller's header declares it; at least 32 */
  TovrekBasic basic;       /* 1 open, 2 closed; required */
  TovrekActivity activity; /* 0 none, 1 away, 2 busy, 3 on-the-phone, 4 meeting, 5 vacation */
  const char* note;        /* a note shown beside the name, or null for none */
  size_t note_len;         /* bytes of note */
} TovrekPresence;
typedef TovrekPresence tovrek_presence_t;

/* Recording a call to a recording server (RFC 7866). */
typedef struct TovrekRecordConfig {
  size_t size;             /* the struct's size as the caller's header declares it; at least 80 */
  const char* server;      /* the recording server's URI; required */
  size_t server_len;       /* bytes of server */
  const char* destination; /* host:port to send the recording session's INVITE to; null for the recorded call's account's route */
  size_t destination_len;  /* bytes of destination */
  uint32_t transport;      /* the transport for destination: 0 (TOVREK_TRANSPORT_MAIN) or a bound number; read only with destination */
  const char* this_end;    /* required: the bound socket, host:port, from which this end's audio (label 1) goes to the server */
  size_t this_end_len;     /* bytes of this_end */
  const char* far_end;     /* required: a distinct bound socket, host:port, for the far end's audio (label 2) */
  size_t far_end_len;      /* bytes of far_end */
} TovrekRecordConfig;
typedef TovrekRecordConfig tovrek_record_config_t;

/* What a local conference is created with. All zero but size: sixteen members, this end in, 16 kHz. */
typedef struct TovrekLocalConferenceConfig {
  size_t size;          /* sizeof the struct as the caller's header declares it */
  uint32_t max_members; /* most members at once, this end included; 0 means 16 */
  TovrekToggle local;   /* whether this end takes part; only 2 leaves it out */
  uint32_t sample_rate; /* this end's frame rate: 8000, 16000, 32000 or 48000; 0 means 16000 */
  uint32_t reserved;    /* zero; never read */
} TovrekLocalConferenceConfig;
typedef TovrekLocalConferenceConfig tovrek_local_conference_config_t;

/* The present state of a local conference. */
typedef struct TovrekLocalConferenceInfo {
  size_t size;              /* set by the caller to sizeof its struct; the library writes back how many bytes it filled */
  uint32_t members;         /* members, this end included */
  uint32_t capacity;        /* the most it holds */
  uint32_t talkers;         /* members talking in the last period */
  uint32_t local;           /* 1 when this end takes part */
  uint32_t sample_rate;     /* the rate of this end's frames in hertz */
  uint32_t frame_samples;   /* samples in one of this end's frames: twenty milliseconds */
  uint32_t recording;       /* 1 while the conference is being recorded */
  uint64_t recorded_ms;     /* recorded so far, in whole milliseconds; 0 when not recording */
  uint64_t packets_dropped; /* packets dropped because nobody polled for them in time, since create */
} TovrekLocalConferenceInfo;
typedef TovrekLocalConferenceInfo tovrek_local_conference_info_t;

/* One member of a local conference. */
typedef struct TovrekLocalConferenceMember {
  size_t size;           /* set by the caller; written back as min(size, 40) */
  TovrekHandle member;   /* the call's handle, or the conference's own handle for this end */
  uint32_t talking;      /* 1 when it was talking in the last period, muted or not */
  uint32_t muted_input;  /* 1 when nobody hears it */
  uint32_t muted_output; /* 1 when it hears nothing */
  uint32_t gain_input;   /* level of what it says, in steps of 1/256 (256 = unity) */
  uint32_t gain_output;  /* level of what it hears, in the same steps */
  uint32_t reserved;     /* written as zero, never read */
} TovrekLocalConferenceMember;
typedef TovrekLocalConferenceMember tovrek_local_conference_member_t;

/* What an account's TLS pin says of a certificate (tovrek_account_check_certificate). */
typedef struct TovrekPinnedCertificate {
  size_t size;            /* set by the caller (at least 40); on return, the smaller of that size and 40 */
  uint64_t not_before;    /* the certificate's notBefore in seconds since 1970; 0 when not read */
  uint64_t not_after;     /* its notAfter, the same way */
  uint32_t pinned;        /* 1: the account has a pin and the certificate matches it; 0: no pin, the platform's own checks apply */
  uint32_t expired;       /* 1 when unix_seconds is later than not_after */
  uint32_t not_yet_valid; /* 1 when unix_seconds is earlier than not_before */
  uint32_t reserved;      /* 0 */
} TovrekPinnedCertificate;
typedef TovrekPinnedCertificate tovrek_pinned_certificate_t;

/* A network test to run (tovrek_stack_network_test). Zero in any member but size leaves that part out or takes its default. */
typedef struct TovrekNetworkTestConfig {
  size_t size;              /* sizeof the struct as the caller's header declares it */
  TovrekHandle account;     /* the account whose server to probe, or TOVREK_HANDLE_NONE */
  const char* probe_socket; /* a UDP socket the host bound for the test, host:port; null for the signalling socket only and no relay */
  size_t probe_socket_len;  /* bytes of probe_socket */
  TovrekHandle echo_call;   /* a call to an echo service, or TOVREK_HANDLE_NONE */
  uint32_t echo_ms;         /* how long the echo is measured; 0 means 8000 */
  uint32_t timeout_ms;      /* the test's deadline after its start; 0 means 30000 */
} TovrekNetworkTestConfig;
typedef TovrekNetworkTestConfig tovrek_network_test_config_t;

/* ---- Exports. ----
   Every function declared below is in the library: the status and last-error
   functions, the abi, capabilities and names family, and the stack, account,
   call, media, audio, local_conference, subscription and message families.
   Which optional features a build has (an audio backend, recording, ...)
   tovrek_capabilities says. */

/* The static text of a status, or NULL for a code that has none. */
TOVREK_API const char* tovrek_status_name(uint32_t status);

/* Copies this thread's last error (the message of the last refused call on
   this thread, empty after a call that succeeded) with a trailing NUL.
   `needed`, when not NULL, receives the length with the NUL. A capacity below
   that is status 5 and nothing is written; a null buffer with capacity 0 asks
   for the length; a null buffer with any other capacity is status 1. */
TOVREK_API TovrekStatus tovrek_last_error_message(char* buffer, size_t capacity, size_t* needed);

/* abi, capabilities and names. */

/* 0 when a caller built against major.minor can use this library (same major,
   minor at most this one's); otherwise status 4. */
TOVREK_API TovrekStatus tovrek_abi_check(uint32_t major, uint32_t minor);
/* Writes the ABI version (size-first). */
TOVREK_API TovrekStatus tovrek_abi_version(TovrekAbiVersion* out_version);
/* How many structs of the ABI description are size-first. */
TOVREK_API TovrekStatus tovrek_abi_versioned_count(size_t* out_count);
/* The size of the struct whose C name with _t is `name` ("tovrek_stack_config_t"). */
TOVREK_API TovrekStatus tovrek_abi_struct_size(const char* name, size_t name_len, size_t* out_size);
/* What this build contains (size-first). */
TOVREK_API TovrekStatus tovrek_capabilities(TovrekCapabilities* out_capabilities);
/* How many codecs tovrek_codec_at reports. */
TOVREK_API TovrekStatus tovrek_codec_count(size_t* out_count);
/* The codec at `index`, in this build's order (size-first). */
TOVREK_API TovrekStatus tovrek_codec_at(size_t index, TovrekCodecInfo* out_info);
/* The static name of an ABI codec number, or NULL. */
TOVREK_API const char* tovrek_codec_name(uint32_t codec);
/* The static name of an event kind, or NULL for 0, 16, 44 and above 60. */
TOVREK_API const char* tovrek_event_kind_name(uint32_t kind);

/* stack: lifecycle, poll, diagnostics and settings. */
TOVREK_API TovrekStatus tovrek_stack_create(const TovrekStackConfig* config, TovrekHandle* out_stack);
TOVREK_API TovrekStatus tovrek_stack_destroy(TovrekHandle stack);
/* Events reach the callback only inside a poll. next_poll_in_ms counts the stack's own timers (signalling,
   NAT, network tests); after feeding signalling bytes a host polls, since what they raise comes out of the
   next poll. Media input (tovrek_media_receive) leaves the deadline as it was, yet what a call's media
   raises (its start, its keys, a digit, a stall) waits for a poll too: a host running a call's media
   polls the stack at least once a frame. */
TOVREK_API TovrekStatus tovrek_stack_poll(TovrekHandle stack, uint64_t now_ms, TovrekPollResult* out_result);
TOVREK_API TovrekStatus tovrek_stack_state_text(TovrekHandle stack, char* buffer, size_t capacity, size_t* out_len);
TOVREK_API TovrekStatus tovrek_stack_log(TovrekHandle stack, uint32_t level, TovrekLogCallback callback, void* user_data);
TOVREK_API TovrekStatus tovrek_stack_diagnostic_trace(TovrekHandle stack, uint32_t on);
TOVREK_API TovrekStatus tovrek_stack_diagnostics_json(TovrekHandle stack, char* buffer, size_t capacity, size_t* out_len);
TOVREK_API TovrekStatus tovrek_stack_counters(TovrekHandle stack, TovrekCounters* out_counters);
TOVREK_API TovrekStatus tovrek_stack_recording_start(TovrekHandle stack, const char* note, size_t note_len);
TOVREK_API TovrekStatus tovrek_stack_recording_stop(TovrekHandle stack, char* buffer, size_t capacity, size_t* out_len);
TOVREK_API TovrekStatus tovrek_stack_network_test(TovrekHandle stack, const TovrekNetworkTestConfig* config, uint64_t now_ms,
                                                  uint32_t* out_test);
/* An ended call's last datagrams, one a call: its RTCP BYE, or what gives its TURN relays back. They are
   waiting once the poll that raised the call's kind 14 returns. Send each from the call's socket that
   carried RTCP: its media socket when RTCP is multiplexed (and for what goes to a TURN server), else its
   RTCP socket one port up (see tovrek_call_place); protocol 2 or 3 sends it over the host's stream to the
   TURN server.
   So a host keeps a call's sockets until, after its kind 14, this hands out nothing more (len 0); then
   it closes them. */
TOVREK_API TovrekStatus tovrek_stack_poll_farewell(TovrekHandle stack, TovrekHandle* out_call, TovrekMediaPacket* packet);
TOVREK_API TovrekStatus tovrek_stack_settings(TovrekHandle stack, TovrekStackSettings* out_settings);
TOVREK_API TovrekStatus tovrek_stack_codec_order(TovrekHandle stack, uint32_t* out_codecs, size_t capacity, size_t* out_count);
TOVREK_API TovrekStatus tovrek_stack_srtp_suite_order(TovrekHandle stack, uint32_t* out_suites, size_t capacity,
                                                      size_t* out_count);
TOVREK_API TovrekStatus tovrek_stack_invite_limit(TovrekHandle stack, uint64_t window_ms, uint32_t count);
TOVREK_API TovrekStatus tovrek_stack_screen(TovrekHandle stack, TovrekScreenCallback callback, void* user_data);
TOVREK_API TovrekStatus tovrek_stack_stir(TovrekHandle stack, const TovrekStirConfig* config, uint64_t now_ms);

/* stack: signalling transmit and receive, transports and lookups. */
TOVREK_API TovrekStatus tovrek_stack_poll_transmit(TovrekHandle stack, TovrekTransmit* transmit);
TOVREK_API TovrekStatus tovrek_stack_receive_datagram(TovrekHandle stack, uint32_t transport, const uint8_t* data, size_t len,
                                                      const char* from, size_t from_len, const char* to, size_t to_len,
                                                      uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_stack_receive_stream(TovrekHandle stack, uint32_t transport, const uint8_t* data, size_t len,
                                                    uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_stack_transport_bind(TovrekHandle stack, uint32_t transport, uint32_t protocol,
                                                    const char* local, size_t local_len, const char* remote,
                                                    size_t remote_len, uint64_t now_ms, uint32_t* out_transport);
TOVREK_API TovrekStatus tovrek_stack_stream_closed(TovrekHandle stack, uint32_t transport, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_stack_transport_failed(TovrekHandle stack, uint32_t transport, uint32_t error, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_stack_transport_failed_with(TovrekHandle stack, const TovrekTransportFailure* failure,
                                                           uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_stack_resolved(TovrekHandle stack, TovrekHandle dialog, const char* addresses,
                                              size_t addresses_len, uint32_t protocol);

/* stack: network lifecycle. */
TOVREK_API TovrekStatus tovrek_stack_suspending(TovrekHandle stack, uint64_t now_ms, TovrekSuspending* out_suspending);
TOVREK_API TovrekStatus tovrek_stack_resumed(TovrekHandle stack, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_stack_interface_lost(TovrekHandle stack, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_stack_name_resolution_lost(TovrekHandle stack, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_stack_cold_start(TovrekHandle stack, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_stack_network_changed(TovrekHandle stack, uint32_t from_link, const char* from_address,
                                                     size_t from_address_len, const char* from_interface,
                                                     size_t from_interface_len, uint32_t from_resolves, uint32_t to_link,
                                                     const char* to_address, size_t to_address_len,
                                                     const char* to_interface, size_t to_interface_len,
                                                     uint32_t to_resolves, uint64_t now_ms, uint32_t* out_change);

/* stack: STUN, NAT mappings, TURN, RTP ports. */
TOVREK_API TovrekStatus tovrek_stack_stun_servers(TovrekHandle stack, const char* servers, size_t servers_len, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_stack_poll_stun(TovrekHandle stack, TovrekTransmit* transmit);
TOVREK_API TovrekStatus tovrek_stack_receive_stun(TovrekHandle stack, const uint8_t* data, size_t len, const char* from,
                                                  size_t from_len, const char* to, size_t to_len, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_stack_nat_map(TovrekHandle stack, const char* local, size_t local_len, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_stack_nat_unmap(TovrekHandle stack, const char* local, size_t local_len, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_stack_turn_connected(TovrekHandle stack, const char* local, size_t local_len, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_stack_turn_closed(TovrekHandle stack, const char* local, size_t local_len, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_stack_turn_receive(TovrekHandle stack, const char* local, size_t local_len, const uint8_t* data,
                                                  size_t len, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_stack_rtp_port_reserve(TovrekHandle stack, uint32_t* out_port);
TOVREK_API TovrekStatus tovrek_stack_rtp_port_release(TovrekHandle stack, uint32_t port);
/* Needs no stack: the host:port the far end should be given for a socket bound to `bound`. */
TOVREK_API TovrekStatus tovrek_advertised_address(const char* bound, size_t bound_len, const char* peer, size_t peer_len,
                                                  char* buffer, size_t capacity, size_t* out_len);

/* message: reading header fields of a SIP message given as bytes. */
TOVREK_API TovrekStatus tovrek_message_header(const uint8_t* message, size_t message_len, const char* name, size_t name_len,
                                              size_t index, size_t* out_offset, size_t* out_len);
TOVREK_API TovrekStatus tovrek_message_header_count(const uint8_t* message, size_t message_len, const char* name,
                                                    size_t name_len, size_t* out_count);
TOVREK_API TovrekStatus tovrek_message_header_element(const uint8_t* message, size_t message_len, const char* name,
                                                      size_t name_len, size_t index, size_t* out_offset, size_t* out_len);
TOVREK_API TovrekStatus tovrek_message_header_element_count(const uint8_t* message, size_t message_len, const char* name,
                                                            size_t name_len, size_t* out_count);

/* account. */
TOVREK_API TovrekStatus tovrek_account_add(TovrekHandle stack, const TovrekAccountConfig* config, TovrekHandle* out_account);
/* Removal sends nothing: a binding standing at the registrar lapses with its expiry. Unregister first
   (tovrek_account_unregister, then poll until the registration is unregistered) to end it at once. */
TOVREK_API TovrekStatus tovrek_account_remove(TovrekHandle stack, TovrekHandle account);
TOVREK_API TovrekStatus tovrek_account_register(TovrekHandle stack, TovrekHandle account, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_account_unregister(TovrekHandle stack, TovrekHandle account, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_account_refresh_binding(TovrekHandle stack, TovrekHandle account, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_account_rebind(TovrekHandle stack, TovrekHandle account, uint32_t transport, const char* remote,
                                              size_t remote_len, const char* contact, size_t contact_len, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_account_retarget(TovrekHandle stack, TovrekHandle account, const char* registrar_address,
                                                size_t registrar_address_len, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_account_set_access_token(TovrekHandle stack, TovrekHandle account, const char* token,
                                                        size_t token_len);
TOVREK_API TovrekStatus tovrek_account_registration_state(TovrekHandle stack, TovrekHandle account, uint32_t* out_state);
TOVREK_API TovrekStatus tovrek_account_time_to_ready(TovrekHandle stack, TovrekHandle account, uint32_t* out_has_value,
                                                     uint64_t* out_ms);
TOVREK_API TovrekStatus tovrek_account_push_echo(TovrekHandle stack, TovrekHandle account, TovrekPushEcho* out_echo);
TOVREK_API TovrekStatus tovrek_account_check_certificate(TovrekHandle stack, TovrekHandle account,
                                                         const uint8_t* certificate, size_t certificate_len,
                                                         uint64_t unix_seconds, TovrekPinnedCertificate* out_pinned);
TOVREK_API TovrekStatus tovrek_account_freeze(TovrekHandle stack, TovrekHandle account, uint8_t* buffer, size_t capacity,
                                              size_t* out_len, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_account_thaw(TovrekHandle stack, TovrekHandle account, const uint8_t* snapshot,
                                            size_t snapshot_len, uint64_t elapsed_ms, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_account_looked_up(TovrekHandle stack, TovrekHandle account, const char* name, size_t name_len,
                                                 uint32_t record, uint32_t answer, const char* records, size_t records_len,
                                                 uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_account_message(TovrekHandle stack, TovrekHandle account, const char* target,
                                               size_t target_len, const char* content_type, size_t content_type_len,
                                               const uint8_t* body, size_t body_len, TovrekHandle* out_message,
                                               uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_account_publish_presence(TovrekHandle stack, TovrekHandle account,
                                                        const TovrekPresence* presence, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_account_unpublish_presence(TovrekHandle stack, TovrekHandle account, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_account_announce(TovrekHandle stack, TovrekHandle account, const char* caller,
                                                size_t caller_len, TovrekHandle* out_announcement, TovrekHandle* out_call,
                                                uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_announcement_forget(TovrekHandle stack, TovrekHandle announcement);
TOVREK_API TovrekStatus tovrek_account_subscribe(TovrekHandle stack, TovrekHandle account, const TovrekSubscribeConfig* config,
                                                 TovrekHandle* out_subscription, uint64_t now_ms);

/* subscription. */
TOVREK_API TovrekStatus tovrek_subscription_state(TovrekHandle stack, TovrekHandle subscription, uint32_t* out_state);
TOVREK_API TovrekStatus tovrek_subscription_end(TovrekHandle stack, TovrekHandle subscription, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_subscription_dialog_count(TovrekHandle stack, TovrekHandle subscription, size_t* out_count);
TOVREK_API TovrekStatus tovrek_subscription_dialog_at(TovrekHandle stack, TovrekHandle subscription, size_t index,
                                                      TovrekWatchedDialog* out_dialog);
TOVREK_API TovrekStatus tovrek_subscription_dialog_text(TovrekHandle stack, TovrekHandle subscription, size_t index,
                                                        uint32_t which, char* buffer, size_t capacity, size_t* out_len);
TOVREK_API TovrekStatus tovrek_subscription_lamp(TovrekHandle stack, TovrekHandle subscription, uint32_t* out_phase);
TOVREK_API TovrekStatus tovrek_subscription_conference(TovrekHandle stack, TovrekHandle subscription,
                                                       TovrekConference* out_conference);
TOVREK_API TovrekStatus tovrek_subscription_conference_user_at(TovrekHandle stack, TovrekHandle subscription, size_t index,
                                                               TovrekConferenceUser* out_user);
TOVREK_API TovrekStatus tovrek_subscription_conference_text(TovrekHandle stack, TovrekHandle subscription, size_t index,
                                                            uint32_t which, char* buffer, size_t capacity, size_t* out_len);

/* call. */
/* Placing a call takes an account; being called does not. A stack with no account takes an INVITE
   sent to its address as kind 3 with account TOVREK_HANDLE_NONE and answers it like any other; an account
   is what a registrar finds the stack by. With media_address the host binds that UDP socket before the
   call is placed or answered, and unless RTCP is multiplexed (offer_rtcp_mux, and both ends agree) it
   also binds and listens on the next port up, media_address's port plus one (the odd port of the pair
   when the media port is even), where the far end sends RTCP and from which this end's RTCP leaves;
   what arrives on either goes to tovrek_media_receive. An offer keyed by DTLS-SRTP or carrying ICE always
   asks for multiplexing (a DTLS handshake runs on the media port alone), and an answer to an offer that
   asks for it under DTLS-SRTP agrees. */
TOVREK_API TovrekStatus tovrek_call_place(TovrekHandle stack, TovrekHandle account, const TovrekCallConfig* config,
                                          TovrekHandle* out_call, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_consult(TovrekHandle stack, TovrekHandle call, const TovrekCallConfig* config,
                                            TovrekHandle* out_consultation, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_accept_transfer(TovrekHandle stack, TovrekHandle call, const TovrekCallConfig* config,
                                                    TovrekHandle* out_placed, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_accept_transfer_placed(TovrekHandle stack, TovrekHandle call, TovrekHandle placed,
                                                           uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_ring(TovrekHandle stack, TovrekHandle call, const uint8_t* sdp, size_t sdp_len,
                                         uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_answer(TovrekHandle stack, TovrekHandle call, const uint8_t* sdp, size_t sdp_len,
                                           uint64_t now_ms);
/* Answers with media this stack runs. An offer this end cannot serve (SRTP required and none offered, SDES
   keys on terms this build will not take, DTLS-SRTP or required ICE with RTCP kept on a port of its own, no
   stream it can take) is refused here: when the export returns that refusal the stack has already sent the
   488 (for RTCP kept apart or no stream, with a Warning saying what the last error says), and the host sends
   no response of its own. Other refusals send nothing, and the call still waits for an answer. */
TOVREK_API TovrekStatus tovrek_call_answer_media(TovrekHandle stack, TovrekHandle call, const char* media_address,
                                                 size_t media_address_len, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_answer_with(TovrekHandle stack, TovrekHandle call, const TovrekCallConfig* config,
                                                uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_ring_media(TovrekHandle stack, TovrekHandle call, const TovrekCallConfig* config,
                                               uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_reject(TovrekHandle stack, TovrekHandle call, uint32_t status_code, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_redirect(TovrekHandle stack, TovrekHandle call, uint32_t status_code, const char* targets,
                                             size_t targets_len, const char* reason, size_t reason_len, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_transfer(TovrekHandle stack, TovrekHandle call, const char* target, size_t target_len,
                                             uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_transfer_to(TovrekHandle stack, TovrekHandle call, TovrekHandle other, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_reject_transfer(TovrekHandle stack, TovrekHandle call, uint32_t status_code,
                                                    uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_hangup(TovrekHandle stack, TovrekHandle call, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_hangup_for(TovrekHandle stack, TovrekHandle call, uint32_t sip_cause, uint32_t q850_cause,
                                               const char* text, size_t text_len, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_hold(TovrekHandle stack, TovrekHandle call, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_resume(TovrekHandle stack, TovrekHandle call, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_hold_state(TovrekHandle stack, TovrekHandle call, uint32_t* out_held_here,
                                               uint32_t* out_held_there);
TOVREK_API TovrekStatus tovrek_call_state(TovrekHandle stack, TovrekHandle call, uint32_t* out_state);
TOVREK_API TovrekStatus tovrek_call_accept_session(TovrekHandle stack, TovrekHandle call, const uint8_t* sdp, size_t sdp_len,
                                                   uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_reject_session(TovrekHandle stack, TovrekHandle call, uint32_t status, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_change_codecs(TovrekHandle stack, TovrekHandle call, const char* codecs,
                                                  size_t codecs_len, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_media_readdress(TovrekHandle stack, TovrekHandle call, const char* media_address,
                                                    size_t media_address_len, const char* public_address,
                                                    size_t public_address_len, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_restart_ice(TovrekHandle stack, TovrekHandle call, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_send_dtmf(TovrekHandle stack, TovrekHandle call, const char* digits, size_t digits_len,
                                              uint32_t method, uint32_t duration_ms, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_set_headers(TovrekHandle stack, TovrekHandle call, const TovrekHeader* headers,
                                                size_t headers_len);
TOVREK_API TovrekStatus tovrek_call_set_focus(TovrekHandle stack, TovrekHandle call, uint32_t focus);
TOVREK_API TovrekStatus tovrek_call_conference_uri(TovrekHandle stack, TovrekHandle call, char* buffer, size_t capacity,
                                                   size_t* out_len);
TOVREK_API TovrekStatus tovrek_call_subscribe_conference(TovrekHandle stack, TovrekHandle call,
                                                         TovrekHandle* out_subscription, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_identity_count(TovrekHandle stack, TovrekHandle call, uint32_t kind, size_t* out_count);
TOVREK_API TovrekStatus tovrek_call_identity_text(TovrekHandle stack, TovrekHandle call, size_t index, uint32_t kind,
                                                  char* buffer, size_t capacity, size_t* out_len);
/* The chain fetched from a caller verification event's certificate_url (kind 47, stage 1). That URL is named by
   the caller: fetch it only under the host's own policy (https only, never the host's own or internal addresses,
   at most 4 MiB, within certificate_wait_ms of TovrekStirConfig); a chain_len of 0 says there is no certificate. */
TOVREK_API TovrekStatus tovrek_call_stir_certificate(TovrekHandle stack, TovrekHandle call, const uint8_t* chain,
                                                     size_t chain_len, uint64_t now_ms);
/* A call's media handle exists from the call's kind 21 (media started) on; before it, and for a call
   placed or answered with the application's own session description, this answers 9. Datagrams at the
   call's sockets before then have no handle to go to: a host drops them (the far end may send as soon
   as it has the answer; ICE checks and DTLS retransmit, and a few frames of RTP are lost). */
TOVREK_API TovrekStatus tovrek_call_media(TovrekHandle stack, TovrekHandle call, TovrekHandle* out_media);
TOVREK_API TovrekStatus tovrek_call_record_to(TovrekHandle stack, TovrekHandle call, const TovrekRecordConfig* config,
                                              TovrekHandle* out_recording, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_stop_recording_to(TovrekHandle stack, TovrekHandle call, uint64_t now_ms);
TOVREK_API TovrekStatus tovrek_call_record_json(TovrekHandle stack, TovrekHandle call, char* buffer, size_t capacity,
                                                size_t* out_len);
TOVREK_API TovrekStatus tovrek_call_detect_progress(TovrekHandle stack, TovrekHandle call, const TovrekProgressConfig* config);
TOVREK_API TovrekStatus tovrek_call_consent_tone(TovrekHandle stack, TovrekHandle call, const TovrekConsentTone* tone);
TOVREK_API TovrekStatus tovrek_call_dtmf_detection(TovrekHandle stack, TovrekHandle call, uint32_t mode);
TOVREK_API TovrekStatus tovrek_call_join(TovrekHandle stack, TovrekHandle call, TovrekHandle other);
TOVREK_API TovrekStatus tovrek_call_leave(TovrekHandle stack, TovrekHandle call);

/* media: a call's media handle. */
TOVREK_API TovrekStatus tovrek_media_release(TovrekHandle media);
TOVREK_API TovrekStatus tovrek_media_receive(TovrekHandle media, const uint8_t* data, size_t data_len, const char* from,
                                             size_t from_len, uint64_t now_ms, uint32_t* out_outcome);
/* What capture does not return: ICE checks and their answers, then, once a path is chosen, DTLS
   handshake datagrams. RTP comes only from tovrek_media_capture, and RTCP from tovrek_media_poll_rtcp
   (a call's last from tovrek_stack_poll_farewell), sent from the call's RTCP socket (see
   tovrek_call_place). Call both polls until they hand out nothing (len 0), after every capture and
   every received datagram. */
TOVREK_API TovrekStatus tovrek_media_poll_transmit(TovrekHandle media, uint64_t now_ms, TovrekMediaPacket* packet);
TOVREK_API TovrekStatus tovrek_media_poll_rtcp(TovrekHandle media, uint64_t now_ms, TovrekMediaPacket* packet);
TOVREK_API TovrekStatus tovrek_media_capture(TovrekHandle media, uint64_t now_ms, const int16_t* samples, size_t samples_len,
                                             TovrekMediaPacket* packet);
TOVREK_API TovrekStatus tovrek_media_playback(TovrekHandle media, int16_t* samples, size_t samples_len,
                                              size_t* out_frame_samples, uint32_t* out_frame_kind);
TOVREK_API TovrekStatus tovrek_media_set_app_rate(TovrekHandle media, uint32_t rate);
TOVREK_API TovrekStatus tovrek_media_mix(TovrekHandle media, TovrekHandle other, uint64_t now_ms, const int16_t* mic,
                                         size_t mic_len, int16_t* local, size_t local_len, TovrekMediaPacket* packet,
                                         TovrekMediaPacket* other_packet);
TOVREK_API TovrekStatus tovrek_media_poll_recording(TovrekHandle media, TovrekMediaPacket* packet, uint32_t* out_far_end);
TOVREK_API TovrekStatus tovrek_media_attach_processor(TovrekHandle media, TovrekProcessorCallback callback, void* user_data);
TOVREK_API TovrekStatus tovrek_media_detach_processor(TovrekHandle media, uint32_t* out_was_attached);
TOVREK_API TovrekStatus tovrek_media_reset_processor(TovrekHandle media, uint32_t* out_was_attached);
TOVREK_API TovrekStatus tovrek_media_info(TovrekHandle media, TovrekMediaInfo* out_info);
TOVREK_API TovrekStatus tovrek_media_statistics(TovrekHandle media, uint64_t now_ms, TovrekStreamStats* out_stats);
TOVREK_API TovrekStatus tovrek_media_codec_candidate_count(TovrekHandle media, size_t* out_count);
TOVREK_API TovrekStatus tovrek_media_codec_candidate_at(TovrekHandle media, size_t index, TovrekCodecCandidate* out_candidate);
TOVREK_API TovrekStatus tovrek_media_path_candidate_count(TovrekHandle media, size_t* out_count);
TOVREK_API TovrekStatus tovrek_media_path_candidate_at(TovrekHandle media, size_t index, TovrekPathCandidate* candidate);
TOVREK_API TovrekStatus tovrek_media_encryption_count(TovrekHandle media, size_t* out_count);
TOVREK_API TovrekStatus tovrek_media_encryption_at(TovrekHandle media, size_t index, TovrekStreamEncryption* out_encryption);
TOVREK_API TovrekStatus tovrek_media_record_start(TovrekHandle media, const char* path, size_t path_len);
TOVREK_API TovrekStatus tovrek_media_record_start_with(TovrekHandle media, const char* path, size_t path_len,
                                                       const TovrekRecordingOptions* options);
TOVREK_API TovrekStatus tovrek_media_record_state(TovrekHandle media, uint32_t* out_recording, uint64_t* out_ms);
TOVREK_API TovrekStatus tovrek_media_record_stop(TovrekHandle media);
TOVREK_API TovrekStatus tovrek_media_send_text(TovrekHandle media, const char* text, size_t text_len);
TOVREK_API TovrekStatus tovrek_media_poll_text(TovrekHandle media, uint64_t now_ms, TovrekMediaPacket* packet);
TOVREK_API TovrekStatus tovrek_media_receive_text(TovrekHandle media, const uint8_t* data, size_t data_len, const char* from,
                                                  size_t from_len, uint64_t now_ms, uint32_t* out_taken);
TOVREK_API TovrekStatus tovrek_media_dialling(TovrekHandle media, uint32_t* out_dialling, uint64_t* out_waiting);
TOVREK_API TovrekStatus tovrek_media_stop_dialling(TovrekHandle media);

/* audio: device mode's audio engine. */
TOVREK_API TovrekStatus tovrek_audio_activate(TovrekHandle stack);
TOVREK_API TovrekStatus tovrek_audio_deactivate(TovrekHandle stack);
TOVREK_API TovrekStatus tovrek_audio_info(TovrekHandle stack, TovrekAudioInfo* out_info);
TOVREK_API TovrekStatus tovrek_audio_device_count(TovrekHandle stack, size_t* out_count);
TOVREK_API TovrekStatus tovrek_audio_device_at(TovrekHandle stack, size_t index, TovrekAudioDevice* out_device, char* buffer,
                                               size_t capacity, size_t* out_len);
TOVREK_API TovrekStatus tovrek_audio_refresh(TovrekHandle stack, size_t* out_count);
TOVREK_API TovrekStatus tovrek_audio_select(TovrekHandle stack, uint32_t role, uint32_t device);
TOVREK_API TovrekStatus tovrek_audio_selection(TovrekHandle stack, uint32_t role, uint32_t* out_selected,
                                               uint32_t* out_running);
TOVREK_API TovrekStatus tovrek_audio_set_system_echo_cancellation(TovrekHandle stack, uint32_t on);
TOVREK_API TovrekStatus tovrek_audio_gain(TovrekHandle stack, uint32_t direction, uint32_t* out_gain);
TOVREK_API TovrekStatus tovrek_audio_set_gain(TovrekHandle stack, uint32_t direction, uint32_t gain);
TOVREK_API TovrekStatus tovrek_audio_muted(TovrekHandle stack, uint32_t direction, uint32_t* out_muted);
TOVREK_API TovrekStatus tovrek_audio_set_muted(TovrekHandle stack, uint32_t direction, uint32_t muted);
TOVREK_API TovrekStatus tovrek_audio_level(TovrekHandle stack, uint32_t direction, uint32_t* out_peak);
TOVREK_API TovrekStatus tovrek_audio_call_gain(TovrekHandle stack, TovrekHandle call, uint32_t direction, uint32_t* out_gain);
TOVREK_API TovrekStatus tovrek_audio_call_set_gain(TovrekHandle stack, TovrekHandle call, uint32_t direction, uint32_t gain);
TOVREK_API TovrekStatus tovrek_audio_call_muted(TovrekHandle stack, TovrekHandle call, uint32_t direction,
                                                uint32_t* out_muted);
TOVREK_API TovrekStatus tovrek_audio_call_set_muted(TovrekHandle stack, TovrekHandle call, uint32_t direction,
                                                    uint32_t muted);
TOVREK_API TovrekStatus tovrek_audio_call_level(TovrekHandle stack, TovrekHandle call, uint32_t direction,
                                                uint32_t* out_peak);
TOVREK_API TovrekStatus tovrek_audio_ring(TovrekHandle stack, const int16_t* tone, size_t tone_len, uint32_t sample_rate_hz,
                                          uint32_t repeat);
TOVREK_API TovrekStatus tovrek_audio_stop_ringing(TovrekHandle stack);

/* local_conference: the local mixer. */
TOVREK_API TovrekStatus tovrek_local_conference_create(TovrekHandle stack, const TovrekLocalConferenceConfig* config,
                                                       TovrekHandle* out_conference);
TOVREK_API TovrekStatus tovrek_local_conference_destroy(TovrekHandle conference);
TOVREK_API TovrekStatus tovrek_local_conference_add(TovrekHandle conference, TovrekHandle call);
TOVREK_API TovrekStatus tovrek_local_conference_remove(TovrekHandle conference, TovrekHandle call);
TOVREK_API TovrekStatus tovrek_local_conference_tick(TovrekHandle conference, uint64_t now_ms, const int16_t* mic,
                                                     uint64_t mic_len, int16_t* speaker, uint64_t speaker_len,
                                                     uint64_t* out_frame_samples);
TOVREK_API TovrekStatus tovrek_local_conference_poll_transmit(TovrekHandle conference, TovrekHandle* out_call,
                                                              TovrekMediaPacket* packet);
TOVREK_API TovrekStatus tovrek_local_conference_info(TovrekHandle conference, TovrekLocalConferenceInfo* info);
TOVREK_API TovrekStatus tovrek_local_conference_member_at(TovrekHandle conference, uint64_t index,
                                                          TovrekLocalConferenceMember* member);
TOVREK_API TovrekStatus tovrek_local_conference_talker_at(TovrekHandle conference, uint64_t index, TovrekHandle* out_member);
TOVREK_API TovrekStatus tovrek_local_conference_set_gain(TovrekHandle conference, TovrekHandle member, uint32_t direction,
                                                         uint32_t gain);
TOVREK_API TovrekStatus tovrek_local_conference_set_muted(TovrekHandle conference, TovrekHandle member, uint32_t direction,
                                                          uint32_t muted);
TOVREK_API TovrekStatus tovrek_local_conference_record_start(TovrekHandle conference, const char* path, uint64_t path_len,
                                                             const TovrekRecordingOptions* options);
TOVREK_API TovrekStatus tovrek_local_conference_record_stop(TovrekHandle conference);

#ifdef __cplusplus
}
#endif

#endif /* TOVREK_H */
