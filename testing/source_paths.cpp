/*
 * Resolves both folders from compile-time macros; the data folder's environment variable is read
 * on each call, and an empty value counts as unset.
 */
#include "testing/source_paths.hpp"

#include <cstdlib>

namespace tovrek::testing {

const std::string& source_dir() {
  static const std::string dir = TOVREK_SOURCE_DIR;
  return dir;
}

std::string data_dir() {
  const char* env = std::getenv("TOVREK_DATA_DIR");
  return env && *env ? std::string(env) : std::string(TOVREK_DATA_DIR);
}

}  // namespace tovrek::testing
