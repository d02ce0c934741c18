#pragma once
// Runs the openssl command in a scratch directory of its own, for tests that
// check certificates against it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tovrek-base/bytes.hpp"

namespace tovrek::dtls::testing {

class OpensslCli {
 public:
  OpensslCli() {
#ifdef TOVREK_OPENSSL_PROGRAM
    program_ = TOVREK_OPENSSL_PROGRAM;
#endif
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::temp_directory_path() /
           ("tovrek-dtls-" + std::to_string(::getpid()) + "-" + (info ? info->name() : "x"));
    std::filesystem::create_directories(dir_);
  }
  ~OpensslCli() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool available() const { return !program_.empty(); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs "openssl ARGS" in the scratch directory; returns stdout, sets ok.
  std::string run(const std::string& args, bool* ok = nullptr) const {
    std::string cmd = "cd '" + dir_.string() + "' && '" + program_ + "' " + args + " 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    if (!p) {
      if (ok) *ok = false;
      return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = ::pclose(p);
    if (ok) *ok = rc == 0;
    return out;
  }

  Bytes read(const std::string& name) const {
    std::ifstream f(path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  void write(const std::string& name, ByteSpan data) const {
    std::ofstream f(path(name), std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }

  // A self-signed certificate in DER made by "openssl req"; key options as
  // "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1".
  Bytes make_certificate(const std::string& name, const std::string& key_options) const {
    bool ok = false;
    run("req -x509 " + key_options + " -nodes -subj /CN=test -days 2 -outform DER -out " + name +
            ".der -keyout " + name + ".key",
        &ok);
    EXPECT_TRUE(ok) << "openssl req failed for " << name;
    return read(name + ".der");
  }

 private:
  std::string program_;
  std::filesystem::path dir_;
};

#define TOVREK_REQUIRE_OPENSSL(cli) \
  if (!(cli).available()) GTEST_SKIP() << "the openssl command is not installed"

}  // namespace tovrek::dtls::testing
