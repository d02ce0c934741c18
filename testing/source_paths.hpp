#pragma once
// Where the tests find the checkout's files and the reference data. Only the
// one file behind these names is compiled with the checkout's own paths, so
// every other test object is the same in any checkout and ccache serves it to
// a build in another folder.
#include <string>

namespace tovrek::testing {

// The top of the checkout the tests were built from.
const std::string& source_dir();
// The reference data (codec tables, the RFC 4475 messages): TOVREK_DATA_DIR
// from the environment when set, else the build's data directory.
std::string data_dir();

}  // namespace tovrek::testing
