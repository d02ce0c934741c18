#pragma once
// A child process started from an argument vector (no shell: nothing in an
// argument is ever interpreted), with its standard output and error captured,
// waits bounded by a deadline, and a kill on every path out of its scope.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/deadline.hpp"

namespace tovrek::testing {

struct ProcessOptions {
  std::string dir;            // working directory; the test's own when empty
  bool stdin_pipe = false;    // a pipe to its standard input (say()); /dev/null otherwise
  bool merge_stderr = false;  // its standard error into out() instead of err()
  // Its output to /dev/null: for a peer that prints a running screen no
  // one reads, which would fill a pipe and stall it.
  bool discard_output = false;
};

class ChildProcess {
 public:
  // argv[0] is a path, or a name looked up on PATH. started() tells
  // whether it could be run at all.
  explicit ChildProcess(std::vector<std::string> argv, ProcessOptions options = {});
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Writes to its standard input (with ProcessOptions::stdin_pipe).
  void say(std::string_view text);
  void close_stdin();

  // Reads what it wrote and notes its end, blocking at most `wait`; true
  // when anything came in or it ended.
  bool pump(std::chrono::milliseconds wait);
  // Whether it has ended, without waiting; its status goes to `status`
  // (the exit code, or -1 when a signal ended it).
  bool ended(int* status = nullptr);
  // Its status once it has ended; nullopt when it runs past the deadline.
  std::optional<int> wait(Deadline deadline);
  // Waits until `done` holds, looking again whenever the process writes
  // or ends and at least every `step`; false at the deadline.
  bool wait_until(const std::function<bool()>& done, Deadline deadline,
                  std::chrono::milliseconds step = std::chrono::milliseconds(5));
  // The rest of the first output line holding `marker` once that whole
  // line is in (trailing spaces and CR cut); nullopt at the deadline.
  std::optional<std::string> wait_for_line(std::string_view marker, Deadline deadline);
  // The next whole line of output not taken yet; nullopt at the deadline or
  // once the output has ended.
  std::optional<std::string> next_line(Deadline deadline);
  // SIGTERM, then SIGKILL if it is still running at the deadline.
  void stop(Deadline deadline);

 private:
  void reap(int raw);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  bool ended_ = false;
  int status_ = -1;
  std::string out_;
  std::string err_;
  size_t taken_ = 0;  // how much of out_ next_line() has handed out
};

struct RunResult {
  int status = -1;  // exit code; -1 when it did not start, was killed or overran
  bool timed_out = false;
  std::string out;
  std::string err;
  bool ok() const { return status == 0; }
};

// Runs a program to its end, killing it at `limit`.
RunResult run(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(60),
              ProcessOptions options = {});

// Splits "x509 -in a.pem -subj '/CN=a b'" into arguments: words apart at
// white space, single quotes keep a word together. Nothing else is read
// into it; no shell ever sees it.
std::vector<std::string> split_arguments(std::string_view line);

// The path of a program on PATH, if there is one.
std::optional<std::string> find_program(std::string_view name);

}  // namespace tovrek::testing
