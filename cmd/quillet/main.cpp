#include "internal/server/server.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#include <signal.h>

#include <cstdio>
#include <thread>

namespace {

// The service never ends by itself, so the leak check that AddressSanitizer makes at exit never
// runs. In sanitizer builds SIGUSR2 asks for one while it runs; the tests send it before they
// stop the process. Everything still in use is reachable then, so only lost memory is reported.
void ServeLeakChecks() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  // Blocked before any other thread exists, so that every thread inherits it and only the
  // waiting thread below takes the signal.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) {
        continue;
      }
      const bool leaked = __lsan_do_recoverable_leak_check() != 0;
      std::fprintf(stderr, "leak check: %s\n", leaked ? "leaks found" : "no leaks");
      std::fflush(stderr);
    }
  }).detach();
}

}  // namespace
#endif

int main() {
#if defined(__SANITIZE_ADDRESS__)
  ServeLeakChecks();
#endif
  quillet::server::Start();
}
