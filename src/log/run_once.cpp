#include "log/run_once.h"

#include <sys/mman.h>

#include <atomic>
#include <new>

#include "log/log.h"

namespace nuv::log {

namespace {

// Mapped before main, so that forked workers share it with the coordinator; without a
// mapping each process says it once.
std::atomic<bool>* shared_flag() {
  void* memory = ::mmap(nullptr, sizeof(std::atomic<bool>), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return new std::atomic<bool>(false);
  return new (memory) std::atomic<bool>(false);
}

std::atomic<bool>* const stop_said = shared_flag();

}  // namespace

bool first_stop_notice() { return !stop_said->exchange(true); }

void note_refused_without_token() {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  NUV_WARNING(get_logger("nuv-client"),
              "The service refused a request that went without a token: pass the file that holds "
              "your token with -t/--token-file.");
}

}  // namespace nuv::log
