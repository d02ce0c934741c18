/*
 * Starts real programs to check the two ways of running a child: run, which gathers output, errors
 * and exit status in one call, and ChildProcess, which a test talks to line by line under
 * deadlines. A status of -1 covers both a program that could not start and one that was killed, so
 * the tests look at started(), timed_out or ended() beside it.
 */
#include "testing/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

namespace tovrek::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Run, CapturesOutputAndErrorApartAndTheExitStatus) {
  RunResult ok = run({"ls", "-d", "/", "/no/such/path"});
  EXPECT_FALSE(ok.timed_out);
  EXPECT_EQ(ok.status, 2);
  EXPECT_EQ(ok.out, "/\n");
  EXPECT_NE(ok.err.find("/no/such/path"), std::string::npos);
  EXPECT_EQ(run({"true"}).status, 0);
  EXPECT_EQ(run({"false"}).status, 1);
}

// Arguments reach the program as they are: no shell reads them.
TEST(Run, ArgumentsAreNeverInterpreted) {
  const std::string odd = "a; echo b $(id) `id` 'c' \"d\" > /dev/null | *";
  RunResult r = run({"echo", odd});
  EXPECT_EQ(r.out, odd + "\n");
}

TEST(Run, AMissingProgramDoesNotStart) {
  ChildProcess p({"/no/such/program"});
  EXPECT_FALSE(p.started());
  EXPECT_EQ(run({"no-such-program-anywhere"}).status, -1);
  EXPECT_FALSE(find_program("no-such-program-anywhere"));
  EXPECT_TRUE(find_program("sh"));
}

TEST(Run, AProgramPastItsLimitIsKilled) {
  RunResult r = run({"sleep", "30"}, milliseconds(100));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, -1);
}

TEST(ChildProcess, LinesAreWaitedForUpToTheDeadline) {
  ChildProcess cat({"cat"}, {.dir = {}, .stdin_pipe = true});
  ASSERT_TRUE(cat.started());
  cat.say("first line\nready 42  \r\n");
  // The match gives what follows the prefix without the trailing blanks and carriage return. It
  // consumes nothing: next_line still begins at the first line and keeps those characters.
  EXPECT_EQ(cat.wait_for_line("ready ", Deadline::in(seconds(10))), "42");
  EXPECT_EQ(cat.next_line(Deadline::in(seconds(10))), "first line");
  EXPECT_EQ(cat.next_line(Deadline::in(seconds(10))), "ready 42  \r");
  // Nothing more comes: the wait ends at its deadline.
  EXPECT_FALSE(cat.wait_for_line("never", Deadline::in(milliseconds(50))));
  EXPECT_FALSE(cat.next_line(Deadline::in(milliseconds(50))));
  cat.close_stdin();
  EXPECT_EQ(cat.wait(Deadline::in(seconds(10))), 0);
}

TEST(ChildProcess, IsKilledWhenItGoesOutOfScope) {
  pid_t pid;
  {
    ChildProcess p({"sleep", "30"});
    ASSERT_TRUE(p.started());
    pid = p.pid();
    EXPECT_FALSE(p.ended());
    EXPECT_FALSE(p.wait(Deadline::in(milliseconds(20))));
  }
  // Killed and reaped: no such process is left.
  EXPECT_EQ(::kill(pid, 0), -1);
  // Signal 0 delivers nothing and only looks the process up. An unreaped child would still be
  // found, so ESRCH needs the reaping as well as the kill.
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildProcess, StopEndsAProgramThatIgnoresTerm) {
  ChildProcess p({"sh", "-c", "trap '' TERM; echo ignoring; while read x; do :; done"}, {.dir = {}, .stdin_pipe = true});
  ASSERT_TRUE(p.started());
  // The shell prints this after setting its trap. Without the wait, TERM could arrive first and
  // end it by default.
  ASSERT_TRUE(p.wait_for_line("ignoring", Deadline::in(seconds(10))));
  p.stop(Deadline::in(milliseconds(100)));
  int status = 0;
  EXPECT_TRUE(p.ended(&status));
  EXPECT_EQ(status, -1);
}

}  // namespace
}  // namespace tovrek::testing
