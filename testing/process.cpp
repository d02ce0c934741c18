/*
 * Starts programs with posix_spawnp and follows them through non-blocking pipes and a pidfd. The
 * centre is pump(), which polls, moves output into out_ and err_ and notes the end; the waiting
 * calls loop over it until their condition or deadline is met. The exit status is collected once,
 * and ended_ then keeps the pid from being signalled or waited for again. For simple cases run()
 * takes one child from start to result.
 */
#include "testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

extern char** environ;

namespace tovrek::testing {
namespace {

// Resetting to -1 makes a second close harmless and takes the descriptor out of later polls.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Appends what the pipe holds now; false once it is at its end.
bool drain(int& fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      continue;
    }
    // EAGAIN means the pipe is empty but still open. End of file or another error closes it, since
    // a finished pipe would make poll() return at once from then on.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    close_fd(fd);
    return false;
  }
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, ProcessOptions options) {
  if (argv.empty()) return;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  const bool capture = !options.discard_output;
  // Close-on-exec keeps these descriptors out of other programs the test starts, where a stray
  // write end would hold off end of file. The dup2 copies at 0, 1 and 2 do not carry the flag.
  if ((options.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) || (capture && ::pipe2(out, O_CLOEXEC) != 0) ||
      (capture && !options.merge_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.stdin_pipe)
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, options.merge_stderr ? out[1] : err[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.dir.c_str());
  // Its own process group, so that a stop reaches what it starts too.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  if (::posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop the child's ends: while it held out[1] or err[1] itself, reading would
  // never reach end of file.
  for (int fd : {in[0], out[1], err[1]})
    if (fd >= 0) ::close(fd);
  if (pid_ <= 0) {
    for (int fd : {in[1], out[0], err[0]})
      if (fd >= 0) ::close(fd);
    return;
  }
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  // drain() reads until nothing is left, so on a blocking pipe it would hang once the pipe was
  // empty.
  for (int fd : {stdout_, stderr_})
    if (fd >= 0) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  // Readable once the process ends: its end wakes a wait like output does.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

// The source loses its pid and descriptors, which leaves its destructor nothing to kill or close.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(o.pid_), pidfd_(o.pidfd_), stdin_(o.stdin_), stdout_(o.stdout_), stderr_(o.stderr_), ended_(o.ended_),
      status_(o.status_), out_(std::move(o.out_)), err_(std::move(o.err_)), taken_(o.taken_) {
  o.pid_ = -1;
  o.pidfd_ = o.stdin_ = o.stdout_ = o.stderr_ = -1;
}

ChildProcess::~ChildProcess() {
  // After the end has been reaped the pid may belong to another process, so no signal is sent
  // then. A negative pid addresses the whole process group.
  if (pid_ > 0 && !ended_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  close_fd(stdin_);
  close_fd(stdout_);
  close_fd(stderr_);
  close_fd(pidfd_);
}

void ChildProcess::say(std::string_view text) {
  if (stdin_ >= 0) (void)!::write(stdin_, text.data(), text.size());
}

void ChildProcess::close_stdin() { close_fd(stdin_); }

void ChildProcess::reap(int raw) {
  ended_ = true;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

bool ChildProcess::ended(int* status) {
  if (!ended_ && pid_ > 0) {
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) reap(raw);
  }
  if (ended_ && status) *status = status_;
  return ended_;
}

bool ChildProcess::pump(std::chrono::milliseconds wait) {
  if (pid_ <= 0) return false;
  std::vector<pollfd> fds;
  for (int fd : {stdout_, stderr_})
    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  // The pidfd of an ended process stays readable, so polling it further would return at once each
  // time.
  if (pidfd_ >= 0 && !ended_) fds.push_back({pidfd_, POLLIN, 0});
  const size_t before = out_.size() + err_.size();
  const bool was_ended = ended_;
  ::poll(fds.empty() ? nullptr : fds.data(), fds.size(), static_cast<int>(wait.count()));
  if (stdout_ >= 0) drain(stdout_, out_);
  if (stderr_ >= 0) drain(stderr_, err_);
  // Runs after the reads and reaps without blocking, so ended_ can change within this call.
  ended();
  return out_.size() + err_.size() != before || ended_ != was_ended;
}

std::optional<int> ChildProcess::wait(Deadline deadline) {
  if (pid_ <= 0) return std::nullopt;
  for (;;) {
    int status = -1;
    if (ended(&status)) {
      // Takes in what the pipes still hold, but does not wait for end of file, which a surviving
      // grandchild could hold off.
      pump(std::chrono::milliseconds(0));
      return status;
    }
    if (deadline.passed()) return std::nullopt;
    // Without a pidfd the end shows in no descriptor: look again soon.
    pump(std::chrono::milliseconds(deadline.poll_ms(std::chrono::milliseconds(pidfd_ >= 0 ? 1000 : 5))));
  }
}

bool ChildProcess::wait_until(const std::function<bool()>& done, Deadline deadline, std::chrono::milliseconds step) {
  // Past the deadline what has come in is still read once.
  for (bool last = false;;) {
    if (done()) return true;
    if (last) return false;
    last = deadline.passed();
    pump(std::chrono::milliseconds(deadline.poll_ms(step)));
  }
}

std::optional<std::string> ChildProcess::wait_for_line(std::string_view marker, Deadline deadline) {
  std::optional<std::string> found;
  auto line = [&] {
    auto at = out_.find(marker);
    if (at == std::string::npos) return false;
    auto end = out_.find('\n', at);
    if (end == std::string::npos) return false;
    // With marker "port=" and output "x port=80\n", at is 2 and end is 9, so two characters from
    // position 7 are taken: "80".
    std::string v = out_.substr(at + marker.size(), end - at - marker.size());
    while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
    found = std::move(v);
    return true;
  };
  wait_until(line, deadline, std::chrono::milliseconds(1000));
  return found;
}

// Lines stay in out_ and only taken_ advances. With "a\nb" the first call returns "a" and sets
// taken_ to 2; "b" is held back until its newline arrives.
std::optional<std::string> ChildProcess::next_line(Deadline deadline) {
  for (bool last = false;;) {
    auto nl = out_.find('\n', taken_);
    if (nl != std::string::npos) {
      std::string l = out_.substr(taken_, nl - taken_);
      taken_ = nl + 1;
      return l;
    }
    if (last || stdout_ < 0) return std::nullopt;
    last = deadline.passed();
    pump(std::chrono::milliseconds(deadline.poll_ms(std::chrono::milliseconds(1000))));
  }
}

void ChildProcess::stop(Deadline deadline) {
  if (pid_ <= 0 || ended()) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM went to the process alone, while SIGKILL goes to its group too. Waiting here also
  // keeps reading, so a child that prints while shutting down is not stalled by a full pipe.
  if (!wait(deadline)) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    reap(raw);
  }
}

RunResult run(std::vector<std::string> argv, std::chrono::milliseconds limit, ProcessOptions options) {
  RunResult r;
  ChildProcess p(std::move(argv), options);
  if (!p.started()) return r;
  auto status = p.wait(Deadline::in(limit));
  // No status means the limit passed. The process is killed when p goes out of scope, and the
  // output read so far is still returned.
  r.timed_out = !status;
  r.status = status.value_or(-1);
  r.out = p.out();
  r.err = p.err();
  return r;
}

std::vector<std::string> split_arguments(std::string_view line) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false, quoted = false;
  for (char c : line) {
    if (quoted) {
      if (c == '\'')
        quoted = false;
      else
        word.push_back(c);
    } else if (c == '\'') {
      // Setting in_word here makes '' an empty argument. Quotes may also open inside a word: a'b
      // c'd becomes the single argument "ab cd".
      quoted = in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) out.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) out.push_back(std::move(word));
  return out;
}

std::optional<std::string> find_program(std::string_view name) {
  // A name with a slash is tested as it stands, without a PATH search.
  if (name.find('/') != std::string_view::npos)
    return ::access(std::string(name).c_str(), X_OK) == 0 ? std::optional<std::string>(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty entry, as in "/bin::/usr/bin", stands for the current directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace tovrek::testing
