#pragma once
// A temporary directory of the test's own, removed with everything in it when
// the test is done: the files a peer reads and writes.
#include <filesystem>
#include <string>

#include "tovrek-base/bytes.hpp"

namespace tovrek::testing {

class ScratchDir {
 public:
  // Under the system's temporary directory, named after `prefix`.
  explicit ScratchDir(const std::string& prefix = "tovrek");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  Bytes read(const std::string& name) const;
  std::string read_text(const std::string& name) const;
  void write(const std::string& name, ByteSpan bytes) const;
  void write(const std::string& name, const std::string& text) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace tovrek::testing
