// libvpx's memory, routed through the layer. libvpx zeroes every buffer it
// allocates (its calloc is malloc and memset), among them a token buffer
// sized for the worst picture of the size: about 400 MB at 3840x2160 and
// 100 MB at 1920x1080, of which a frame writes a few. Zeroed by writing, all
// of it is resident from the encoder's open on (a VP9 encoder at 3840x2160
// held 590 MiB before its first frame). Here its large blocks come from
// mappings of their own, and the first zeroing of such a block hands the
// block's whole pages back to the kernel, which maps zeroes at the next
// touch, instead of writing them: only the pages the encoder writes become
// resident, and its first frames do not fault in the rest. Blocks from
// 256 KiB on are taken: about 60 for VP9 at 3840x2160, 36 at 1920x1080;
// with 1 MiB the encoder at 3840x2160 kept 25 MiB more.
//
// The routing rewrites the library's own import slots for malloc, calloc,
// realloc, free and memset (its global offset table), so nothing else in the
// process is affected.
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal/encode/vpxw_internal.h"

namespace {

constexpr size_t kPage = 4096;
// The block's own bytes start this far into its mapping, aligned as malloc's.
constexpr size_t kHead = 64;
constexpr size_t kRegions = 1024;

struct region {
  char* base = nullptr;
  size_t len = 0;     // of the whole mapping
  bool zeroed = false;  // its first large zeroing has been done
};

std::mutex gMu;
region gRegions[kRegions];  // guarded by gMu; [0, gCount) in use
size_t gCount = 0;          // guarded by gMu

region* blockAt(const void* p) {
  for (size_t i = 0; i < gCount; ++i) {
    if (gRegions[i].base + kHead == p) return &gRegions[i];
  }
  return nullptr;
}

region* regionHolding(const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  for (size_t i = 0; i < gCount; ++i) {
    const region& r = gRegions[i];
    if (c >= r.base && n <= r.len && c - r.base <= ptrdiff_t(r.len - n)) return &gRegions[i];
  }
  return nullptr;
}

void* mapBlock(size_t n) {
  if (n > SIZE_MAX - kHead - kPage) return nullptr;
  const size_t len = (n + kHead + kPage - 1) & ~(kPage - 1);
  void* b = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (b == MAP_FAILED) return nullptr;
  std::lock_guard lock(gMu);
  if (gCount == kRegions) {
    munmap(b, len);
    return nullptr;  // the caller takes an ordinary block
  }
  gRegions[gCount++] = {static_cast<char*>(b), len, false};
  return static_cast<char*>(b) + kHead;
}

// Names of the slots the routing rewrites, and the library's imports that
// would be handed a routed block without being routed themselves: a library
// that has one of those is left as it is.
struct route {
  const char* name;
  void* fn;
};
const route kRoutes[] = {
    {"malloc", reinterpret_cast<void*>(vpxw_mem_alloc)},
    {"calloc", reinterpret_cast<void*>(vpxw_mem_calloc)},
    {"realloc", reinterpret_cast<void*>(vpxw_mem_realloc)},
    {"free", reinterpret_cast<void*>(vpxw_mem_free)},
    {"memset", reinterpret_cast<void*>(vpxw_mem_set)},
};
const char* const kUnrouted[] = {"reallocarray", "malloc_usable_size", "__libc_free",
                                 "__libc_malloc", "__libc_realloc", "cfree"};

struct relroFind {
  ElfW(Addr) base;
  ElfW(Addr) from = 0, to = 0;
};

int findRelro(dl_phdr_info* info, size_t, void* arg) {
  relroFind* f = static_cast<relroFind*>(arg);
  if (info->dlpi_addr != f->base) return 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_RELRO) {
      f->from = f->base + ph.p_vaddr;
      f->to = f->from + ph.p_memsz;
    }
  }
  return 1;
}

}  // namespace

extern "C" {

void* vpxw_mem_alloc(size_t n) {
  if (n >= VPXW_MEM_LARGE) {
    if (void* p = mapBlock(n)) return p;
  }
  return malloc(n);
}

void* vpxw_mem_calloc(size_t count, size_t size) {
  size_t n;
  if (__builtin_mul_overflow(count, size, &n)) return nullptr;
  if (n >= VPXW_MEM_LARGE) {
    if (void* p = mapBlock(n)) return p;  // a fresh mapping is zero
  }
  return calloc(count, size);
}

void vpxw_mem_free(void* p) {
  if (!p) return;
  {
    std::lock_guard lock(gMu);
    if (region* r = blockAt(p)) {
      munmap(r->base, r->len);
      *r = gRegions[--gCount];
      return;
    }
  }
  free(p);
}

void* vpxw_mem_realloc(void* p, size_t n) {
  size_t old = 0;
  {
    std::lock_guard lock(gMu);
    const region* r = p ? blockAt(p) : nullptr;
    if (!r) return realloc(p, n);
    old = r->len - kHead;
  }
  void* q = vpxw_mem_alloc(n);
  if (!q) return nullptr;  // p stays, as realloc leaves it
  memcpy(q, p, old < n ? old : n);
  vpxw_mem_free(p);
  return q;
}

void* vpxw_mem_set(void* p, int c, size_t n) {
  if (c != 0 || n < VPXW_MEM_LARGE) return memset(p, c, n);
  {
    std::lock_guard lock(gMu);
    region* r = regionHolding(p, n);
    if (!r || r->zeroed) return memset(p, c, n);
    // Only the first: a buffer zeroed again for every frame is resident by
    // then, and handing its pages back would fault them in again each time.
    r->zeroed = true;
  }
  // The pages wholly inside the range go back to the kernel; of a private
  // anonymous mapping they read as zeroes afterwards, whatever they held.
  char* s = static_cast<char*>(p);
  char* e = s + n;
  char* from = reinterpret_cast<char*>((uintptr_t(s) + kPage - 1) & ~uintptr_t(kPage - 1));
  char* to = reinterpret_cast<char*>(uintptr_t(e) & ~uintptr_t(kPage - 1));
  if (from >= to || madvise(from, size_t(to - from), MADV_DONTNEED) != 0) return memset(p, 0, n);
  memset(s, 0, size_t(from - s));
  memset(to, 0, size_t(e - to));
  return p;
}

int32_t vpxw_route_memory(void* handle) {
#if defined(__x86_64__)
  link_map* map = nullptr;
  if (!handle || dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_ld) return 0;
  const ElfW(Addr) base = map->l_addr;
  // The loader may have turned the dynamic section's addresses into
  // absolute ones already.
  auto at = [&](ElfW(Addr) v) { return v < base ? v + base : v; };
  const ElfW(Rela)* tables[2] = {nullptr, nullptr};
  size_t sizes[2] = {0, 0};
  const ElfW(Sym)* symbols = nullptr;
  const char* strings = nullptr;
  for (const ElfW(Dyn)* d = map->l_ld; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_JMPREL: tables[0] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
      case DT_RELA: tables[1] = reinterpret_cast<const ElfW(Rela)*>(at(d->d_un.d_ptr)); break;
      case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
      case DT_SYMTAB: symbols = reinterpret_cast<const ElfW(Sym)*>(at(d->d_un.d_ptr)); break;
      case DT_STRTAB: strings = reinterpret_cast<const char*>(at(d->d_un.d_ptr)); break;
      default: break;
    }
  }
  if (!symbols || !strings) return 0;
  // The slots to rewrite, found before any is touched.
  struct slot {
    void** at;
    void* fn;
  };
  slot slots[32];
  size_t count = 0;
  for (int t = 0; t < 2; ++t) {
    for (size_t i = 0; tables[t] && i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = tables[t][i];
      const unsigned type = unsigned(ELF64_R_TYPE(r.r_info));
      const size_t sym = ELF64_R_SYM(r.r_info);
      if (sym == 0) continue;
      const char* name = strings + symbols[sym].st_name;
      for (const char* bad : kUnrouted) {
        if (!strcmp(name, bad)) return 0;
      }
      if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
      for (const route& rt : kRoutes) {
        if (strcmp(name, rt.name) != 0) continue;
        if (count == std::size(slots)) return 0;
        slots[count++] = {reinterpret_cast<void**>(base + r.r_offset), rt.fn};
      }
    }
  }
  // Routing allocation without free (or the other way) would hand blocks to
  // the wrong one.
  bool hasFree = false, hasAlloc = false;
  for (size_t i = 0; i < count; ++i) {
    hasFree |= slots[i].fn == reinterpret_cast<void*>(vpxw_mem_free);
    hasAlloc |= slots[i].fn == reinterpret_cast<void*>(vpxw_mem_alloc) ||
                slots[i].fn == reinterpret_cast<void*>(vpxw_mem_calloc) ||
                slots[i].fn == reinterpret_cast<void*>(vpxw_mem_realloc);
  }
  if (!hasFree || !hasAlloc) return 0;
  relroFind relro{base};
  dl_iterate_phdr(findRelro, &relro);
  // Slots inside the part the loader made read-only are opened for the
  // writes, all of them first: all are rewritten or none.
  ElfW(Addr) pages[std::size(slots)];
  size_t opened = 0;
  auto reclose = [&] {
    for (size_t k = 0; k < opened; ++k) mprotect(reinterpret_cast<void*>(pages[k]), kPage, PROT_READ);
  };
  for (size_t i = 0; i < count; ++i) {
    const ElfW(Addr) a = reinterpret_cast<ElfW(Addr)>(slots[i].at);
    if (a < relro.from || a >= relro.to) continue;
    const ElfW(Addr) page = a & ~ElfW(Addr)(kPage - 1);
    if (std::find(pages, pages + opened, page) != pages + opened) continue;
    if (mprotect(reinterpret_cast<void*>(page), kPage, PROT_READ | PROT_WRITE) != 0) {
      reclose();
      return 0;
    }
    pages[opened++] = page;
  }
  // free and realloc first: until allocation is routed they only meet
  // ordinary blocks, which they pass on.
  auto rank = [](void* fn) {
    return fn == reinterpret_cast<void*>(vpxw_mem_free) || fn == reinterpret_cast<void*>(vpxw_mem_realloc)
               ? 0
               : fn == reinterpret_cast<void*>(vpxw_mem_set) ? 1 : 2;
  };
  int32_t done = 0;
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t i = 0; i < count; ++i) {
      if (rank(slots[i].fn) != pass) continue;
      __atomic_store_n(slots[i].at, slots[i].fn, __ATOMIC_RELEASE);
      ++done;
    }
  }
  reclose();
  return done;
#else
  (void)handle;
  return 0;
#endif
}

}  // extern "C"
