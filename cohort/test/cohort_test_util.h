#pragma once
// Fixtures of the cohort tests: a phantom BIDS dataset written through the phantom command, the
// commands run in-process, and a child process that is ended with its whole process group on every
// exit path.

#include "cohort/cohort_commands.h"
#include "testing/cli_test_util.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace cohort_test {

struct RunResult {
  int status;
  std::string out, err;
};

inline RunResult run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int status = kub::cohort::run_cohort_command(args, out, err);
  return {status, out.str(), err.str()};
}

// sub-<label>[/ses-<session>]/dwi/<stem>_dwi.nii.gz with .bval / .bvec; flip "" or "x" / "y" / "z".
inline void add_phantom_run(const std::string& bids,
                            const std::string& label,
                            const std::string& session,
                            int seed,
                            const std::string& flip = "") {
  std::string dir = bids + "/sub-" + label + (session.empty() ? "" : "/ses-" + session) + "/dwi/";
  std::string stem = "sub-" + label + (session.empty() ? "" : "_ses-" + session);
  std::vector<std::string> args = {"phantom", dir + stem + "_dwi.nii.gz", "--seed", std::to_string(seed)};
  if (!flip.empty()) {
    args.push_back("--flip-axis");
    args.push_back(flip);
  }
  const RunResult r = run(args);
  ASSERT_EQ(r.status, 0) << r.err;
}

inline std::string read_text(const std::string& path) {
  const std::vector<uint8_t> b = cli_test::read_bytes(path);
  return std::string(b.begin(), b.end());
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    out.push_back(l);
  return out;
}

inline std::vector<std::string> cells_of(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string c; std::getline(in, c, '\t');)
    out.push_back(c);
  return out;
}

// A program run in its own process group, output to a log file. The destructor kills the group and
// reaps the child if it is still running, so a failed assertion never leaves it behind.
class ChildProcess {
public:
  ChildProcess(const std::vector<std::string>& argv, const std::string& log, const std::string& cwd = "") {
    // Everything the child needs is made before the fork: after it only system calls.
    std::vector<char*> a;
    for (const std::string& s : argv)
      a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
      }
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
        ::_exit(126);
      ::execvp(a[0], a.data());
      ::_exit(127);
    }
    if (pid_ > 0)
      ::setpgid(pid_, pid_); // both sides, whichever runs first
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Exit status, or -1 after the timeout (the group is killed then) or for a signal.
  int wait(std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        ::kill(-r, SIGKILL); // grandchildren left in the group
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > end) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

private:
  pid_t pid_ = -1;
};

// The first of the names found on PATH, or "".
inline std::string find_program(const std::vector<std::string>& names) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::vector<std::string> list;
  for (std::string d; std::getline(dirs, d, ':');)
    list.push_back(d);
  for (const std::string& n : names)
    for (const std::string& d : list)
      if (!d.empty() && ::access((d + "/" + n).c_str(), X_OK) == 0)
        return d + "/" + n;
  return "";
}

} // namespace cohort_test
