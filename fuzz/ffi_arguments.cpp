// Text, address and size-first struct arguments as a host might hand them in.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

#include "tovrek-ffi/runtime/arguments.hpp"
#include "tovrek-ffi/runtime/media_packet.hpp"
#include "tovrek-ffi/runtime/versioned.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovrek::ffi;
  const char* text = reinterpret_cast<const char*>(data);
  auto read = read_text_argument(text, size, "user_agent");
  if (read && read->has_value() && (*read)->size() != size) __builtin_trap();
  (void)read_bytes_argument(data, size, "entropy");
  auto address = read_address_argument(text, size, "bind_address");
  if (address && !read) __builtin_trap();

  // The same bytes as a caller's struct; its size field never claims more
  // bytes than the caller really has.
  std::vector<uint8_t> caller(std::max(size, sizeof(size_t)), 0);
  if (size > 0) std::memcpy(caller.data(), data, size);
  size_t declared = 0;
  std::memcpy(&declared, caller.data(), sizeof declared);
  if (declared > caller.size() && declared <= kMaxStructBytes) {
    declared = caller.size();
    std::memcpy(caller.data(), &declared, sizeof declared);
  }
  std::vector<uint8_t> copy(versioned::kStackConfig.current);
  (void)versioned::kStackConfig.read(caller.data(), copy.data());
  (void)read_versioned_media_packet(reinterpret_cast<const TovrekMediaPacket*>(caller.data()));
  return 0;
}
