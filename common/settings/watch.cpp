#include "common/settings/watch.h"

#include <sys/inotify.h>
#include <unistd.h>
#include <climits>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "common/settings/yaml.h"
#include "common/vlog/vlog.h"

namespace quillet::settings {
namespace {

constexpr std::uint32_t kMask =
    IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

// The path with symbolic links resolved, or empty text when it cannot be resolved.
std::string Resolve(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) {
    return {};
  }
  std::string out(r);
  std::free(r);
  return out;
}

struct Watch {
  Watch(int f, std::string path, WatchHooks h)
      : fd(f),
        file(std::move(path)),
        base(file.substr(file.rfind('/') + 1)),
        real(Resolve(file)),
        hooks(std::move(h)) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { ::close(fd); }

  int fd;
  std::string file;
  std::string base;  // the file's name inside the watched directory
  std::string real;  // the file's resolved path as last seen; taken before the caller goes on
  WatchHooks hooks;

  void Run() {
    // Room for many events at once; each is at most sizeof(inotify_event) + NAME_MAX + 1.
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    bool done = false;
    while (!done) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        vlog::Diagnostic("watcher error: " + (n < 0 ? ErrnoText(errno) : "no more notifications"));
        break;
      }
      for (const char* p = buf; p < buf + n && !done;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        done = Handle(*ev);
      }
    }
    if (hooks.ended) {
      hooks.ended();
    }
  }

  // Returns true when the watch ends.
  bool Handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      vlog::Diagnostic("watcher error: notification queue overflow");
      return true;
    }
    if (ev.mask & IN_IGNORED) {
      return true;  // the directory is gone from the watch: nothing more can arrive
    }
    const bool named = ev.len > 0 && std::string_view(ev.name) == base;
    const std::string now = Resolve(file);
    // A re-linked path (as when a mounted configuration is swapped) counts as a change even
    // though no event names the file itself.
    if ((named && (ev.mask & (IN_MODIFY | IN_CREATE | IN_MOVED_TO))) ||
        (!now.empty() && now != real)) {
      real = now;
      auto settings = ReadSettingsFile(file);
      if (!settings) {
        vlog::Diagnostic("error reading config file: " + settings.error().Text());
      }
      if (hooks.reread) {
        hooks.reread(settings);
      }
      return false;
    }
    return named && (ev.mask & IN_DELETE);
  }
};

}  // namespace

std::expected<void, Error> WatchFile(const std::string& file, WatchHooks hooks) {
  const int fd = ::inotify_init1(IN_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(Error("cannot watch " + file + ": " + ErrnoText(errno)));
  }
  const std::size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : file.substr(0, slash);
  if (::inotify_add_watch(fd, dir.c_str(), kMask) < 0) {
    ::close(fd);  // no notifications can arrive; nothing more to do
    return {};
  }
  auto watch = std::make_unique<Watch>(fd, file, std::move(hooks));
  try {
    // Detached: the watch lasts for the life of the process unless it ends by itself.
    std::thread([w = std::move(watch)] { w->Run(); }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(Error("cannot watch " + file + ": " + e.what()));
  }
  return {};
}

}  // namespace quillet::settings
