// The benchmark's copies (the product's own and the alternatives measured
// beside them): each copies exactly n bytes whatever the sizes and alignments, and touches no
// byte around the destination. A copy that got this wrong would look fast
// and make a wrong reference for every figure of the benchmark.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/copies.h"
#include "shared_region/fence.h"
#include "shared_region/frame_copy.h"

namespace {

struct copy_case {
    size_t n;
    size_t src_offset;  // from a 64-byte boundary
    size_t dst_offset;
};

std::vector<copy_case> cases() {
    std::vector<copy_case> v;
    const size_t sizes[] = {0, 1, 15, 16, 17, 63, 64, 127, 128, 255, 256, 257, 511, 512, 1000, 4095, 4096,
                            8191, 8192, 8193, 7680, 12345, 70001};
    const size_t offsets[][2] = {{0, 0}, {0, 1}, {1, 0}, {3, 7}, {16, 0}, {0, 16}, {8, 40}, {33, 31}, {63, 1}};
    for (size_t n : sizes)
        for (const auto& o : offsets) v.push_back({n, o[0], o[1]});
    // A whole 1920x1080 frame, aligned as the frame buffers are and not.
    v.push_back({1920u * 1080u * 4u, 0, 0});
    v.push_back({1920u * 1080u * 4u, 4, 12});
    return v;
}

const size_t GUARD = 128;  // bytes checked on each side; a multiple of 64

// Copies one case with `fn` and checks every destination byte and both guards.
void check_copy(bench_copy_fn fn, const std::string& name, const copy_case& c) {
    std::vector<uint8_t> src(c.n + 2 * GUARD + 128), dst(c.n + 2 * GUARD + 128);
    uintptr_t sa = (reinterpret_cast<uintptr_t>(src.data()) + 63) & ~(uintptr_t)63;
    uintptr_t da = (reinterpret_cast<uintptr_t>(dst.data()) + 63) & ~(uintptr_t)63;
    uint8_t* s = reinterpret_cast<uint8_t*>(sa) + c.src_offset;
    uint8_t* d = reinterpret_cast<uint8_t*>(da) + GUARD + c.dst_offset;
    for (size_t i = 0; i < src.size(); i++) src[i] = (uint8_t)(i * 131 + 7);
    memset(dst.data(), 0xEE, dst.size());
    fn(d, s, c.n);
    store_fence();
    size_t bad = 0, first = 0;
    for (size_t i = 0; i < c.n; i++)
        if (d[i] != s[i] && bad++ == 0) first = i;
    EXPECT_EQ(bad, 0u) << name << ": n " << c.n << " src+" << c.src_offset << " dst+" << c.dst_offset
                       << " first wrong byte " << first;
    for (uint8_t* p = dst.data(); p < d; p++) ASSERT_EQ(*p, 0xEE) << name << ": wrote before the destination";
    for (uint8_t* p = d + c.n; p < dst.data() + dst.size(); p++)
        ASSERT_EQ(*p, 0xEE) << name << ": wrote past the destination, n " << c.n;
}

TEST(bench_copies, every_candidate_copies_exactly_its_bytes) {
    int count = 0;
    const bench_copy* table = bench_copies(&count);
    ASSERT_GE(count, 4);  // the product's two copies and the SSE2 ones run everywhere
    for (int i = 0; i < count; i++)
        for (const copy_case& c : cases()) check_copy(table[i].fn, table[i].name, c);
}

TEST(bench_copies, table_lists_the_product_copies_and_marks_streaming) {
    int count = 0;
    const bench_copy* table = bench_copies(&count);
    int plain = 0, streaming = 0;
    for (int i = 0; i < count; i++) {
        plain += table[i].fn == frame_copy_plain;
        streaming += table[i].fn == frame_copy_stream;
        if (table[i].fn == frame_copy_stream) {
            EXPECT_EQ(table[i].streaming, 1);
        }
        if (table[i].fn == frame_copy_plain) {
            EXPECT_EQ(table[i].streaming, 0);
        }
    }
    EXPECT_EQ(plain, 1);
    EXPECT_EQ(streaming, 1);
}

}  // namespace
