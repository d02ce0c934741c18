#pragma once
// The openssl command line as an independent maker and checker of keys,
// certificates and signatures, run in a scratch directory of its own.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/process.hpp"
#include "testing/scratch.hpp"
#include "tovrek-base/bytes.hpp"

namespace tovrek::testing {

class OpensslCli {
 public:
  OpensslCli();
  // The openssl program, when this machine has one.
  static std::optional<std::string> program();
  static bool available() { return program().has_value(); }

  // Runs "openssl ARGS" in the scratch directory (ARGS as split_arguments
  // takes them); true on exit status 0. What it printed stays in output()
  // and errors() until the next run.
  bool run(std::string_view args);
  bool run(std::vector<std::string> args);
  const std::string& output() const { return out_; }
  const std::string& errors() const { return err_; }

  // A self-signed certificate in DER made by "openssl req" into NAME.der,
  // its key in NAME.key; key options as
  // "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1". Empty on failure.
  Bytes make_certificate(const std::string& name, std::string_view key_options, std::string_view subject = "/CN=test",
                         int days = 2);

  std::string path(const std::string& name) const { return scratch_.path(name); }
  const ScratchDir& scratch() const { return scratch_; }
  Bytes read(const std::string& name) const { return scratch_.read(name); }
  std::string read_text(const std::string& name) const { return scratch_.read_text(name); }
  void write(const std::string& name, ByteSpan data) const { scratch_.write(name, data); }
  void write(const std::string& name, const std::string& text) const { scratch_.write(name, text); }

 private:
  ScratchDir scratch_{"tovrek-openssl"};
  std::string out_;
  std::string err_;
};

}  // namespace tovrek::testing

// Skips the test where this machine has no openssl command.
#define TOVREK_REQUIRE_OPENSSL() \
  if (!::tovrek::testing::OpensslCli::available()) GTEST_SKIP() << "the openssl command is not installed"
