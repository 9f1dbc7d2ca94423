#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/encode/vpxw_internal.h"

namespace {

constexpr size_t kLarge = VPXW_MEM_LARGE;

// The first and last bytes of [from, to) of p that are not `want`, or -1.
ptrdiff_t firstOther(const uint8_t* p, size_t from, size_t to, uint8_t want) {
  for (size_t i = from; i < to; ++i) {
    if (p[i] != want) return ptrdiff_t(i);
  }
  return -1;
}

// Zeroing a routed block means what memset means, the first time (pages
// handed back) and afterwards (written), wherever the range starts and ends.
TEST(VpxwMemoryTest, ZeroingKeepsMemsetsMeaning) {
  const size_t n = 3 * kLarge + 123;
  struct Case {
    const char* name;
    size_t from, len;
  };
  const Case cases[] = {
      {"the whole block", 0, n},
      {"both ends inside pages", 100, n - 200},
      {"from a page boundary, one page short", 4096 - 64, kLarge + 4096},
      {"just the large size", 7, kLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t* p = static_cast<uint8_t*>(vpxw_mem_alloc(n));
    ASSERT_NE(p, nullptr);
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "first zeroing" : "second zeroing");
      memset(p, 0xAB, n);
      EXPECT_EQ(vpxw_mem_set(p + c.from, 0, c.len), p + c.from);
      EXPECT_EQ(firstOther(p, 0, c.from, 0xAB), -1);
      EXPECT_EQ(firstOther(p, c.from, c.from + c.len, 0), -1);
      EXPECT_EQ(firstOther(p, c.from + c.len, n, 0xAB), -1);
    }
    vpxw_mem_free(p);
  }
  // Other values, small ranges and ordinary blocks are plain memsets.
  std::vector<uint8_t> small(kLarge + 10, 1);
  vpxw_mem_set(small.data(), 0, small.size());
  EXPECT_EQ(firstOther(small.data(), 0, small.size(), 0), -1);
  uint8_t* p = static_cast<uint8_t*>(vpxw_mem_alloc(2 * kLarge));
  vpxw_mem_set(p, 0x5C, 2 * kLarge);
  EXPECT_EQ(firstOther(p, 0, 2 * kLarge, 0x5C), -1);
  vpxw_mem_set(p + 1, 0, 10);
  EXPECT_EQ(firstOther(p, 1, 11, 0), -1);
  EXPECT_EQ(p[0], 0x5C);
  EXPECT_EQ(p[11], 0x5C);
  vpxw_mem_free(p);
}

// The point of it: a fresh block zeroed as libvpx's calloc does stays
// unmapped until written, and only what is written becomes resident.
TEST(VpxwMemoryTest, FirstZeroingOfAFreshBlockMapsNothing) {
  const size_t n = 64 * kLarge;
  uint8_t* p = static_cast<uint8_t*>(vpxw_mem_alloc(n));
  ASSERT_NE(p, nullptr);
  vpxw_mem_set(p, 0, n);
  p[n / 2] = 1;
  uint8_t* page = reinterpret_cast<uint8_t*>(uintptr_t(p + 4096) & ~uintptr_t(4095));
  const size_t pages = (n - 8192) / 4096;
  std::vector<unsigned char> in(pages);
  ASSERT_EQ(mincore(page, pages * 4096, in.data()), 0);
  size_t resident = 0;
  for (unsigned char v : in) resident += v & 1;
  EXPECT_EQ(resident, 1u);
  vpxw_mem_free(p);
}

TEST(VpxwMemoryTest, CallocReallocAndFree) {
  uint8_t* z = static_cast<uint8_t*>(vpxw_mem_calloc(kLarge, 3));
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(firstOther(z, 0, 3 * kLarge, 0), -1);
  for (size_t i = 0; i < 3 * kLarge; ++i) z[i] = uint8_t(i * 7);
  struct Step {
    const char* name;
    size_t to;
  };
  size_t have = 3 * kLarge;
  for (Step s : {Step{"grown", 5 * kLarge}, Step{"shrunk, still large", 2 * kLarge},
                 Step{"shrunk to an ordinary block", 1000}, Step{"grown again", 4 * kLarge}}) {
    SCOPED_TRACE(s.name);
    z = static_cast<uint8_t*>(vpxw_mem_realloc(z, s.to));
    ASSERT_NE(z, nullptr);
    have = std::min(have, s.to);
    for (size_t i = 0; i < have; ++i) {
      if (z[i] != uint8_t(i * 7)) FAIL() << "byte " << i;
    }
  }
  vpxw_mem_free(z);
  EXPECT_EQ(vpxw_mem_calloc(SIZE_MAX / 2, 3), nullptr);  // the product overflows
  void* o = vpxw_mem_realloc(nullptr, 10);
  ASSERT_NE(o, nullptr);
  vpxw_mem_free(o);
  vpxw_mem_free(nullptr);
}

// The real library is routed once loaded: malloc, calloc, free and memset
// at least (realloc where it uses it), again when asked again. Its streams still decode (vpx_encoder_test encodes and
// decodes up to 3840x2160 through the routed library).
TEST(VpxwMemoryTest, TheLoadedLibraryIsRouted) {
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(len, 0);
  std::string path(self, size_t(len));
  path = path.substr(0, path.rfind('/') + 1) + "tavilo-vpx.so";
  vpxw_lib lib;
  char reason[VPXW_REASON_SIZE] = "";
  ASSERT_EQ(vpxw_load_path(&lib, path.c_str(), reason), 1) << reason;
  EXPECT_GE(vpxw_route_memory(lib.handle), 4);
  EXPECT_EQ(vpxw_route_memory(nullptr), 0);
}

}  // namespace
