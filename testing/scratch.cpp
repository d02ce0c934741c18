/*
 * Creates a uniquely named directory, reads and writes whole files in it by name, and deletes the
 * tree on destruction. Only a failed creation throws.
 */
#include "testing/scratch.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tovrek::testing {

ScratchDir::ScratchDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp() replaces the X's in place, so pattern must be writable and afterwards holds the real
  // path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch directory");
  dir_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

Bytes ScratchDir::read(const std::string& name) const {
  // A file that cannot be opened reads as empty.
  std::ifstream in(dir_ / name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string ScratchDir::read_text(const std::string& name) const {
  const Bytes b = read(name);
  return std::string(b.begin(), b.end());
}

void ScratchDir::write(const std::string& name, ByteSpan bytes) const {
  std::ofstream out(dir_ / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void ScratchDir::write(const std::string& name, const std::string& text) const { write(name, as_bytes(text)); }

}  // namespace tovrek::testing
