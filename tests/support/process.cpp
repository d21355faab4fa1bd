/*
 * Starts a child with fork and execve, its stdout and stderr sent into two pipes, and keeps a
 * reader thread that appends both streams to buffers under a mutex and wakes waiters through a
 * condition variable. Tests block in WaitStdout or WaitStderr until text shows up or both pipes
 * have closed, and WaitExit reaps the child by polling waitpid and then waits for the reader's end
 * of file so the captured output is complete. The destructor runs the leak check in
 * AddressSanitizer builds, kills and reaps the child, then joins the reader. Small helpers around
 * it pick ports, build environments, split log lines and make temp directories and files.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace quillet::testing {

// The program path is kept only for the leak failure message; it is "" when argv is empty.
Process::Process(const Options& options) : argv0_(options.argv.empty() ? "" : options.argv[0]) {
  int out[2], err[2];
  // Close-on-exec keeps all four pipe ends out of the executed program; only the copies dup2
  // places at fds 1 and 2 survive, since dup2 does not carry the flag over.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // The child's environment is built only from options.env; nothing of this process's environment
  // is passed on except the sanitizer variables added below.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : options.env) {
    envStrings.push_back(k + "=" + v);
  }
  // The sanitizer settings of the test run reach the child too: where a sanitizer build of the
  // service writes its reports must not depend on the environment a test gives it.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !options.env.contains(name)) {
      envStrings.push_back(std::string(name) + "=" + value);
    }
  }
  // These pointers point into options.argv and envStrings, which stay alive in this frame until
  // execve has copied them.
  std::vector<char*> argv, envp;
  for (const auto& a : options.argv) {
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  for (auto& e : envStrings) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    // A failed chdir exits with 127, like a failed execve, so WaitExit reports 127 for both.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed first, so the reader sees end of file once the child's
  // copies close. The reader thread owns both read ends and closes them itself.
  reader_ = std::thread([this, o = out[0], e = err[0]] { ReadLoop(o, e); });
}

// The leak check needs a live child, so it comes before Kill; the reader is joined last, after
// both pipes have reached their end.
Process::~Process() {
#if defined(__SANITIZE_ADDRESS__)
  CheckLeaks();
#endif
  Kill();
  WaitExit(std::chrono::seconds(10));
  if (reader_.joinable()) {
    reader_.join();
  }
}

void Process::ReadLoop(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  // Counts the pipes still open; poll skips entries whose fd is negative, so a closed pipe drops
  // out of the loop.
  int open = 2;
  char buf[8192];
  while (open > 0) {
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) {
      continue;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) {
        continue;
      }
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // Zero bytes (end of file, also after a hangup) or an error both close that pipe for good.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }
  // eof_ is set only after both pipes have closed, and waiters are woken once more so they can
  // stop waiting.
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

// The wait also ends at end of file, so the text is searched again afterwards. A child that
// printed "ready\n" and exited while "done" is awaited wakes the predicate through eof_, but the
// second search fails, so the result is false.
bool Process::WaitFor(const std::string& stream, const std::string& text,
                      std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    const std::string& s = stream == "out" ? out_ : err_;
    return s.find(text) != std::string::npos || eof_;
  }) && (stream == "out" ? out_ : err_).find(text) != std::string::npos;
}

bool Process::WaitStdout(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor("out", text, timeout);
}

bool Process::WaitStderr(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitFor("err", text, timeout);
}

std::optional<int> Process::WaitExit(std::chrono::milliseconds timeout) {
  // The status is cached once the child is reaped; a second waitpid on the same pid would fail.
  if (status_) {
    return status_;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal maps to 128 plus its number, so SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Output written before the exit is complete once both pipes reach their end.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return eof_; });
      return status_;
    }
    // A negative result means waitpid failed, for instance when there is no such child.
    if (r < 0 || std::chrono::steady_clock::now() > deadline) {
      return std::nullopt;
    }
    // waitpid has no timeout; poll at a short interval while the child runs.
    ::poll(nullptr, 0, 5);
  }
}

// Sanitizer builds of the service answer SIGUSR2 with a leak check ("leak check: ..." on
// stderr); a process that does not know the signal just ends.
void Process::CheckLeaks() {
  // Nothing to signal when the child is already reaped or was never started.
  if (status_ || pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGUSR2);
  // Waits up to 60 seconds for any leak check report, then fails the test only when the report
  // says leaks were found.
  if (WaitStderr("leak check: ", std::chrono::seconds(60)) &&
      Stderr().find("leak check: leaks found") != std::string::npos) {
    ADD_FAILURE() << "LeakSanitizer found leaks in " << argv0_ << ":\n" << Stderr();
  }
}

void Process::Kill() {
  // Signals only an unreaped child; once status_ is set, the pid may belong to another process.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
  }
}

// Returns a copy, so the caller can use it without holding the lock.
std::string Process::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

std::map<std::string, std::string> ServiceEnv() {
  return {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // "a\nb\nc" gives {"a", "b"}, because the text after the last line feed is dropped.
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// Lines are split at tabs into time, level, call site and message. "T\tINFO\tmain.go:1\tStarting"
// gives "INFO Starting"; any tabs inside the message are kept as they are.
std::string LevelAndMessage(const std::string& line) {
  const auto t1 = line.find('\t');
  const auto t2 = line.find('\t', t1 + 1);
  const auto t3 = line.find('\t', t2 + 1);
  return line.substr(t1 + 1, t2 - t1 - 1) + " " + line.substr(t3 + 1);
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Binding to port 0 lets the kernel choose a port; getsockname reads it back before the socket
  // is closed.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::map<std::string, std::string> CurrentEnv() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    // The split is at the first '=', so a value that contains '=' stays whole; entries without '='
    // are skipped.
    if (eq != std::string::npos) {
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  return env;
}

std::string MakeTempDir(const std::string& prefix) {
  // mkdtemp replaces the trailing XXXXXX in place, under $TMPDIR when it is set, otherwise under
  // /tmp.
  std::string tmpl = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "/tmp") + "/" +
                     prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  return tmpl;
}

void WriteFile(const std::string& path, const std::string& content) {
  // Creates or truncates the file; a write failure is not reported.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace quillet::testing
