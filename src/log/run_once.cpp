#include "log/run_once.h"

#include <sys/mman.h>

#include <atomic>
#include <new>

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

}  // namespace nuv::log
