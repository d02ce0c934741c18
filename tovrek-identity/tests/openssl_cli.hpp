#pragma once
// Runs the openssl command line in a scratch directory of its own, so tests
// can have keys and certificates made by a program no one here wrote.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "tovrek-base/bytes.hpp"

namespace tovrek::identity::testing {

class OpensslCli {
 public:
  OpensslCli() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovrek-identity-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = pattern;
  }
  ~OpensslCli() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static bool available() {
#ifdef TOVREK_OPENSSL
    return true;
#else
    return false;
#endif
  }
  // Runs "openssl <args>" inside the scratch directory; true on exit status 0.
  bool run(const std::string& args) const {
#ifdef TOVREK_OPENSSL
    const std::string cmd = "cd '" + dir_.string() + "' && '" TOVREK_OPENSSL "' " + args + " >out.txt 2>err.txt";
    return std::system(cmd.c_str()) == 0;
#else
    (void)args;
    return false;
#endif
  }
  std::string output() const { return read_text("out.txt"); }
  std::string errors() const { return read_text("err.txt"); }
  Bytes read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::string read_text(const std::string& name) const {
    const Bytes b = read(name);
    return std::string(b.begin(), b.end());
  }
  void write(const std::string& name, ByteSpan bytes) const {
    std::ofstream out(dir_ / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  void write(const std::string& name, const std::string& text) const { write(name, as_bytes(text)); }

 private:
  std::filesystem::path dir_;
};

#define TOVREK_REQUIRE_OPENSSL()                                                   \
  if (!::tovrek::identity::testing::OpensslCli::available()) GTEST_SKIP() << "openssl is not installed"

}  // namespace tovrek::identity::testing
