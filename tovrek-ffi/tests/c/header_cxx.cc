// The public header compiled as strict C++ (no library code but the header):
// every declaration is usable from C++ and keeps its C layout.
#include "tovrek.h"

#include <cstdio>
#include <type_traits>

static_assert(sizeof(TovrekStackConfig) == 432);
static_assert(sizeof(TovrekEvent) == 384);
static_assert(sizeof(TovrekEventPayload) == 328);
static_assert(std::is_standard_layout_v<TovrekEvent> && std::is_trivially_copyable_v<TovrekEvent>);
static_assert(std::is_same_v<tovrek_stack_config_t, TovrekStackConfig>);

int main() {
  TovrekAbiVersion version{};
  version.size = sizeof version;
  if (tovrek_abi_check(TOVREK_ABI_MAJOR, TOVREK_ABI_MINOR) != TOVREK_STATUS_OK) return 1;
  if (tovrek_abi_version(&version) != TOVREK_STATUS_OK || version.major != TOVREK_ABI_MAJOR) return 1;
  std::puts("header compiles as C++ and links");
  return 0;
}
