// The fuzz targets the replay program holds, each found by its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct ReplayTarget {
  const char* name;
  int (*run)(const uint8_t* data, size_t size);
};

std::span<const ReplayTarget> replay_targets();
