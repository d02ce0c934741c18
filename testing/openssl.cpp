/*
 * Runs the openssl command as a child process and keeps what it printed. The string form of run()
 * splits its arguments and hands them to the vector form, whose working directory is the scratch
 * directory, so bare file names in the arguments land where read() looks. make_certificate()
 * relies on this: openssl writes the DER to a file, which is then read back.
 */
#include "testing/openssl.hpp"

#include "testing/peers/program.hpp"
#include "testing/process.hpp"

namespace tovrek::testing {

OpensslCli::OpensslCli() = default;

std::optional<std::string> OpensslCli::program() { return peer_program("openssl"); }

bool OpensslCli::run(std::string_view args) { return run(split_arguments(args)); }

bool OpensslCli::run(std::vector<std::string> args) {
  // Cleared before the program is looked up, so a call that starts nothing does not leave an
  // earlier run's output behind.
  out_.clear();
  err_.clear();
  auto openssl = program();
  if (!openssl) return false;
  args.insert(args.begin(), *openssl);
  RunResult r = testing::run(std::move(args), std::chrono::seconds(120), {.dir = scratch_.dir().string()});
  out_ = std::move(r.out);
  err_ = std::move(r.err);
  return r.ok();
}

Bytes OpensslCli::make_certificate(const std::string& name, std::string_view key_options, std::string_view subject,
                                   int days) {
  std::vector<std::string> args = {"req", "-x509"};
  for (auto& a : split_arguments(key_options)) args.push_back(std::move(a));
  for (std::string a : {std::string("-nodes"), std::string("-subj"), std::string(subject), std::string("-days"),
                        std::to_string(days), std::string("-outform"), std::string("DER"), std::string("-out"),
                        name + ".der", std::string("-keyout"), name + ".key"})
    args.push_back(std::move(a));
  // The exit status is checked before the read, so a file left by an earlier call with the same
  // name is not returned for a failed run.
  if (!run(std::move(args))) return {};
  return read(name + ".der");
}

}  // namespace tovrek::testing
