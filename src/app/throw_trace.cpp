#include "app/throw_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "common/errors.h"
#include "common/mapped_file.h"

namespace nuv::app {
namespace {

constexpr int MAX_FRAMES = 32;
constexpr size_t RING_SIZE = 16;

struct ThrowRecord {
  const void* object = nullptr;
  const std::type_info* type = nullptr;
  int depth = 0;
  std::array<void*, MAX_FRAMES> frames{};
};

// The last throws of the whole process: a worker thread's exception may be rethrown by the
// thread that waits for it.
std::mutex g_ring_mutex;
std::array<ThrowRecord, RING_SIZE> g_ring;
size_t g_next = 0;

}  // namespace

void record_throw(void* object, std::type_info* type) {
  ThrowRecord r;
  r.object = object;
  r.type = type;
  r.depth = backtrace(r.frames.data(), MAX_FRAMES);
  std::lock_guard<std::mutex> lock(g_ring_mutex);
  g_ring[g_next] = r;
  g_next = (g_next + 1) % RING_SIZE;
}

namespace {

// The executable's own functions are not in the dynamic symbol table; read its full symbol
// table instead (present unless the binary was stripped).
class SelfSymbols {
 public:
  SelfSymbols() {
    try {
      map_.emplace("/proc/self/exe");
    } catch (const LocalIoError&) {
      return;  // a trace without names is still a trace
    }
    if (map_->size() <= sizeof(Elf64_Ehdr)) return;
    data_ = reinterpret_cast<const unsigned char*>(map_->data());
    size_ = map_->size();
    index();
  }
  SelfSymbols(const SelfSymbols&) = delete;
  SelfSymbols& operator=(const SelfSymbols&) = delete;

  // `offset` is the address relative to the load base for position-independent executables.
  const char* find(uintptr_t address, uintptr_t base) const {
    uintptr_t key = pie_ ? address - base : address;
    for (const auto* s = syms_; s && s < syms_ + count_; ++s) {
      if (ELF64_ST_TYPE(s->st_info) != STT_FUNC || s->st_size == 0) continue;
      if (key >= s->st_value && key < s->st_value + s->st_size && s->st_name < strsize_)
        return strtab_ + s->st_name;
    }
    return nullptr;
  }

 private:
  void index() {
    if (!data_ || std::memcmp(data_, ELFMAG, SELFMAG) != 0 || data_[EI_CLASS] != ELFCLASS64) return;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(data_);
    pie_ = eh->e_type == ET_DYN;
    if (eh->e_shoff == 0 || eh->e_shoff + size_t(eh->e_shnum) * sizeof(Elf64_Shdr) > size_) return;
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(data_ + eh->e_shoff);
    for (int i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != SHT_SYMTAB || sh[i].sh_link >= eh->e_shnum) continue;
      const Elf64_Shdr& strs = sh[sh[i].sh_link];
      if (sh[i].sh_offset + sh[i].sh_size > size_ || strs.sh_offset + strs.sh_size > size_) return;
      syms_ = reinterpret_cast<const Elf64_Sym*>(data_ + sh[i].sh_offset);
      count_ = sh[i].sh_size / sizeof(Elf64_Sym);
      strtab_ = reinterpret_cast<const char*>(data_ + strs.sh_offset);
      strsize_ = strs.sh_size;
      return;
    }
  }

  std::optional<MappedFile> map_;
  const unsigned char* data_ = nullptr;
  size_t size_ = 0;
  bool pie_ = false;
  const Elf64_Sym* syms_ = nullptr;
  size_t count_ = 0;
  const char* strtab_ = nullptr;
  size_t strsize_ = 0;
};

std::string describe_frame(void* frame) {
  // A return address points after the call; look up the call itself.
  auto address = reinterpret_cast<uintptr_t>(frame) - 1;
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(address), &info)) return "?";
  const char* name = info.dli_sname;
  if (!name) {
    Dl_info self{};
    static char anchor;
    if (dladdr(&anchor, &self) && self.dli_fbase == info.dli_fbase) {
      static SelfSymbols symbols;
      name = symbols.find(address, reinterpret_cast<uintptr_t>(info.dli_fbase));
    }
  }
  std::string where = info.dli_fname ? info.dli_fname : "?";
  if (auto slash = where.rfind('/'); slash != std::string::npos) where = where.substr(slash + 1);
  if (!name) {
    char offset[32];
    std::snprintf(offset, sizeof offset, "+0x%zx",
                  static_cast<size_t>(address - reinterpret_cast<uintptr_t>(info.dli_fbase)));
    return "?? (" + where + offset + ")";
  }
  return demangle(name) + " (" + where + ")";
}

}  // namespace

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

std::vector<std::string> throw_site(const void* object, const std::type_info& type) {
  ThrowRecord found;
  {
    std::lock_guard<std::mutex> lock(g_ring_mutex);
    for (size_t k = 1; k <= RING_SIZE; ++k) {
      const ThrowRecord& r = g_ring[(g_next + RING_SIZE - k) % RING_SIZE];
      if (r.object == object && r.type && *r.type == type) {
        found = r;
        break;
      }
    }
  }
  std::vector<std::string> lines;
  bool past_hook = false;
  for (int i = 0; i < found.depth; ++i) {
    std::string frame = describe_frame(found.frames[i]);
    if (!past_hook) {
      // Everything up to the throw hook itself is ours, not the caller's.
      past_hook = frame.rfind("__cxa_throw ", 0) == 0;
      continue;
    }
    lines.push_back(frame);
    if (frame.rfind("nuv::app::dispatch", 0) == 0 || frame.rfind("main ", 0) == 0) break;
  }
  return lines;
}

}  // namespace nuv::app

// Sees every throw of the program, records where it happened, and passes it on to the
// runtime's own implementation (or a sanitizer's, which wraps it in turn).
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type,
                            void(_GLIBCXX_CDTOR_CALLABI* destructor)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void(_GLIBCXX_CDTOR_CALLABI*)(void*));
  static Throw next = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!next) std::abort();  // no runtime to hand the throw to
  nuv::app::record_throw(object, type);
  next(object, type, destructor);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
