/*
 * Drives a baresip process through its console. The constructor writes the account and contact
 * files, picks a port and launches; wait_ready() may launch again on another port, so it belongs
 * before any use of port(). Commands are written to standard input, and answers are found by
 * searching the collected output from seen_ onwards. That offset is shared by wait_ready(),
 * wait_registered(), wait_for() and saw(), so a line taken by one is gone for the others.
 */
#include "testing/peers/baresip.hpp"

#include <utility>

#include "testing/peers/program.hpp"
#include "testing/sockets.hpp"

namespace tovrek::testing {
namespace {

// Its sine source gives only 48 kHz stereo; the call's codec gets a
// resampled copy. The status line is off: it would rewrite itself on the
// output all through a call.
std::string baresip_config_text(uint16_t port, const BaresipConfig& c) {
  // These lines go in after the basic modules and before the account, contact and menu ones.
  // config_lines is appended unchanged, so it must end with a newline or the next module line runs
  // into it.
  std::string extra;
  for (const std::string& m : c.modules) extra += "module " + m + ".so\n";
  if (c.dump_dir) extra += "snd_path " + *c.dump_dir + "\nmodule sndfile.so\n";
  extra += c.config_lines;
  return "poll_method epoll\n"
         "sip_listen 127.0.0.1:" + std::to_string(port) + "\n"
         "net_interface " + c.media_ip + "\n"
         "call_local_timeout 120\n"
         "audio_source ausine," + std::to_string(c.tone_hz) + "\n"
         "ausrc_srate 48000\n"
         "ausrc_channels 2\n"
         "audio_player none\n"
         "audio_alert none\n"
         "statmode_default off\n"
         "module_path /usr/lib/baresip/modules\n"
         "module stdio.so\n"
         "module g711.so\n"
         "module ausine.so\n" + extra +
         "module_tmp account.so\n"
         "module_app contact.so\n"
         "module_app menu.so\n";
}

std::string baresip_account_line(const BaresipConfig& c) {
  std::string line = "<" + c.aor + ">;answermode=" + c.answer_mode;
  if (c.registrar_port) {
    line += ";regint=600;outbound=\"sip:127.0.0.1:" + std::to_string(*c.registrar_port) + ";lr\"";
    if (c.password) line += ";auth_pass=" + *c.password;
  } else {
    line += ";regint=0";
  }
  return line + c.account_params + "\n";
}

}  // namespace

std::optional<std::string> Baresip::program() { return peer_program("baresip"); }

Baresip::Baresip(BaresipConfig config) : config_(std::move(config)) {
  // Without the program port_ stays 0 and no file is written.
  if (!program()) return;
  dir_.write("accounts", baresip_account_line(config_));
  std::string contacts;
  for (const std::string& c : config_.contacts) contacts += "<" + c + ">\n";
  dir_.write("contacts", contacts);
  if (!config_.contacts.empty()) dir_.write("current_contact", config_.contacts.front());
  port_ = free_port(true);
  launch();
}

// Only the config file depends on the port, so a relaunch rewrites that one and keeps the accounts
// and contacts the constructor wrote.
void Baresip::launch() {
  dir_.write("config", baresip_config_text(port_, config_));
  // The new process starts with output of its own; an offset from the previous one could skip its
  // first lines.
  seen_ = 0;
  process_.reset();
  // Dereferencing program() relies on the callers: the constructor returns early without it, and
  // wait_ready() gets here only after a process has started.
  process_.emplace(std::vector<std::string>{*program(), "-f", dir_.dir().string()},
                   ProcessOptions{.dir = dir_.dir().string(), .stdin_pipe = true, .merge_stderr = true});
}

Baresip::~Baresip() {
  if (!started()) return;
  // Quitting lets it unregister; one still waiting on a transaction is
  // stopped.
  command("/quit");
  if (!process_->wait(Deadline::in(std::chrono::seconds(1)))) process_->stop(Deadline::in(std::chrono::seconds(1)));
}

bool Baresip::wait_ready(std::chrono::milliseconds limit) {
  if (!started()) return false;
  // The constructor has already launched once, so the first attempt only waits and later ones
  // launch again on the current port_. The deadline is made anew in each attempt, so the whole
  // call can take longer than the limit.
  bool first = true;
  return start_until_ready(
      "baresip", port_, [] { return free_port(true); },
      [&](uint16_t) {
        if (!first) launch();
        first = false;
        return await_ready(*process_, [&] { return take_line("baresip is ready.").has_value(); },
                           Deadline::in(limit), std::chrono::milliseconds(100));
      },
      true);
}

bool Baresip::wait_registered(std::chrono::milliseconds limit) {
  return started() && wait_for("registered successfully", limit).has_value();
}

void Baresip::dial(std::string_view uri) { command("/dial " + std::string(uri)); }
void Baresip::answer() { command("/accept"); }
void Baresip::hangup() { command("/hangup"); }
void Baresip::message(std::string_view text) { command("/message " + std::string(text)); }

void Baresip::command(std::string_view line) {
  // A command for a peer that is absent or has ended is dropped without any sign to the caller.
  if (!started() || process_->ended()) return;
  process_->say(std::string(line) + "\n");
}

// Finds the marker at or after seen_ and returns the rest of its line: for "Call established: "
// and the line "Call established: sip:a@b" it gives "sip:a@b". Lines before the match are passed
// over for good, so markers must be asked for in the order they are printed.
std::optional<std::string> Baresip::take_line(std::string_view marker) {
  const std::string& out = process_->out();
  size_t at = out.find(marker, seen_);
  if (at == std::string::npos) return std::nullopt;
  size_t end = out.find('\n', at);
  // The line is still incomplete. seen_ stays put, so a later call finds the same marker again
  // once the newline is there.
  if (end == std::string::npos) return std::nullopt;
  std::string rest = out.substr(at + marker.size(), end - at - marker.size());
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ')) rest.pop_back();
  seen_ = end + 1;
  return rest;
}

std::optional<std::string> Baresip::wait_for(std::string_view marker, std::chrono::milliseconds limit) {
  if (!started()) return std::nullopt;
  std::optional<std::string> found;
  // The output is searched before ended() is asked, so a line already collected from a process
  // that has ended is still found.
  process_->wait_until([&] { return (found = take_line(marker)).has_value() || process_->ended(); },
                       Deadline::in(limit), std::chrono::milliseconds(100));
  return found;
}

bool Baresip::saw(std::string_view marker) {
  if (!started()) return false;
  // Takes in what has already arrived, with a wait of zero, before searching.
  process_->pump(std::chrono::milliseconds(0));
  return take_line(marker).has_value();
}

std::string Baresip::output() {
  if (!process_) return {};
  process_->pump(std::chrono::milliseconds(0));
  return process_->out();
}

}  // namespace tovrek::testing
