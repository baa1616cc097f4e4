// The self-removal driver (self_removal_driver.cc) as the tests run it: a
// child process that makes one pass of the check per line it reads.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/testing/test_util.h"

namespace quillmere::scheduler {

// The output's lines with their "[{time}] " prefix checked and removed.
inline std::string untimed(const std::string& output) {
  return test::regex_erase(output, R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\] )", true);
}

// The self-removal driver started from `executable`; one pass per call
// of pass(), at the time given.
class DriverProcess {
 public:
  explicit DriverProcess(const std::string& executable) {
    int input[2];
    int output[2];
    if (::pipe(input) != 0 || ::pipe(output) != 0) return;
    std::fflush(stdout);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(output[1], STDOUT_FILENO);
      for (int fd : {input[0], input[1], output[0], output[1]}) ::close(fd);
      ::execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(input[0]);
    ::close(output[1]);
    to_ = input[1];
    from_ = output[0];
  }
  ~DriverProcess() { finish(); }

  // One pass at `seconds` after the first; what it printed, up to its
  // "returned" line or the end of the process.
  std::string pass(int seconds) {
    std::string line = std::to_string(seconds) + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "";
    std::string printed;
    char c;
    while (::read(from_, &c, 1) == 1) {
      printed += c;
      if (c == '\n' && printed.ends_with("returned false\n")) break;
    }
    return untimed(printed);
  }

  // Ends the driver's input; its exit status.
  int finish() {
    if (pid_ <= 0) return -1;
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
};

// A pass of the driver: what happens to the program before it, its time,
// and what it prints.
struct DriverStep {
  std::function<void()> before;
  int seconds;
  std::string printed;
};

// Runs the driver of `executable` through `steps` and checks what each
// pass prints and that the driver ends well; `name` names the case.
inline void expect_driver_steps(const std::string& executable, const std::vector<DriverStep>& steps,
                                const std::string& name) {
  DriverProcess driver(executable);
  for (const DriverStep& step : steps) {
    if (step.before) step.before();
    EXPECT_EQ(driver.pass(step.seconds), step.printed) << name << ", at " << step.seconds;
  }
  EXPECT_EQ(driver.finish(), 0) << name;
}

}  // namespace quillmere::scheduler
