#pragma once
// Test helper: SIPp running one scenario file on 127.0.0.1 (one call, a
// 20 s time-out), killed if still running when the helper goes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace tovrek::core::testing {

class SippProcess {
 public:
  // `extra` follows the common arguments (a remote address for a UAC, say).
  SippProcess(const std::string& sipp, const std::string& scenario, uint16_t port,
              const std::vector<std::string>& extra = {}) {
    char dir[] = "/tmp/tovrek-sipp-XXXXXX";
    if (!mkdtemp(dir)) return;
    dir_ = dir;
    std::string file = dir_ + "/scenario.xml";
    std::ofstream(file) << scenario;
    std::vector<std::string> args = {sipp, "-sf", file, "-i", "127.0.0.1", "-p", std::to_string(port), "-m", "1",
                                     "-timeout", "20s", "-timeout_error", "-nostdin", "-trace_err"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~SippProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }
  SippProcess(const SippProcess&) = delete;
  SippProcess& operator=(const SippProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit status once SIPp ended by itself within `ms`; -1 otherwise.
  int wait(int ms) {
    for (int i = 0; i < ms / 10; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10'000);
    }
    return -1;
  }
  // Whether SIPp has ended, without waiting; its exit status (-1 when it
  // did not exit normally) goes to `status`.
  bool ended(int& status) {
    int raw = 0;
    if (exited_ || pid_ <= 0 || waitpid(pid_, &raw, WNOHANG) != pid_) return exited_;
    exited_ = true;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return true;
  }
  // What SIPp wrote to its error trace, for a failure message.
  std::string errors() const {
    std::string out;
    std::system(("cat " + dir_ + "/*_errors.log > " + dir_ + "/all.txt 2>/dev/null").c_str());
    std::ifstream in(dir_ + "/all.txt");
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return out;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string dir_;
};

}  // namespace tovrek::core::testing
