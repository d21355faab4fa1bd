#pragma once

// Helpers shared by the settings tests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "common/settings/env.h"

namespace quillet::settings::testing {

// An environment holding exactly `vars`.
inline Env MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) {
      return std::nullopt;
    }
    return it->second;
  };
}

// A fresh directory that is removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = ::testing::TempDir() + "quillet_settings_XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
    // Resolved, so that paths compare equal to what the code under test reports.
    path_ = std::filesystem::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Path() const { return path_.string(); }
  std::string Path(const std::string& rel) const { return (path_ / rel).string(); }

  // Writes `text` to `rel`, creating parent directories.
  void Write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::trunc) << text;
  }

 private:
  std::filesystem::path path_;
};

// Sends one of the process's streams (STDOUT_FILENO, STDERR_FILENO) to the file `path` until
// Text() is called or the object dies.
class Capture {
 public:
  Capture(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    const int out = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    saved_ = ::dup(fd_);
    ::dup2(out, fd_);
    ::close(out);
  }
  ~Capture() { Restore(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // Ends the capture and returns what was written.
  std::string Text() {
    Restore();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
  }

  int fd_;
  std::string path_;
  int saved_ = -1;
};

}  // namespace quillet::settings::testing
