// The library's global allocation functions, which every program linking it
// uses: over-aligned blocks come back aligned, and every form of new hands
// its block to the matching release. On Windows an aligned block comes from
// _aligned_malloc, and handing it to free corrupts the heap, which repeated
// rounds of mixed sizes and forms bring out.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace {

struct alignas(64) Line {
  unsigned char bytes[64];
};
struct alignas(4096) Page {
  unsigned char bytes[4096];
};

bool aligned_to(const void* p, std::size_t a) { return reinterpret_cast<std::uintptr_t>(p) % a == 0; }

TEST(Allocation, OverAlignedBlocksThroughEveryFormOfNewAndDelete) {
  std::vector<void*> plain;
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    const std::size_t n = static_cast<std::size_t>(round % 13) + 1;

    Line* one = new Line;
    ASSERT_TRUE(aligned_to(one, 64));
    one->bytes[63] = 1;
    delete one;

    Page* pages = new Page[n];
    ASSERT_TRUE(aligned_to(pages, 4096));
    pages[n - 1].bytes[4095] = 2;
    delete[] pages;

    Line* quiet = new (std::nothrow) Line;
    ASSERT_NE(quiet, nullptr);
    ASSERT_TRUE(aligned_to(quiet, 64));
    delete quiet;

    Line* quiet_many = new (std::nothrow) Line[n];
    ASSERT_NE(quiet_many, nullptr);
    ASSERT_TRUE(aligned_to(quiet_many, 64));
    delete[] quiet_many;

    for (std::size_t a : {std::size_t{32}, std::size_t{256}, std::size_t{8192}}) {
      const std::align_val_t al{a};
      void* p = ::operator new(n * 24, al);
      void* q = ::operator new[](0, al);  // a zero-byte request still gives a block
      void* r = ::operator new(n, al, std::nothrow);
      ASSERT_TRUE(p != nullptr && q != nullptr && r != nullptr);
      EXPECT_TRUE(aligned_to(p, a) && aligned_to(q, a) && aligned_to(r, a));
      static_cast<unsigned char*>(p)[n * 24 - 1] = 3;
      ::operator delete(p, n * 24, al);
      ::operator delete[](q, al);
      ::operator delete(r, al, std::nothrow);
    }

    std::vector<Line> lines(n);
    ASSERT_TRUE(aligned_to(lines.data(), 64));

    // Ordinary blocks in between, released later, keep the heap mixed.
    plain.push_back(::operator new(n * 40));
    if (plain.size() > 64) {
      for (void* p : plain) ::operator delete(p);
      plain.clear();
    }
  }
  for (void* p : plain) ::operator delete(p);
}

}  // namespace
