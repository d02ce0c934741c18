// Reference-counted values of the simulated system. Every object counts towards
// sim::cf_live_objects until its last release, so tests can see that each read is released.
#include "tovrek-audio/platform/core_foundation.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tovrek-audio/platform/simulator.hpp"
#include "tovrek-base/text.hpp"

namespace tovrek::audio::platform {

namespace {
enum TypeId : CFTypeID { kString = 7, kDictionary = 18, kNumber = 22, kBoolean = 21 };
std::atomic<size_t> g_live{0};
}  // namespace

struct CFObject {
  CFTypeID type;
  mutable std::atomic<long> refs{1};
  std::string text;
  std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
  std::variant<int64_t, double> number;
  bool flag = false;

  explicit CFObject(CFTypeID t) : type(t) { g_live.fetch_add(1); }
  ~CFObject() {
    for (auto& [k, v] : entries) {
      CFRelease(k);
      CFRelease(v);
    }
    g_live.fetch_sub(1);
  }
};

void CFRelease(CFTypeRef value) {
  if (value == nullptr) throw std::invalid_argument("CFRelease of null");
  if (value->refs.fetch_sub(1) == 1) delete value;
}

CFTypeRef CFRetain(CFTypeRef value) {
  if (value == nullptr) throw std::invalid_argument("CFRetain of null");
  value->refs.fetch_add(1);
  return value;
}

CFTypeID CFGetTypeID(CFTypeRef value) { return value->type; }
CFTypeID CFStringGetTypeID() { return kString; }
CFTypeID CFDictionaryGetTypeID() { return kDictionary; }
CFTypeID CFNumberGetTypeID() { return kNumber; }
CFTypeID CFBooleanGetTypeID() { return kBoolean; }

CFIndex CFStringGetLength(CFStringRef string) {
  CFIndex units = 0;
  for (unsigned char c : string->text) {
    if ((c & 0xC0) == 0x80) continue;
    units += c >= 0xF0 ? 2 : 1;  // four-byte forms are surrogate pairs
  }
  return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (encoding != kCFStringEncodingUTF8 || length < 0) return kCFNotFound;
  if (length > std::numeric_limits<CFIndex>::max() / 3) return kCFNotFound;
  return length * 3;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex buffer_size, CFStringEncoding encoding) {
  if (encoding != kCFStringEncodingUTF8 || buffer == nullptr || buffer_size <= 0) return false;
  if (string->text.size() + 1 > static_cast<size_t>(buffer_size)) return false;
  std::memcpy(buffer, string->text.data(), string->text.size());
  buffer[string->text.size()] = '\0';
  return true;
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const uint8_t* bytes, CFIndex length, CFStringEncoding encoding,
                                    Boolean) {
  if (encoding != kCFStringEncodingUTF8 || length < 0 || (bytes == nullptr && length > 0)) return nullptr;
  std::string text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  if (!is_utf8(text)) return nullptr;
  auto* s = new CFObject(kString);
  s->text = std::move(text);
  return s;
}

const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) {
  auto* k = static_cast<CFTypeRef>(key);
  for (auto& [ek, ev] : dictionary->entries) {
    if (ek == k || (ek->type == kString && k->type == kString && ek->text == k->text)) return ev;
  }
  return nullptr;
}

Boolean CFBooleanGetValue(CFBooleanRef boolean) { return boolean->flag; }

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType type, void* out) {
  double as_double = std::visit([](auto v) { return static_cast<double>(v); }, number->number);
  bool integral = std::holds_alternative<int64_t>(number->number);
  int64_t as_int = integral ? std::get<int64_t>(number->number) : 0;
  switch (type) {
    case kCFNumberSInt32Type: {
      if (!integral) {
        if (std::trunc(as_double) != as_double || as_double < INT32_MIN || as_double > INT32_MAX) return false;
        as_int = static_cast<int64_t>(as_double);
      }
      if (as_int < INT32_MIN || as_int > INT32_MAX) return false;
      int32_t v = static_cast<int32_t>(as_int);
      std::memcpy(out, &v, sizeof v);
      return true;
    }
    case kCFNumberSInt64Type: {
      if (!integral) return false;
      std::memcpy(out, &as_int, sizeof as_int);
      return true;
    }
    case kCFNumberFloat64Type:
      std::memcpy(out, &as_double, sizeof as_double);
      return true;
    default:
      return false;
  }
}

namespace sim {

size_t cf_live_objects() { return g_live.load(); }

CFStringRef make_string(std::string_view utf8) {
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(utf8.data()),
                                 static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false);
}

CFNumberRef make_number(int64_t value) {
  auto* n = new CFObject(kNumber);
  n->number = value;
  return n;
}

CFNumberRef make_number(double value) {
  auto* n = new CFObject(kNumber);
  n->number = value;
  return n;
}

CFBooleanRef make_boolean(bool value) {
  auto* b = new CFObject(kBoolean);
  b->flag = value;
  return b;
}

CFDictionaryRef make_dictionary(std::span<const std::pair<CFTypeRef, CFTypeRef>> entries) {
  auto* d = new CFObject(kDictionary);
  for (auto& [k, v] : entries) d->entries.emplace_back(CFRetain(k), CFRetain(v));
  return d;
}

}  // namespace sim
}  // namespace tovrek::audio::platform
