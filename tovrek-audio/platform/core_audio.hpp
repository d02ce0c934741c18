#pragma once
// The device-property surface of the audio platform, as the backend uses it: object ids,
// property addresses, selectors, scopes, status codes and the four property calls.
//
// This directory is the stand-in for the host system's audio frameworks on machines that
// have none; a macOS build replaces it with the system's own declarations. The
// simulated system behind it (simulator.hpp) holds a table of devices that tests edit.
#include <cstddef>
#include <cstdint>

namespace tovrek::audio::platform {

using OSStatus = int32_t;
using UInt32 = uint32_t;
using UInt64 = uint64_t;
using Float64 = double;
using AudioObjectID = uint32_t;
using AudioObjectPropertySelector = uint32_t;
using AudioObjectPropertyScope = uint32_t;
using AudioObjectPropertyElement = uint32_t;

// A four-character code as the platform spells its selectors: 'dev#' is 0x64657623.
constexpr uint32_t four_cc(const char (&code)[5]) {
  return (uint32_t{static_cast<unsigned char>(code[0])} << 24) | (uint32_t{static_cast<unsigned char>(code[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(code[2])} << 8) | uint32_t{static_cast<unsigned char>(code[3])};
}

struct AudioObjectPropertyAddress {
  AudioObjectPropertySelector mSelector;
  AudioObjectPropertyScope mScope;
  AudioObjectPropertyElement mElement;
};

inline constexpr AudioObjectID kAudioObjectUnknown = 0;
inline constexpr AudioObjectID kAudioObjectSystemObject = 1;

inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = four_cc("glob");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = four_cc("inpt");
inline constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = four_cc("outp");
inline constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

// System object.
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = four_cc("dev#");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = four_cc("dIn ");
inline constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = four_cc("dOut");
// Devices.
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = four_cc("tran");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyTapd = four_cc("tapd");
inline constexpr AudioObjectPropertySelector kAudioObjectPropertyName = four_cc("lnam");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = four_cc("uid ");
inline constexpr AudioObjectPropertySelector kAudioAggregateDevicePropertyComposition = four_cc("acom");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = four_cc("slay");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = four_cc("ltnc");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = four_cc("stm#");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = four_cc("saft");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = four_cc("fsiz");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = four_cc("nsrt");
inline constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = four_cc("livn");
// Streams.
inline constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = four_cc("ltnc");

inline constexpr UInt32 kAudioDeviceTransportTypeBuiltIn = four_cc("bltn");
inline constexpr UInt32 kAudioDeviceTransportTypeUSB = four_cc("usb ");
inline constexpr UInt32 kAudioDeviceTransportTypeAggregate = four_cc("grup");

inline constexpr OSStatus kAudioHardwareNoError = 0;
inline constexpr OSStatus kAudioHardwareUnspecifiedError = static_cast<OSStatus>(four_cc("what"));
inline constexpr OSStatus kAudioHardwareUnknownPropertyError = static_cast<OSStatus>(four_cc("who?"));
inline constexpr OSStatus kAudioHardwareBadPropertySizeError = static_cast<OSStatus>(four_cc("!siz"));
inline constexpr OSStatus kAudioHardwareBadObjectError = static_cast<OSStatus>(four_cc("!obj"));
inline constexpr OSStatus kAudioHardwareIllegalOperationError = static_cast<OSStatus>(four_cc("nope"));
inline constexpr OSStatus kAudio_ParamError = -50;

// One stream configuration buffer: 16 bytes, the list's buffers start at offset 8.
struct AudioBuffer {
  UInt32 mNumberChannels;
  UInt32 mDataByteSize;
  void* mData;
};
struct AudioBufferList {
  UInt32 mNumberBuffers;
  AudioBuffer mBuffers[1];
};
static_assert(sizeof(AudioBuffer) == 16);
static_assert(offsetof(AudioBufferList, mBuffers) == 8);

// Buffer `i` of a list that holds mNumberBuffers of them (the declared array has one).
inline AudioBuffer* audio_buffer_at(AudioBufferList* list, UInt32 i) {
  return reinterpret_cast<AudioBuffer*>(reinterpret_cast<unsigned char*>(list) + offsetof(AudioBufferList, mBuffers)) +
         i;
}

using AudioObjectPropertyListenerProc = OSStatus (*)(AudioObjectID object, UInt32 address_count,
                                                     const AudioObjectPropertyAddress* addresses, void* client_data);

OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifier_size, const void* qualifier, UInt32* out_size);
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifier_size, const void* qualifier, UInt32* io_size, void* out_data);
OSStatus AudioObjectAddPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc proc, void* client_data);
OSStatus AudioObjectRemovePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                           AudioObjectPropertyListenerProc proc, void* client_data);

}  // namespace tovrek::audio::platform
