#pragma once
// baresip as a test peer: headless on 127.0.0.1 at a free port, from a
// configuration directory generated in a scratch directory (config,
// accounts, contacts). Audio comes from its sine source and nothing is
// played, so no sound device is needed. Commands go to its console on
// standard input, and what it prints is read back. Without baresip
// nothing is started and started() is false.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/peers/peer_start.hpp"
#include "testing/process.hpp"
#include "testing/scratch.hpp"

namespace tovrek::testing {

struct BaresipConfig {
  // The account's address of record, "sip:bob@example.com".
  std::string aor{};
  // A registrar on 127.0.0.1 at this port, also the outbound proxy of every
  // request; none: nothing is registered and requests go straight to
  // their Request-URI.
  std::optional<uint16_t> registrar_port{};
  // Digest password for the registrar's challenges.
  std::optional<std::string> password{};
  // How an incoming call is answered: "auto", "early" or "manual".
  std::string answer_mode = "auto";
  // The contacts it knows; the first is the current one, the one
  // message() writes to.
  std::vector<std::string> contacts{};
  // The frequency of its sine source.
  uint32_t tone_hz = 440;
  // Modules loaded beside the basic ones ("g722", "srtp", "dtls_srtp").
  std::vector<std::string> modules{};
  // Parameters appended to the account line (";mediaenc=srtp").
  std::string account_params{};
  // A directory where its sndfile module dumps each call's audio as WAV.
  std::optional<std::string> dump_dir{};
  // Lines added to its config file as they stand ("rtcp_mux yes\n").
  std::string config_lines{};
  // The local address its media takes (SIP stays on 127.0.0.1): one that
  // is not loopback for ICE, whose agents use no loopback host address.
  std::string media_ip = "127.0.0.1";
};

class Baresip {
 public:
  static std::optional<std::string> program();
  static bool available() { return program().has_value(); }

  explicit Baresip(BaresipConfig config);
  Baresip(const Baresip&) = delete;
  Baresip& operator=(const Baresip&) = delete;
  ~Baresip();

  bool started() const { return process_ && process_->started(); }
  // The SIP port it listens on (UDP and TCP).
  uint16_t port() const { return port_; }
  // The URI its requests carry as Contact: user part, then this address.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Waits until it has loaded its modules and accounts; false when it
  // ended first or the limit passed. One that could not bind its port, or
  // was not ready in time, is started again on another, so port() is known
  // once this returns.
  bool wait_ready(std::chrono::milliseconds limit = kPeerReadyLimit);
  // Waits until the registrar accepted the account.
  bool wait_registered(std::chrono::milliseconds limit = kPeerReadyLimit);

  // Console commands, as typed at its prompt.
  void dial(std::string_view uri);
  void answer();
  void hangup();
  // A MESSAGE of text/plain to the current contact.
  void message(std::string_view text);
  void command(std::string_view line);

  // The rest of the next line holding `marker` that was printed after the
  // last line found this way; nullopt at the limit. Lines it prints:
  // "Call established: <peer>", "Incoming call from: <peer>", "Call with
  // <peer> terminated" (the far end hung up), "registered successfully",
  // and for a MESSAGE it took (answered 200): <From URI>: "<text>".
  std::optional<std::string> wait_for(std::string_view marker,
                                      std::chrono::milliseconds limit = kPeerReadyLimit);
  // Whether such a line came in by now, without waiting (for a wait that
  // drives something else, such as an agent's host); taken like wait_for.
  bool saw(std::string_view marker);
  // Everything it printed so far, for a failure message.
  std::string output();

 private:
  std::optional<std::string> take_line(std::string_view marker);
  // Writes its config for port_ and starts it.
  void launch();

  BaresipConfig config_;
  uint16_t port_ = 0;
  ScratchDir dir_{"tovrek-baresip"};
  std::optional<ChildProcess> process_;
  size_t seen_ = 0;  // output before this was matched by wait_for or saw
};

}  // namespace tovrek::testing
