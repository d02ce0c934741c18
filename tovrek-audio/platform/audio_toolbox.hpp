#pragma once
// Output audio units: finding a component, making an instance, its properties, render and
// input callbacks, start, stop and the render call the input callback makes.
#include <cstdint>

#include "tovrek-audio/platform/core_audio.hpp"

namespace tovrek::audio::platform {

struct SimComponent;
struct SimUnit;
using AudioComponent = SimComponent*;
using AudioComponentInstance = SimUnit*;
using AudioUnit = AudioComponentInstance;
using AudioUnitPropertyID = UInt32;
using AudioUnitScope = UInt32;
using AudioUnitElement = UInt32;
using AudioUnitRenderActionFlags = UInt32;

struct AudioComponentDescription {
  UInt32 componentType;
  UInt32 componentSubType;
  UInt32 componentManufacturer;
  UInt32 componentFlags;
  UInt32 componentFlagsMask;
};

struct SMPTETime {
  int16_t mSubframes, mSubframeDivisor;
  UInt32 mCounter, mType, mFlags;
  int16_t mHours, mMinutes, mSeconds, mFrames;
};
struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  UInt32 mFlags;
  UInt32 mReserved;
};

struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  UInt32 mFormatID;
  UInt32 mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40);

using AURenderCallback = OSStatus (*)(void* ref, AudioUnitRenderActionFlags* action_flags,
                                      const AudioTimeStamp* time_stamp, UInt32 bus_number, UInt32 frame_count,
                                      AudioBufferList* data);
struct AURenderCallbackStruct {
  AURenderCallback inputProc;
  void* inputProcRefCon;
};

inline constexpr UInt32 kAudioUnitType_Output = four_cc("auou");
inline constexpr UInt32 kAudioUnitSubType_VoiceProcessingIO = four_cc("vpio");
inline constexpr UInt32 kAudioUnitSubType_HALOutput = four_cc("ahal");
inline constexpr UInt32 kAudioUnitManufacturer_Apple = four_cc("appl");

inline constexpr AudioUnitScope kAudioUnitScope_Global = 0;
inline constexpr AudioUnitScope kAudioUnitScope_Input = 1;
inline constexpr AudioUnitScope kAudioUnitScope_Output = 2;

inline constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_MaximumFramesPerSlice = 14;
inline constexpr AudioUnitPropertyID kAudioUnitProperty_SetRenderCallback = 23;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_CurrentDevice = 2000;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_EnableIO = 2003;
inline constexpr AudioUnitPropertyID kAudioOutputUnitProperty_SetInputCallback = 2005;
inline constexpr AudioUnitPropertyID kAUVoiceIOProperty_BypassVoiceProcessing = 2100;

inline constexpr UInt32 kAudioFormatLinearPCM = four_cc("lpcm");
inline constexpr UInt32 kAudioFormatFlagIsFloat = 1;
inline constexpr UInt32 kAudioFormatFlagIsSignedInteger = 4;
inline constexpr UInt32 kAudioFormatFlagIsPacked = 8;

inline constexpr AudioUnitRenderActionFlags kAudioUnitRenderAction_OutputIsSilence = 16;

inline constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
inline constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
inline constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
inline constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
inline constexpr OSStatus kAudioUnitErr_InvalidScope = -10866;
inline constexpr OSStatus kAudioUnitErr_InvalidPropertyValue = -10851;
inline constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;

AudioComponent AudioComponentFindNext(AudioComponent previous, const AudioComponentDescription* description);
OSStatus AudioComponentInstanceNew(AudioComponent component, AudioComponentInstance* out_instance);
OSStatus AudioComponentInstanceDispose(AudioComponentInstance instance);
OSStatus AudioUnitSetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              const void* data, UInt32 size);
OSStatus AudioUnitGetProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
                              void* data, UInt32* io_size);
OSStatus AudioUnitInitialize(AudioUnit unit);
OSStatus AudioUnitUninitialize(AudioUnit unit);
OSStatus AudioOutputUnitStart(AudioUnit unit);
OSStatus AudioOutputUnitStop(AudioUnit unit);
OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags* action_flags, const AudioTimeStamp* time_stamp,
                         UInt32 bus_number, UInt32 frame_count, AudioBufferList* data);

}  // namespace tovrek::audio::platform
