#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quillet::testing {

// A child process with captured stdout and stderr. Output is collected by a reader thread so
// tests can wait for a line to appear instead of sleeping.
class Process {
 public:
  struct Options {
    std::vector<std::string> argv;
    // The whole environment of the child, besides the sanitizer settings (*SAN_OPTIONS) of this
    // process, which the child gets unless given others here.
    std::map<std::string, std::string> env;
    std::string cwd;
  };

  explicit Process(const Options& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until stdout (or stderr) contains `text`; false on timeout or when the process ended
  // without writing it.
  bool WaitStdout(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool WaitStderr(const std::string& text,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the exit and returns the exit status, or nullopt on timeout.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Kill();

  std::string Stdout();
  std::string Stderr();
  pid_t pid() const { return pid_; }

 private:
  bool WaitFor(const std::string& stream, const std::string& text,
               std::chrono::milliseconds timeout);
  void ReadLoop(int outFd, int errFd);
  void CheckLeaks();

  std::string argv0_;
  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool eof_ = false;
  std::optional<int> status_;
  std::thread reader_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// The environment of this test process, for a child to start from.
std::map<std::string, std::string> CurrentEnv();
// The small fixed environment the service is started with: a PATH and the UTC time zone.
std::map<std::string, std::string> ServiceEnv();

// The lines of `text`, without their line feeds; a last line without one is left out.
std::vector<std::string> Lines(const std::string& text);
// The part of a console log line after its time, level and call site: "LEVEL message...".
std::string LevelAndMessage(const std::string& line);

// A fresh empty directory under the test temp dir.
std::string MakeTempDir(const std::string& prefix);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace quillet::testing
