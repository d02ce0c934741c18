#include "testing/peers/sipp.hpp"

#include <cstdint>
#include <regex>
#include <string>

#include "testing/peers/program.hpp"
#include "testing/sockets.hpp"

namespace tovrek::testing {
namespace {

// Where "-mp"'s value sits in `extra`, if it is there.
std::optional<size_t> media_port_at(const std::vector<std::string>& extra) {
  for (size_t i = 0; i + 1 < extra.size(); ++i)
    if (extra[i] == "-mp") return i + 1;
  return std::nullopt;
}

// The RTP echo binds its video socket two above the audio one; none when
// that is past the last port.
std::optional<uint16_t> video_port_of(uint16_t audio) {
  if (audio > UINT16_MAX - 2) return std::nullopt;
  return static_cast<uint16_t>(audio + 2);
}

// A port free with its video port, for the echo to bind.
uint16_t free_media_port() {
  for (int n = 0; n < 64; ++n) {
    const uint16_t port = free_udp_port();
    if (std::optional<uint16_t> video = video_port_of(port); video && !port_taken(*video)) return port;
  }
  return free_udp_port();
}

}  // namespace

std::optional<std::string> Sipp::program() { return peer_program("sipp"); }

Sipp::Sipp(const std::string& scenario, uint16_t port, const std::vector<std::string>& extra)
    : port_(port), extra_(extra) {
  if (!program()) return;
  dir_.write("scenario.xml", scenario);
  ready_ = start_until_ready("sipp", port_, [&] { return pick_ports(); },
                             [&](uint16_t) { return launch(kPeerReadyLimit); });
}

uint16_t Sipp::media_port() const {
  std::optional<size_t> at = media_port_at(extra_);
  return at ? static_cast<uint16_t>(std::stoul(extra_[*at])) : 0;
}

bool Sipp::media_port_taken() const {
  const uint16_t audio = media_port();
  if (audio == 0) return false;
  const std::optional<uint16_t> video = video_port_of(audio);
  return port_taken(audio) || (video && port_taken(*video));
}

uint16_t Sipp::pick_ports() {
  if (std::optional<size_t> at = media_port_at(extra_)) extra_[*at] = std::to_string(free_media_port());
  return free_udp_port();
}

PeerReadiness Sipp::launch(std::chrono::milliseconds limit) {
  // The run's own bound only ends a scenario that never finishes: it lies far past the
  // tests' waits, since a sanitizer build on a loaded machine can take a healthy
  // scenario through 20 s.
  std::vector<std::string> args = {*program(), "-sf",      dir_.path("scenario.xml"), "-i",
                                   "127.0.0.1", "-p",      std::to_string(port_),     "-m",
                                   "1",         "-timeout", "120s",                    "-timeout_error",
                                   "-nostdin",  "-trace_err"};
  args.insert(args.end(), extra_.begin(), extra_.end());
  process_.reset();
  process_.emplace(std::move(args), ProcessOptions{.dir = dir_.dir().string(), .discard_output = true});
  // Over TCP a caller only connects out: nothing of its own shows it
  // ready. A TCP server listens on its port, anything over UDP binds it.
  bool tcp = false, caller = false;
  for (size_t i = 0; i < extra_.size(); ++i) {
    if (extra_[i] == "-t" && i + 1 < extra_.size()) tcp = extra_[i + 1].starts_with("t");
    if (std::regex_match(extra_[i], std::regex("[0-9.]+:[0-9]+"))) caller = true;
  }
  if (tcp && caller) return process_->started() ? PeerReadiness::Ready : PeerReadiness::Ended;
  const pid_t pid = process_->pid();
  const Protocol protocol = tcp ? Protocol::Tcp : Protocol::Udp;
  // The RTP echo's sockets count too: SIPp can bind its SIP port and then
  // fail on one of them.
  const uint16_t media = media_port();
  const std::optional<uint16_t> video = video_port_of(media);
  const auto bound = [&] {
    return port_bound(pid, protocol, port_) &&
           (media == 0 || (video && port_bound(pid, Protocol::Udp, media) && port_bound(pid, Protocol::Udp, *video)));
  };
  const PeerReadiness r = await_ready(*process_, bound, Deadline::in(limit));
  if (r != PeerReadiness::Ended) return r;
  // A caller can run through its scenario before its bound port is seen:
  // SIPp ends with 0 or 1 once it ran it. Another end is a start that
  // failed, run again only when one of its ports was taken (so that a
  // scenario that broke off is not run twice).
  int status = -1;
  process_->ended(&status);
  if (status == 0 || status == 1) return PeerReadiness::RanToEnd;
  return port_taken(port_, false) || media_port_taken() ? PeerReadiness::Ended : PeerReadiness::RanToEnd;
}

bool Sipp::wait_ready() { return ready_ && !process_->ended(); }

int Sipp::wait(int ms) {
  if (!started()) return -1;
  return process_->wait(Deadline::in(std::chrono::milliseconds(ms))).value_or(-1);
}

bool Sipp::ended(int& status) { return started() && process_->ended(&status); }

std::string Sipp::output() const {
  if (!process_) return {};
  return dir_.read_text("scenario_" + std::to_string(process_->pid()) + "_errors.log");
}

}  // namespace tovrek::testing
