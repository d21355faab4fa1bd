#pragma once

// Watching the configuration file for changes.

#include <expected>
#include <functional>
#include <string>

#include "common/error/error.h"
#include "common/settings/value.h"

namespace quillet::settings {

// Optional observers of a watch, called on the watch's thread; they let a caller follow it.
struct WatchHooks {
  // After each re-read, with the parsed settings or the error that was reported.
  std::function<void(const std::expected<Value, Error>&)> reread;
  // When the watch ends (deletion of the file or a failure of the notifications).
  std::function<void()> ended;
};

// Starts watching the directory that holds `file` on a background thread and returns once the
// watch is set up. The file is read and parsed again whenever it is written, created or moved
// in under its name, or when its path with symbolic links resolved changes; a failure of that
// is written to stderr as "error reading config file: ..." and the watch goes on. The watch
// ends when the file is deleted, or with "watcher error: ..." on stderr when the notifications
// fail; otherwise it lasts for the life of the process. Re-read settings are not applied
// anywhere: they reach only `hooks`.
//
// Fails only when the notification facility cannot be set up; a directory that cannot be
// watched is not an error (no notifications arrive).
std::expected<void, Error> WatchFile(const std::string& file, WatchHooks hooks = {});

}  // namespace quillet::settings
