#pragma once
// The reference-counted values the device properties hand out: strings, dictionaries,
// numbers and booleans, with the reads the backend makes on them.
#include <cstdint>

namespace tovrek::audio::platform {

struct CFObject;
using CFTypeRef = const CFObject*;
using CFStringRef = const CFObject*;
using CFDictionaryRef = const CFObject*;
using CFNumberRef = const CFObject*;
using CFBooleanRef = const CFObject*;
using CFAllocatorRef = const void*;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFStringEncoding = uint32_t;
using CFNumberType = long;
using Boolean = unsigned char;

inline constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;
inline constexpr CFNumberType kCFNumberSInt32Type = 3;
inline constexpr CFNumberType kCFNumberSInt64Type = 4;
inline constexpr CFNumberType kCFNumberFloat64Type = 6;
inline constexpr CFIndex kCFNotFound = -1;

void CFRelease(CFTypeRef value);
CFTypeRef CFRetain(CFTypeRef value);
CFTypeID CFGetTypeID(CFTypeRef value);
CFTypeID CFStringGetTypeID();
CFTypeID CFDictionaryGetTypeID();
CFTypeID CFNumberGetTypeID();
CFTypeID CFBooleanGetTypeID();

// Length in UTF-16 code units.
CFIndex CFStringGetLength(CFStringRef string);
// Bytes the longest encoding of `length` code units may need; kCFNotFound on overflow.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Copies the text and a NUL into `buffer`; false when it does not fit.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size, CFStringEncoding encoding);
CFStringRef CFStringCreateWithBytes(CFAllocatorRef allocator, const uint8_t* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean is_external_representation);

// The value under an equal key, not retained; null when absent.
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key);
Boolean CFBooleanGetValue(CFBooleanRef boolean);
// Converts to the asked type; false when the value does not fit it exactly.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* out);

}  // namespace tovrek::audio::platform
