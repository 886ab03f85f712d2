// Pure data tests of the compact-unwind pieces: register permutations, the
// section reader over bytes made here, entry decoding, entry application on a
// synthetic stack and the compact-unwind frame reader.
#include "CrashReporter/VXCrashCompactUnwind.h"
#include "CrashReporter/VXCrashFrameCursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sys/mman.h>
#include <vector>

namespace {

// --- register permutations -----------------------------------------------------

TEST(CrashCompactUnwindPermutation, EncodesAndDecodesKnownLists) {
    // Each case pairs a list of register numbers (1 to 6) with its permutation number. Each
    // register's rank among those not yet used is weighted by the number of orderings of the rest.
    // For {3, 1, 6} that is 20 * 2 (3 is third of six), plus 4 * 0 (1 is first of the remaining
    // five), plus 3 (6 is fourth of the remaining four), giving 43.
    struct Case {
        std::vector<uint32_t> registers;
        uint32_t permutation;
    } cases[] = {
        {{1, 2, 3, 4, 5, 6}, 0},
        {{1, 2, 3, 4, 5}, 0},
        {{6, 5, 4, 3, 2}, 120 * 5 + 24 * 4 + 6 * 3 + 2 * 2 + 1},
        {{2, 1, 3, 4}, 60},
        {{3, 1, 6}, 20 * 2 + 0 + 3},
        {{6, 1}, 25},
        {{4}, 3},
    };
    for (const Case& c : cases) {
        uint32_t count = (uint32_t)c.registers.size();
        // Encoding must give the listed number exactly, and decoding that number must give the
        // list back.
        EXPECT_EQ(vxcrash_async_cfe_register_encode_permutation(c.registers.data(), count), c.permutation);
        std::vector<uint32_t> decoded(count);
        ASSERT_EQ(vxcrash_async_cfe_register_decode_permutation(c.permutation, count, decoded.data()),
                  VXCRASH_ESUCCESS);
        // A six-register case is checked against 1 to 6 in ascending order, the list that
        // permutation 0 stands for.
        if (count == 6)
            EXPECT_EQ(decoded, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
        else
            EXPECT_EQ(decoded, c.registers);
    }
}

// Only counts 1 to 5 are covered. Count k has 6!/(6-k)! ordered selections, from 6 for one
// register to 720 for five, and each must decode back to itself.
TEST(CrashCompactUnwindPermutation, EveryOrderingRoundTrips) {
    for (uint32_t count = 1; count <= 5; ++count) {
        std::vector<uint32_t> pool = {1, 2, 3, 4, 5, 6};
        // All ordered selections of count registers out of six.
        std::vector<bool> pick(6, false);
        // Filling the first count flags and then sorting puts the false flags first. That is the
        // lexicographically smallest mask, so the outer next_permutation visits every one of the
        // C(6, count) subsets before it returns false.
        std::fill(pick.begin(), pick.begin() + count, true);
        std::sort(pick.begin(), pick.end());
        size_t seen = 0;
        do {
            std::vector<uint32_t> chosen;
            // chosen comes out ascending because pool is ascending, and that is the starting order
            // next_permutation needs to reach all count! orderings.
            for (size_t i = 0; i < 6; ++i)
                if (pick[i]) chosen.push_back(pool[i]);
            do {
                uint32_t p = vxcrash_async_cfe_register_encode_permutation(chosen.data(), count);
                std::vector<uint32_t> back(count);
                ASSERT_EQ(vxcrash_async_cfe_register_decode_permutation(p, count, back.data()), VXCRASH_ESUCCESS);
                ASSERT_EQ(back, chosen);
                ++seen;
            } while (std::next_permutation(chosen.begin(), chosen.end()));
        } while (std::next_permutation(pick.begin(), pick.end()));
        // Guards against loops that visited nothing, which would let the round-trip checks pass
        // without running.
        EXPECT_GT(seen, 0u);
    }
}

// Seven slots, so even a decoder that wrote seven registers would stay inside the buffer.
TEST(CrashCompactUnwindPermutation, RejectsBadCountsAndDigits) {
    uint32_t out[7];
    // Seven registers are more than the six that exist, so the count is rejected.
    EXPECT_EQ(vxcrash_async_cfe_register_decode_permutation(0, 7, out), VXCRASH_EINVAL);
    // A count of zero is accepted, with nothing to decode.
    EXPECT_EQ(vxcrash_async_cfe_register_decode_permutation(0, 0, out), VXCRASH_ESUCCESS);
    // A single register numbered past six.
    EXPECT_EQ(vxcrash_async_cfe_register_decode_permutation(6, 1, out), VXCRASH_EINVAL);
}

// --- compact-unwind section ------------------------------------------------------

struct Section {
    // The section image being built. The put helpers grow it to fit, so fields can be written in
    // any order and any gaps stay zero-filled.
    std::vector<uint8_t> bytes;

    void put32(size_t at, uint32_t v) {
        if (bytes.size() < at + 4) bytes.resize(at + 4);
        // memcpy stores the value in host byte order, which is the order the reader then sees.
        memcpy(&bytes[at], &v, 4);
    }
    void put16(size_t at, uint16_t v) {
        if (bytes.size() < at + 2) bytes.resize(at + 2);
        memcpy(&bytes[at], &v, 2);
    }
    // The object spans the vector's current storage at its own address. It must therefore be taken
    // after the last put, since a later resize can move the storage, and it must not outlive the
    // Section.
    vxcrash_async_mobject_t mobject() const {
        vxcrash_async_mobject_t m;
        vxcrash_async_mobject_init(&m, (uintptr_t)bytes.data(), bytes.size(), bytes.data());
        return m;
    }
};

constexpr uint32_t kEncA = 0x01000000;  // frame based, no registers
constexpr uint32_t kEncB = 0x02040000;  // frameless, 32 bytes
// Two encodings for the common table, reached through compressed entries whose encoding indexes
// are 0 and 1.
constexpr uint32_t kCommon0 = 0x01010000;
constexpr uint32_t kCommon1 = 0x02020000;
constexpr uint32_t kPageOwn = 0x04000123;  // DWARF

// Header, two common encodings, a two-entry first level plus sentinel, a
// regular page for 0x1000.. and a compressed page for 0x2000.. whose last
// entry uses the page's own encoding.
Section makeSection() {
    // Header words, in order: the version, then the offset and count of the common encodings, of
    // the personalities and of the first-level index. All offsets count from the start of the
    // section.
    Section s;
    s.put32(0, 1);   // version
    s.put32(4, 28);  // common encodings
    s.put32(8, 2);
    s.put32(12, 36);  // personalities
    s.put32(16, 0);
    s.put32(20, 36);  // index
    s.put32(24, 3);
    s.put32(28, kCommon0);
    s.put32(32, kCommon1);
    // first level
    s.put32(36, 0x1000);
    // Each first-level entry is three words: function offset, second-level page offset, and a
    // third word that is zero here. The 0x3000 entry with page 0 ends the index and bounds the
    // 0x2000 page.
    s.put32(40, 72);
    s.put32(44, 0);
    s.put32(48, 0x2000);
    s.put32(52, 96);
    s.put32(56, 0);
    s.put32(60, 0x3000);
    s.put32(64, 0);
    s.put32(68, 0);
    // regular page
    s.put32(72, 2);
    s.put16(76, 8);
    s.put16(78, 2);
    s.put32(80, 0x1000);
    s.put32(84, kEncA);
    s.put32(88, 0x1800);
    s.put32(92, kEncB);
    // compressed page
    s.put32(96, 3);
    s.put16(100, 12);
    s.put16(102, 3);
    s.put16(104, 24);
    s.put16(106, 1);
    // Each compressed entry holds an encoding index in its top byte and, in its low 24 bits, a
    // function offset from the first-level entry's 0x2000. Indexes 0 and 1 pick the common
    // encodings; index 2 picks the page's own encoding 2 - 2 = 0.
    s.put32(108, (0u << 24) | 0x000);
    s.put32(112, (1u << 24) | 0x100);
    s.put32(116, (2u << 24) | 0x400);
    s.put32(120, kPageOwn);
    return s;
}

TEST(CrashCompactUnwindReader, FindsFunctionsInBothPageKinds) {
    Section s = makeSection();
    vxcrash_async_mobject_t m = s.mobject();
    vxcrash_async_cfe_reader_t reader;
    ASSERT_EQ(vxcrash_async_cfe_reader_init(&reader, &m, VXCRASH_CPU_TYPE_X86_64), VXCRASH_ESUCCESS);

    struct Case {
        uint64_t pc;
        uint64_t function;
        uint32_t encoding;
    } cases[] = {
        {0x1000, 0x1000, kEncA},    {0x17ff, 0x1000, kEncA},    {0x1800, 0x1800, kEncB},    {0x1fff, 0x1800, kEncB},
        {0x2000, 0x2000, kCommon0}, {0x2150, 0x2100, kCommon1}, {0x2400, 0x2400, kPageOwn}, {0x2fff, 0x2400, kPageOwn},
    };
    // Each pc maps to the entry with the greatest function start not above it. 0x17ff still
    // belongs to 0x1000, and 0x2fff belongs to 0x2400 because the next first-level entry begins at
    // 0x3000.
    for (const Case& c : cases) {
        uint64_t function = 0;
        uint32_t encoding = 0;
        ASSERT_EQ(vxcrash_async_cfe_reader_find_pc(&reader, c.pc, &function, &encoding), VXCRASH_ESUCCESS)
            << std::hex << c.pc;
        EXPECT_EQ(function, c.function) << std::hex << c.pc;
        EXPECT_EQ(encoding, c.encoding) << std::hex << c.pc;
    }
    uint64_t function;
    uint32_t encoding;
    // 0xfff lies before the first first-level entry, so no page covers it.
    EXPECT_EQ(vxcrash_async_cfe_reader_find_pc(&reader, 0xfff, &function, &encoding), VXCRASH_ENOTFOUND);
}

TEST(CrashCompactUnwindReader, RejectsMalformedSections) {
    vxcrash_async_cfe_reader_t reader;
    uint64_t function;
    uint32_t encoding;

    // Only version 1 is accepted.
    Section wrongVersion = makeSection();
    wrongVersion.put32(0, 2);
    vxcrash_async_mobject_t m = wrongVersion.mobject();
    EXPECT_EQ(vxcrash_async_cfe_reader_init(&reader, &m, VXCRASH_CPU_TYPE_X86_64), VXCRASH_ENOTSUP);

    Section s = makeSection();
    m = s.mobject();
    // A CPU type the reader does not support fails at init, before any lookup.
    EXPECT_EQ(vxcrash_async_cfe_reader_init(&reader, &m, 18), VXCRASH_ENOTSUP);

    // Four bytes are fewer than the 28-byte header, so init reports invalid input rather than an
    // unsupported section.
    Section tiny;
    tiny.put32(0, 1);
    m = tiny.mobject();
    EXPECT_EQ(vxcrash_async_cfe_reader_init(&reader, &m, VXCRASH_CPU_TYPE_X86_64), VXCRASH_EINVAL);

    // An empty index passes init, and lookups then find nothing rather than failing.
    Section noIndex = makeSection();
    noIndex.put32(24, 0);
    m = noIndex.mobject();
    ASSERT_EQ(vxcrash_async_cfe_reader_init(&reader, &m, VXCRASH_CPU_TYPE_X86_64), VXCRASH_ESUCCESS);
    EXPECT_EQ(vxcrash_async_cfe_reader_find_pc(&reader, 0x1000, &function, &encoding), VXCRASH_ENOTFOUND);

    // Init does not bound the index against the section, so the overrun shows only when find_pc
    // reads the index.
    Section badIndex = makeSection();
    badIndex.put32(24, 1000);  // index runs past the section
    m = badIndex.mobject();
    ASSERT_EQ(vxcrash_async_cfe_reader_init(&reader, &m, VXCRASH_CPU_TYPE_X86_64), VXCRASH_ESUCCESS);
    EXPECT_EQ(vxcrash_async_cfe_reader_find_pc(&reader, 0x1000, &function, &encoding), VXCRASH_EINVAL);

    Section badLocal = makeSection();
    badLocal.put32(116, (3u << 24) | 0x400);  // page has one encoding of its own, index 3 - 2 = 1 is past it
    m = badLocal.mobject();
    ASSERT_EQ(vxcrash_async_cfe_reader_init(&reader, &m, VXCRASH_CPU_TYPE_X86_64), VXCRASH_ESUCCESS);
    EXPECT_EQ(vxcrash_async_cfe_reader_find_pc(&reader, 0x2500, &function, &encoding), VXCRASH_EINVAL);

    // Offset 72 is the kind word of the regular page, and kind 7 is neither the regular nor the
    // compressed kind.
    Section badKind = makeSection();
    badKind.put32(72, 7);
    m = badKind.mobject();
    ASSERT_EQ(vxcrash_async_cfe_reader_init(&reader, &m, VXCRASH_CPU_TYPE_X86_64), VXCRASH_ESUCCESS);
    EXPECT_EQ(vxcrash_async_cfe_reader_find_pc(&reader, 0x1000, &function, &encoding), VXCRASH_EINVAL);
}

// The entries of a second-level page may end the section: looking up a pc past
// the last entry must not read an entry beyond them.
TEST(CrashCompactUnwindReader, SecondLevelSearchStaysInsideThePage) {
    // A 76-byte section with no common encodings and no personalities. It has a two-entry index
    // (page at 52, sentinel 0x9000) and a regular page whose entries at 60 and 68 are its final
    // bytes.
    Section s;
    s.put32(0, 1);
    s.put32(4, 28);
    s.put32(8, 0);
    s.put32(12, 28);
    s.put32(16, 0);
    s.put32(20, 28);
    s.put32(24, 2);
    s.put32(28, 0x1000);
    s.put32(32, 52);
    s.put32(36, 0);
    s.put32(40, 0x9000);
    s.put32(44, 0);
    s.put32(48, 0);
    s.put32(52, 2);
    s.put16(56, 8);
    s.put16(58, 2);
    s.put32(60, 0x1000);
    s.put32(64, kEncA);
    s.put32(68, 0x1400);
    s.put32(72, kEncB);  // last bytes of the section
    // Pins the layout, so the page's last entry ends exactly at the section's end.
    ASSERT_EQ(s.bytes.size(), 76u);

    vxcrash_async_mobject_t m = s.mobject();
    vxcrash_async_cfe_reader_t reader;
    ASSERT_EQ(vxcrash_async_cfe_reader_init(&reader, &m, VXCRASH_CPU_TYPE_X86_64), VXCRASH_ESUCCESS);
    uint64_t function;
    uint32_t encoding;
    // 0x8000 is past 0x1400 but before the 0x9000 sentinel, so it resolves to the last entry. A
    // search that looked at a third entry would read at offset 76, beyond the bytes.
    ASSERT_EQ(vxcrash_async_cfe_reader_find_pc(&reader, 0x8000, &function, &encoding), VXCRASH_ESUCCESS);
    EXPECT_EQ(function, 0x1400u);
    EXPECT_EQ(encoding, kEncB);
}

// --- entry decoding ----------------------------------------------------------------

TEST(CrashCompactUnwindEntry, DecodesX86_64Encodings) {
    vxcrash_async_cfe_entry_t e;
    // Marks a slot of the register list that holds no register.
    const uint32_t R = VXCRASH_ASYNC_CFE_NO_REGISTER;

    // Encoding 0 decodes to the type that carries no unwind information.
    ASSERT_EQ(vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_X86_64, 0x00000000), VXCRASH_ESUCCESS);
    EXPECT_EQ(vxcrash_async_cfe_entry_type(&e), VXCRASH_ASYNC_CFE_ENTRY_TYPE_NONE);

    // Frame based: registers at rbp - 16; fields 1 (rbx), 0 (none), 6 (rbp).
    ASSERT_EQ(vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_X86_64, 0x01020000 | 1 | (0 << 3) | (6 << 6)),
              VXCRASH_ESUCCESS);
    // An offset field of 2 words of 8 bytes puts the saved registers at -16 from the frame
    // pointer. The empty middle field still counts, which gives three slots.
    EXPECT_EQ(e.type, VXCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_PTR);
    EXPECT_EQ(e.stack_offset, -16);
    ASSERT_EQ(e.register_count, 3u);
    EXPECT_EQ(e.register_list[0], (uint32_t)VXCRASH_X86_64_RBX);
    EXPECT_EQ(e.register_list[1], R);
    EXPECT_EQ(e.register_list[2], (uint32_t)VXCRASH_X86_64_RBP);
    // x86-64 keeps the return address on the stack, so no register is named for it.
    EXPECT_EQ(e.return_address_register, R);

    // Frameless, immediate: 48 bytes, registers r12 then rbx.
    uint32_t regs[] = {2, 1};
    // Register number 2 is r12 and 1 is rbx, as checked below. The size field 6 counts words, so 6
    // * 8 = 48 bytes.
    uint32_t perm = vxcrash_async_cfe_register_encode_permutation(regs, 2);
    ASSERT_EQ(vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_X86_64, 0x02060000 | (2 << 10) | perm),
              VXCRASH_ESUCCESS);
    EXPECT_EQ(e.type, VXCRASH_ASYNC_CFE_ENTRY_TYPE_FRAMELESS_IMMD);
    EXPECT_EQ(e.stack_offset, 48);
    ASSERT_EQ(e.register_count, 2u);
    EXPECT_EQ(e.register_list[0], (uint32_t)VXCRASH_X86_64_R12);
    EXPECT_EQ(e.register_list[1], (uint32_t)VXCRASH_X86_64_RBX);

    // Frameless, indirect: immediate at offset 5, adjustment 3 words.
    ASSERT_EQ(vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_X86_64, 0x03050000 | (3 << 13)), VXCRASH_ESUCCESS);
    // For indirect frames, stack_offset is the byte offset of the size immediate inside the
    // function, and the adjustment of 3 words becomes 24 bytes.
    EXPECT_EQ(e.type, VXCRASH_ASYNC_CFE_ENTRY_TYPE_FRAMELESS_INDIRECT);
    EXPECT_EQ(e.stack_offset, 5);
    EXPECT_EQ(e.stack_adjust, 24u);

    ASSERT_EQ(vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_X86_64, 0x04abcdef), VXCRASH_ESUCCESS);
    // A DWARF entry keeps its low 24 bits in stack_offset.
    EXPECT_EQ(e.type, VXCRASH_ASYNC_CFE_ENTRY_TYPE_DWARF);
    EXPECT_EQ(e.stack_offset, 0xabcdef);

    // Mode 5 is unsupported. Register field 7 in a frame-based entry names no register, so the
    // entry is rejected as invalid.
    EXPECT_EQ(vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_X86_64, 0x05000000), VXCRASH_ENOTSUP);
    EXPECT_EQ(vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_X86_64, 0x01000007), VXCRASH_EINVAL);
}

TEST(CrashCompactUnwindEntry, DecodesX86AndArm64Encodings) {
    vxcrash_async_cfe_entry_t e;
    ASSERT_EQ(vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_X86, 0x01030000 | 1 | (5 << 3) | (6 << 6)),
              VXCRASH_ESUCCESS);
    // On 32-bit x86 the offset counts 4-byte words, so field 3 means 12 bytes below the frame
    // pointer. Register fields 1, 5 and 6 are ebx, esi and ebp.
    EXPECT_EQ(e.stack_offset, -12);
    ASSERT_EQ(e.register_count, 3u);
    EXPECT_EQ(e.register_list[0], (uint32_t)VXCRASH_X86_EBX);
    EXPECT_EQ(e.register_list[1], (uint32_t)VXCRASH_X86_ESI);
    EXPECT_EQ(e.register_list[2], (uint32_t)VXCRASH_X86_EBP);
    ASSERT_EQ(vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_X86, 0x02050000), VXCRASH_ESUCCESS);
    // A frameless size of 5 words of 4 bytes gives 20 bytes.
    EXPECT_EQ(e.stack_offset, 20);

    // On ARM64, mode 4 is the frame-based kind. The two flag bits set here add four saved
    // registers of 8 bytes, which puts them 32 bytes below the frame pointer.
    ASSERT_EQ(vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_ARM64, 0x04000000 | 0x01 | 0x10), VXCRASH_ESUCCESS);
    EXPECT_EQ(e.type, VXCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_PTR);
    EXPECT_EQ(e.register_count, 4u);
    EXPECT_EQ(e.stack_offset, -32);
    // The size field 3 at bit 12 counts 16-byte units, giving 48 bytes.
    ASSERT_EQ(vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_ARM64, 0x02003000), VXCRASH_ESUCCESS);
    EXPECT_EQ(e.type, VXCRASH_ASYNC_CFE_ENTRY_TYPE_FRAMELESS_IMMD);
    EXPECT_EQ(e.stack_offset, 48);
    // An ARM64 frameless function returns through a register, so one is named.
    EXPECT_NE(e.return_address_register, VXCRASH_ASYNC_CFE_NO_REGISTER);
    // Mode 3 is DWARF on ARM64, whereas on x86-64 it is frameless indirect. Mode 1 is refused as
    // unsupported for ARM64.
    ASSERT_EQ(vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_ARM64, 0x03000040), VXCRASH_ESUCCESS);
    EXPECT_EQ(e.type, VXCRASH_ASYNC_CFE_ENTRY_TYPE_DWARF);
    EXPECT_EQ(vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_ARM64, 0x01000000), VXCRASH_ENOTSUP);
}

// --- applying entries to a synthetic stack ------------------------------------------

struct CrashApplyFixture : ::testing::Test {
    // A zeroed synthetic stack. at(i) gives the real address of word i, and that is where the
    // entries' reads land.
    uint64_t stack[32] = {};
    vxcrash_async_task_t task;
    vxcrash_async_thread_state_t state;
    // Receives the caller's state produced by each apply.
    vxcrash_async_thread_state_t out;

    void SetUp() override {
        vxcrash_async_task_init(&task);
        vxcrash_async_thread_state_init(&state, VXCRASH_CPU_TYPE_X86_64);
    }
    uint64_t at(size_t i) const { return (uint64_t)(uintptr_t)&stack[i]; }
    uint64_t reg(vxcrash_regnum_t r) const { return vxcrash_async_thread_state_get_reg(&out, r); }
};

TEST_F(CrashApplyFixture, FrameBasedRestoresRbxThenRbpFromConsecutiveWords) {
    stack[8] = 0xB1;       // rbx
    stack[9] = 0xB2;       // rbp, saved in the frame
    stack[10] = at(20);    // caller's frame pointer
    stack[11] = 0x401000;  // return address
    vxcrash_async_thread_state_set_reg(&state, VXCRASH_REG_FP, at(10));
    vxcrash_async_thread_state_set_reg(&state, VXCRASH_REG_IP, 0x500000);
    vxcrash_async_thread_state_set_reg(&state, VXCRASH_X86_64_RAX, 7);

    vxcrash_async_cfe_entry_t e;
    // Offset field 2 puts the registers at fp - 16 = at(8): rbx from word 8 and rbp from word 9.
    // The caller's frame pointer sits at fp and the return address at fp + 8, so the new sp is fp
    // + 16 = at(12).
    ASSERT_EQ(vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_X86_64, 0x01020000 | 1 | (6 << 3)), VXCRASH_ESUCCESS);
    ASSERT_EQ(vxcrash_async_cfe_entry_apply(&task, 0, &state, &e, &out), VXCRASH_ESUCCESS);
    EXPECT_EQ(reg(VXCRASH_REG_IP), 0x401000u);
    EXPECT_EQ(reg(VXCRASH_REG_SP), at(12));
    EXPECT_EQ(reg(VXCRASH_X86_64_RBX), 0xB1u);
    // rbp ends up as the listed saved value 0xB2 from word 9, not the frame-pointer word at(20)
    // stored at fp.
    EXPECT_EQ(reg(VXCRASH_X86_64_RBP), 0xB2u);
    // Registers the entry says nothing about, such as rax, are not carried into the caller's
    // state.
    EXPECT_FALSE(vxcrash_async_thread_state_has_reg(&out, VXCRASH_X86_64_RAX));

    vxcrash_async_thread_state_clear_reg(&state, VXCRASH_REG_FP);
    // Without a frame pointer, a frame-based entry cannot be applied.
    EXPECT_EQ(vxcrash_async_cfe_entry_apply(&task, 0, &state, &e, &out), VXCRASH_ENOTFOUND);
}

TEST_F(CrashApplyFixture, FramelessImmediateAndIndirect) {
    // 32 bytes of frame: two saved registers, then the return address.
    stack[1] = 0xC1;
    stack[2] = 0xC2;
    stack[3] = 0x402000;
    // sp points at word 0, and the 32-byte frame spans words 0 to 3. The return address is in the
    // top word, with the saved registers just below it in list order from lower to higher address:
    // r15 at word 1, rbx at word 2.
    vxcrash_async_thread_state_set_reg(&state, VXCRASH_REG_SP, at(0));
    uint32_t regs[] = {5, 1};  // r15, rbx
    uint32_t perm = vxcrash_async_cfe_register_encode_permutation(regs, 2);

    vxcrash_async_cfe_entry_t e;
    ASSERT_EQ(vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_X86_64, 0x02040000 | (2 << 10) | perm),
              VXCRASH_ESUCCESS);
    ASSERT_EQ(vxcrash_async_cfe_entry_apply(&task, 0, &state, &e, &out), VXCRASH_ESUCCESS);
    // The caller's sp is the end of the frame: at(0) + 32 = at(4).
    EXPECT_EQ(reg(VXCRASH_REG_SP), at(4));
    EXPECT_EQ(reg(VXCRASH_REG_IP), 0x402000u);
    EXPECT_EQ(reg(VXCRASH_X86_64_R15), 0xC1u);
    EXPECT_EQ(reg(VXCRASH_X86_64_RBX), 0xC2u);

    // The same frame, its size read from the function's "sub $24, %rsp" immediate plus one word.
    uint8_t function[16] = {};
    uint32_t immediate = 24;
    // The immediate sits at byte 6 of the fake function, matching the entry's offset field of 6.
    // Adding one 8-byte adjustment word to the 24 gives the same 32 bytes.
    memcpy(function + 6, &immediate, 4);
    ASSERT_EQ(vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_X86_64, 0x03060000 | (1 << 13) | (2 << 10) | perm),
              VXCRASH_ESUCCESS);
    // The function's start address is needed here, because the frame size is read from its code.
    ASSERT_EQ(vxcrash_async_cfe_entry_apply(&task, (uint64_t)(uintptr_t)function, &state, &e, &out), VXCRASH_ESUCCESS);
    EXPECT_EQ(reg(VXCRASH_REG_SP), at(4));
    EXPECT_EQ(reg(VXCRASH_REG_IP), 0x402000u);
    EXPECT_EQ(reg(VXCRASH_X86_64_R15), 0xC1u);

    vxcrash_async_thread_state_clear_reg(&state, VXCRASH_REG_SP);
    // Without sp, the frameless entry cannot be applied.
    EXPECT_EQ(vxcrash_async_cfe_entry_apply(&task, 0, &state, &e, &out), VXCRASH_ENOTFOUND);
}

TEST_F(CrashApplyFixture, DwarfNoneAndForeignEntriesAreNotApplied) {
    vxcrash_async_thread_state_set_reg(&state, VXCRASH_REG_SP, at(0));
    vxcrash_async_cfe_entry_t e;
    vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_X86_64, 0x04000010);
    // Apply handles only compact frames, so a DWARF entry is refused, as is an entry with no
    // information.
    EXPECT_EQ(vxcrash_async_cfe_entry_apply(&task, 0, &state, &e, &out), VXCRASH_ENOTSUP);
    vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_X86_64, 0);
    EXPECT_EQ(vxcrash_async_cfe_entry_apply(&task, 0, &state, &e, &out), VXCRASH_ENOTSUP);
    // An ARM64 entry applied to an x86-64 state is refused as well.
    vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_ARM64, 0x04000001);
    EXPECT_EQ(vxcrash_async_cfe_entry_apply(&task, 0, &state, &e, &out), VXCRASH_ENOTSUP);
}

TEST(CrashCompactUnwindApply, X86FrameReadsFourByteWords) {
    // 32-bit addresses need memory below 4 GiB.
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto* words = static_cast<uint32_t*>(page);
    // The cast to 32 bits loses nothing, because MAP_32BIT on Linux places the mapping in the low
    // 2 GiB.
    uint32_t base = (uint32_t)(uintptr_t)page;
    words[4] = 0xE1;       // ebx at ebp - 4
    words[5] = base + 40;  // saved ebp
    words[6] = 0x8048000;  // return address
    vxcrash_async_thread_state_t state, out;
    vxcrash_async_thread_state_init(&state, VXCRASH_CPU_TYPE_X86);
    // ebp = base + 20 points at words[5]. Offset field 1 puts ebx one 4-byte word below it, at
    // words[4], and the return address sits at ebp + 4.
    vxcrash_async_thread_state_set_reg(&state, VXCRASH_REG_FP, base + 20);
    vxcrash_async_task_t task;
    vxcrash_async_task_init(&task);
    vxcrash_async_cfe_entry_t e;
    ASSERT_EQ(vxcrash_async_cfe_entry_init(&e, VXCRASH_CPU_TYPE_X86, 0x01010000 | 1), VXCRASH_ESUCCESS);
    ASSERT_EQ(vxcrash_async_cfe_entry_apply(&task, 0, &state, &e, &out), VXCRASH_ESUCCESS);
    EXPECT_EQ(vxcrash_async_thread_state_get_reg(&out, VXCRASH_REG_IP), 0x8048000u);
    EXPECT_EQ(vxcrash_async_thread_state_get_reg(&out, VXCRASH_REG_FP), base + 40u);
    // sp = ebp + 8, which is past the saved ebp and the return address at 4 bytes each.
    EXPECT_EQ(vxcrash_async_thread_state_get_reg(&out, VXCRASH_REG_SP), base + 28u);
    EXPECT_EQ(vxcrash_async_thread_state_get_reg(&out, VXCRASH_X86_EBX), 0xE1u);
    munmap(page, 4096);
}

// The compact-unwind frame reader finds an image's section through the image list.
TEST(CrashCompactUnwindFrameReader, StepsThroughAnImageThatCarriesTheSection) {
    // An image whose functions start 0x1000 bytes after its header; the frame
    // at 0x1800 is frameless with 32 bytes (kEncB).
    Section section = makeSection();
    auto list = std::make_unique<vxcrash_async_image_list_t>();
    vxcrash_async_image_t image{};
    // Function offsets in the section count from header_address, so the section's function 0x1800
    // is at address 0x10001800.
    image.header_address = 0x10000000;
    image.start = 0x10000000;
    image.end = 0x10004000;
    image.machine = 62;  // x86-64
    // The section is read in place from the test's own buffer, which must stay alive while the
    // cursor steps.
    image.unwind_info = (uintptr_t)section.bytes.data();
    image.unwind_info_size = section.bytes.size();
    ASSERT_EQ(vxcrash_async_image_list_append(list.get(), &image), VXCRASH_ESUCCESS);

    // Word 3 is the top word of the 32-byte kEncB frame that starts at stack[0], so it holds the
    // return address 0x10001004.
    uint64_t stack[8] = {0, 0, 0, 0x10001004, 0, 0, 0, 0};
    vxcrash_async_thread_state_t state;
    vxcrash_async_thread_state_init(&state, VXCRASH_CPU_TYPE_X86_64);
    vxcrash_async_thread_state_set_reg(&state, VXCRASH_REG_IP, 0x10001810);
    vxcrash_async_thread_state_set_reg(&state, VXCRASH_REG_SP, (uint64_t)(uintptr_t)stack);
    vxcrash_async_task_t task;
    vxcrash_async_task_init(&task);
    vxcrash_async_frame_cursor_t cursor;
    vxcrash_async_frame_cursor_init(&cursor, &task, &state, list.get());
    const vxcrash_async_frame_reader_t readers[] = {vxcrash_async_cfe_frame_reader};
    // Two steps are needed before the cursor reports the caller's pc and sp.
    ASSERT_EQ(vxcrash_async_frame_cursor_next_with_readers(&cursor, readers, 1), VXCRASH_FRAME_ESUCCESS);
    ASSERT_EQ(vxcrash_async_frame_cursor_next_with_readers(&cursor, readers, 1), VXCRASH_FRAME_ESUCCESS);
    uint64_t pc, sp;
    ASSERT_EQ(vxcrash_async_frame_cursor_get_reg(&cursor, VXCRASH_REG_IP, &pc), VXCRASH_FRAME_ESUCCESS);
    ASSERT_EQ(vxcrash_async_frame_cursor_get_reg(&cursor, VXCRASH_REG_SP, &sp), VXCRASH_FRAME_ESUCCESS);
    EXPECT_EQ(pc, 0x10001004u);
    // sp moves past the whole 32-byte frame.
    EXPECT_EQ(sp, (uint64_t)(uintptr_t)&stack[4]);
    // The caller at 0x10001004 (function 0x1000, frame based) needs a frame pointer it lacks.
    EXPECT_NE(vxcrash_async_frame_cursor_next_with_readers(&cursor, readers, 1), VXCRASH_FRAME_ESUCCESS);
}

}  // namespace
