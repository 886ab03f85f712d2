// Pure data tests of the unwinding pieces: thread state tables, LEB128,
// checked reads, DWARF expressions, the frame-pointer reader and the cursor
// (the compact-unwind pieces are in CompactUnwindTests.cpp). Nothing here
// raises a signal or walks a real stack.
#include "CrashReporter/VXCrashDwarfUnwind.h"
#include "CrashReporter/VXCrashFrameCursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// --- thread state ------------------------------------------------------------

TEST(CrashThreadState, RegisterNamesAndCountsFollowTheTables) {
    vxcrash_async_thread_state_t s64, s32;
    ASSERT_EQ(vxcrash_async_thread_state_init(&s64, VXCRASH_CPU_TYPE_X86_64), VXCRASH_ESUCCESS);
    ASSERT_EQ(vxcrash_async_thread_state_init(&s32, VXCRASH_CPU_TYPE_X86), VXCRASH_ESUCCESS);
    // x86-64 tables have 21 generic registers of 8 bytes each, and x86 tables have 16 of 4 bytes.
    // Both are read back from the state that init filled in.
    EXPECT_EQ(vxcrash_async_thread_state_get_reg_count(&s64), 21u);
    EXPECT_EQ(vxcrash_async_thread_state_get_reg_count(&s32), 16u);
    EXPECT_EQ(vxcrash_async_thread_state_get_greg_size(&s64), 8u);
    EXPECT_EQ(vxcrash_async_thread_state_get_greg_size(&s32), 4u);
    EXPECT_EQ(vxcrash_async_thread_state_get_stack_direction(&s64), VXCRASH_STACK_DIRECTION_DOWN);

    // Index i of this array must be the name of generic register number i, so the list keeps the
    // table order and not the DWARF order.
    const char* names64[] = {"rip", "rbp", "rsp", "rax", "rbx", "rcx", "rdx",    "rdi", "rsi", "r8", "r9",
                             "r10", "r11", "r12", "r13", "r14", "r15", "rflags", "cs",  "fs",  "gs"};
    for (vxcrash_regnum_t i = 0; i < 21; ++i)
        EXPECT_STREQ(vxcrash_async_thread_state_get_reg_name(&s64, i), names64[i]) << i;
    // The 32-bit order (eax, edx, ecx, ebx, then esi, edi) differs from the 64-bit one, so the two
    // name loops cannot share an array.
    const char* names32[] = {"eip", "ebp",    "esp",    "eax", "edx", "ecx", "ebx", "esi",
                             "edi", "eflags", "trapno", "cs",  "ds",  "es",  "fs",  "gs"};
    for (vxcrash_regnum_t i = 0; i < 16; ++i)
        EXPECT_STREQ(vxcrash_async_thread_state_get_reg_name(&s32, i), names32[i]) << i;

    vxcrash_async_thread_state_t other;
    // ARM64 is refused with ENOTSUP instead of being set up with tables of its own.
    EXPECT_EQ(vxcrash_async_thread_state_init(&other, VXCRASH_CPU_TYPE_ARM64), VXCRASH_ENOTSUP);
}

TEST(CrashThreadState, DwarfNumbersMapBothWays) {
    vxcrash_async_thread_state_t s64, s32;
    vxcrash_async_thread_state_init(&s64, VXCRASH_CPU_TYPE_X86_64);
    vxcrash_async_thread_state_init(&s32, VXCRASH_CPU_TYPE_X86);
    // Each case pairs a generic register with its DWARF number, and the loop maps both ways so the
    // pair must round-trip. For example, x86-64 rdx is DWARF 1 and rbx is DWARF 3, unlike their
    // generic order.
    struct Case {
        vxcrash_async_thread_state_t* state;
        vxcrash_regnum_t generic;
        uint64_t dwarf;
    } cases[] = {
        {&s64, VXCRASH_X86_64_RAX, 0},  {&s64, VXCRASH_X86_64_RDX, 1},     {&s64, VXCRASH_X86_64_RBX, 3},
        {&s64, VXCRASH_X86_64_RBP, 6},  {&s64, VXCRASH_X86_64_RSP, 7},     {&s64, VXCRASH_X86_64_R8, 8},
        {&s64, VXCRASH_X86_64_R15, 15}, {&s64, VXCRASH_X86_64_RFLAGS, 49}, {&s64, VXCRASH_X86_64_GS, 55},
        {&s32, VXCRASH_X86_EAX, 0},     {&s32, VXCRASH_X86_ECX, 1},        {&s32, VXCRASH_X86_EBP, 4},
        {&s32, VXCRASH_X86_EIP, 8},
    };
    for (const Case& c : cases) {
        vxcrash_regnum_t generic;
        uint64_t dwarf;
        // Streaming c.dwarf into the assertion names the failing DWARF number in the test output.
        ASSERT_TRUE(vxcrash_async_thread_state_map_dwarf_to_reg(c.state, c.dwarf, &generic)) << c.dwarf;
        EXPECT_EQ(generic, c.generic);
        ASSERT_TRUE(vxcrash_async_thread_state_map_reg_to_dwarf(c.state, c.generic, &dwarf));
        EXPECT_EQ(dwarf, c.dwarf);
    }
    uint64_t dwarf;
    vxcrash_regnum_t generic;
    // Mapping is partial in both directions: generic rip has no DWARF number here, and DWARF
    // number 16 has no generic register.
    EXPECT_FALSE(vxcrash_async_thread_state_map_reg_to_dwarf(&s64, VXCRASH_X86_64_RIP, &dwarf));
    EXPECT_FALSE(vxcrash_async_thread_state_map_dwarf_to_reg(&s64, 16, &generic));
}

TEST(CrashThreadState, VolatileRegistersAreClearedAndX86ValuesAre32Bit) {
    vxcrash_async_thread_state_t s;
    vxcrash_async_thread_state_init(&s, VXCRASH_CPU_TYPE_X86_64);
    // Giving all 21 registers a value (100 + i) marks each one present, so any register missing
    // afterwards was removed by the clear.
    for (vxcrash_regnum_t i = 0; i < 21; ++i) vxcrash_async_thread_state_set_reg(&s, i, 100 + i);
    vxcrash_async_thread_state_clear_volatile_regs(&s);
    std::vector<vxcrash_regnum_t> kept;
    for (vxcrash_regnum_t i = 0; i < 21; ++i)
        if (vxcrash_async_thread_state_has_reg(&s, i)) kept.push_back(i);
    // By the name table, the survivors are rbp, rsp, rbx and r12 through r15. rip, rflags, the
    // segment registers and the other general registers are all cleared.
    EXPECT_EQ(kept, (std::vector<vxcrash_regnum_t>{1, 2, 4, 13, 14, 15, 16}));

    vxcrash_async_thread_state_t x86;
    vxcrash_async_thread_state_init(&x86, VXCRASH_CPU_TYPE_X86);
    // An x86 state keeps only 32 bits: 0x1234567890 is stored as its low word 0x34567890.
    vxcrash_async_thread_state_set_reg(&x86, VXCRASH_X86_EBX, 0x1234567890ull);
    EXPECT_EQ(vxcrash_async_thread_state_get_reg(&x86, VXCRASH_X86_EBX), 0x34567890ull);
}

TEST(CrashThreadState, UcontextFillsEveryRegister) {
    ucontext_t uc;
    memset(&uc, 0, sizeof(uc));
    uc.uc_mcontext.gregs[REG_RIP] = 0x1111;
    uc.uc_mcontext.gregs[REG_RSP] = 0x2222;
    uc.uc_mcontext.gregs[REG_R15] = 0x3333;
    // Under glibc, REG_CSGSFS packs cs in bits 0 to 15, gs in bits 16 to 31 and fs in bits 32 to
    // 47. Here cs is 0x33, gs is 0 and fs is 0x2b, and the asserts below expect those to be split
    // out.
    uc.uc_mcontext.gregs[REG_CSGSFS] = (greg_t)((0x2bull << 32) | (0x0ull << 16) | 0x33ull);
    vxcrash_async_thread_state_t s;
    vxcrash_async_thread_state_ucontext_init(&s, &uc);
    for (vxcrash_regnum_t i = 0; i < 21; ++i) EXPECT_TRUE(vxcrash_async_thread_state_has_reg(&s, i));
    EXPECT_EQ(vxcrash_async_thread_state_get_reg(&s, VXCRASH_X86_64_RIP), 0x1111u);
    EXPECT_EQ(vxcrash_async_thread_state_get_reg(&s, VXCRASH_X86_64_RSP), 0x2222u);
    EXPECT_EQ(vxcrash_async_thread_state_get_reg(&s, VXCRASH_X86_64_R15), 0x3333u);
    EXPECT_EQ(vxcrash_async_thread_state_get_reg(&s, VXCRASH_X86_64_CS), 0x33u);
    EXPECT_EQ(vxcrash_async_thread_state_get_reg(&s, VXCRASH_X86_64_FS), 0x2bu);
}

// --- LEB128 ----------------------------------------------------------------------

TEST(CrashLeb128, DecodesValuesAndReportsTheirLength) {
    // Worked case: e5 8e 26 gives 0x65 + (0x0e << 7) + (0x26 << 14) = 101 + 1792 + 622592 =
    // 624485. With c0 bb 78, bit 20 is the sign bit, so signed reads give 1973696 − 2^21 =
    // −123456. A lone 0x7f is 127 unsigned and −1 signed.
    struct Case {
        std::vector<uint8_t> bytes;
        uint64_t unsignedValue;
        int64_t signedValue;
    } cases[] = {
        {{0x00}, 0, 0},
        {{0x02}, 2, 2},
        {{0x7f}, 127, -1},
        {{0x80, 0x01}, 128, 128},
        {{0xe5, 0x8e, 0x26}, 624485, 624485},
        {{0xc0, 0xbb, 0x78}, 1973696, -123456},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, UINT64_MAX, -1},
    };
    for (const Case& c : cases) {
        vxcrash_async_mobject_t m;
        // The object's address is the buffer's own address, so reads at m.address with offset 0
        // land on the first encoded byte.
        vxcrash_async_mobject_init(&m, (uintptr_t)c.bytes.data(), c.bytes.size(), c.bytes.data());
        uint64_t u;
        int64_t s;
        size_t n;
        ASSERT_EQ(vxcrash_async_mobject_read_uleb128(&m, m.address, 0, &u, &n), VXCRASH_ESUCCESS);
        EXPECT_EQ(u, c.unsignedValue);
        // n is the number of bytes consumed, so it must cover the whole encoding, including the
        // last byte with its high bit clear.
        EXPECT_EQ(n, c.bytes.size());
        ASSERT_EQ(vxcrash_async_mobject_read_sleb128(&m, m.address, 0, &s, &n), VXCRASH_ESUCCESS);
        EXPECT_EQ(s, c.signedValue);
        EXPECT_EQ(n, c.bytes.size());
    }
}

TEST(CrashLeb128, RejectsOverlongAndTruncatedValues) {
    // Ten continuation bytes and a final 0x01 would need 77 bits. Such a value is refused as
    // unsupported rather than being wrapped into 64 bits.
    std::vector<uint8_t> overlong(11, 0x80);
    overlong.back() = 0x01;
    vxcrash_async_mobject_t m;
    vxcrash_async_mobject_init(&m, (uintptr_t)overlong.data(), overlong.size(), overlong.data());
    uint64_t u;
    int64_t s;
    size_t n;
    EXPECT_EQ(vxcrash_async_mobject_read_uleb128(&m, m.address, 0, &u, &n), VXCRASH_ENOTSUP);
    EXPECT_EQ(vxcrash_async_mobject_read_sleb128(&m, m.address, 0, &s, &n), VXCRASH_ENOTSUP);

    // Here every byte has its continuation bit set and the object ends first. That gives EINVAL,
    // which keeps "truncated" apart from "too long" (ENOTSUP).
    std::vector<uint8_t> cut = {0x80, 0x80};
    vxcrash_async_mobject_init(&m, (uintptr_t)cut.data(), cut.size(), cut.data());
    EXPECT_EQ(vxcrash_async_mobject_read_uleb128(&m, m.address, 0, &u, &n), VXCRASH_EINVAL);
    EXPECT_EQ(vxcrash_async_mobject_read_sleb128(&m, m.address, 0, &s, &n), VXCRASH_EINVAL);
}

// Two pages are mapped and the second is made PROT_NONE. Any read that runs past pages + size
// reaches memory that cannot be read.
struct CrashGuardedPage : ::testing::Test {
    uint8_t* pages = nullptr;
    long size = sysconf(_SC_PAGESIZE);
    void SetUp() override {
        void* p = mmap(nullptr, (size_t)size * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        pages = static_cast<uint8_t*>(p);
        ASSERT_EQ(mprotect(pages + size, (size_t)size, PROT_NONE), 0);
    }
    void TearDown() override { munmap(pages, (size_t)size * 2); }
};

// A value that ends just before an unreadable page decodes: only its own bytes are read.
TEST_F(CrashGuardedPage, TaskLeb128ReadsOnlyTheValuesBytes) {
    // end is the first byte of the guard page, so the three value bytes fill the last three
    // readable bytes.
    uint8_t* end = pages + size;
    end[-3] = 0xe5;
    end[-2] = 0x8e;
    end[-1] = 0x26;
    vxcrash_async_task_t task;
    vxcrash_async_task_init(&task);
    uint64_t u;
    int64_t s;
    size_t n;
    // The offset is signed: base end with offset −3 addresses end[-3].
    ASSERT_EQ(vxcrash_async_task_read_uleb128(&task, (uintptr_t)end, -3, &u, &n), VXCRASH_ESUCCESS);
    EXPECT_EQ(u, 624485u);
    EXPECT_EQ(n, 3u);
    ASSERT_EQ(vxcrash_async_task_read_sleb128(&task, (uintptr_t)end, -3, &s, &n), VXCRASH_ESUCCESS);
    EXPECT_EQ(s, 624485);

    // 0xa6 keeps the continuation bit, so decoding would need end[0] in the guard page. The read
    // must fail with EINVAL rather than fault.
    end[-1] = 0xa6;  // now continues into the unreadable page
    // The task is flushed between the two reads, so the second read starts from the changed
    // memory.
    vxcrash_async_task_flush(&task);
    EXPECT_EQ(vxcrash_async_task_read_uleb128(&task, (uintptr_t)end, -3, &u, &n), VXCRASH_EINVAL);
}

TEST_F(CrashGuardedPage, CheckedReadsFailInsteadOfFaulting) {
    vxcrash_async_task_t task;
    vxcrash_async_task_init(&task);
    uint64_t v = 0;
    pages[size - 8] = 0x5a;
    // The eight bytes at size − 8 end exactly at the guard page, so this read succeeds.
    EXPECT_EQ(vxcrash_async_task_read_uint64(&task, (uintptr_t)pages, size - 8, &v), VXCRASH_ESUCCESS);
    EXPECT_EQ(v & 0xff, 0x5au);
    // Starting at size − 4, four of the eight bytes fall in the guard page. The read returns
    // EACCESS instead of faulting, as do reads at the guard page itself and at address 0.
    EXPECT_EQ(vxcrash_async_task_read_uint64(&task, (uintptr_t)pages, size - 4, &v), VXCRASH_EACCESS);
    EXPECT_EQ(vxcrash_async_task_read_uint64(&task, (uintptr_t)pages + size, 0, &v), VXCRASH_EACCESS);
    EXPECT_EQ(vxcrash_async_task_read_uint64(&task, 0, 0, &v), VXCRASH_EACCESS);
    // UINTPTR_MAX − 2 plus eight bytes wraps past the top of the address space. This gives EINVAL,
    // unlike an unreadable address, which gives EACCESS.
    EXPECT_EQ(vxcrash_async_task_read_uint64(&task, UINTPTR_MAX - 2, 0, &v), VXCRASH_EINVAL);
}

// Where the kernel refuses process_vm_readv, reads go through a pipe; its lock
// may be held by a thread parked for a report, which never lets go: the read
// then takes a pipe of its own instead of waiting for ever. A wait here
// shows as the test never ending (the CTest timeout); the bounded spin's
// length depends on the machine's load, so no wall-clock limit is set.
TEST_F(CrashGuardedPage, PipeReadsDoNotWaitForAHeldPipe) {
    // The pipe switch is set through a free function, not on an object, so it is turned off again
    // at the end and later tests read the default way.
    vxcrash_async_read_memory_use_pipe(true);
    pages[size - 8] = 0x5a;
    // The same three reads run twice: once with the shared pipe's lock free, and once with it
    // taken.
    for (bool held : {false, true}) {
        SCOPED_TRACE(held ? "pipe held" : "pipe free");
        // The lock is taken on the test's own thread, so the read cannot get it and must use a
        // pipe of its own.
        if (held) vxcrash_async_spinlock_lock(vxcrash_async_read_memory_pipe_lock());
        uint64_t v = 0;
        EXPECT_EQ(vxcrash_async_read_memory((uintptr_t)pages + size - 8, &v, sizeof(v)), VXCRASH_ESUCCESS);
        EXPECT_EQ(v & 0xff, 0x5au);
        // A read that straddles into the guard page gives EACCESS through the pipe too, just as
        // the checked task reads do.
        EXPECT_EQ(vxcrash_async_read_memory((uintptr_t)pages + size - 4, &v, sizeof(v)), VXCRASH_EACCESS);
        EXPECT_EQ(vxcrash_async_read_memory((uintptr_t)pages + size, &v, sizeof(v)), VXCRASH_EACCESS);
        if (held) vxcrash_async_spinlock_unlock(vxcrash_async_read_memory_pipe_lock());
    }
    // The shared pipe still works after the reads that went around it.
    uint64_t v = 0;
    EXPECT_EQ(vxcrash_async_read_memory((uintptr_t)pages + size - 8, &v, sizeof(v)), VXCRASH_ESUCCESS);
    EXPECT_EQ(v & 0xff, 0x5au);
    vxcrash_async_read_memory_use_pipe(false);
}

// --- DWARF expressions -------------------------------------------------------------

TEST(CrashDwarfExpression, EvaluatesStackAndRegisterOperations) {
    // word is read by the *(rbx + 8) case. rbx is set 8 bytes below word, so the dereference lands
    // exactly on it.
    uint64_t word = 0x1122334455667788ull;
    vxcrash_async_thread_state_t state;
    vxcrash_async_thread_state_init(&state, VXCRASH_CPU_TYPE_X86_64);
    // rsp is 1000, so breg7 results are plain sums: +16 gives 1016 and the SLEB128 byte 0x70 (−16)
    // gives 984.
    vxcrash_async_thread_state_set_reg(&state, VXCRASH_X86_64_RSP, 1000);
    vxcrash_async_thread_state_set_reg(&state, VXCRASH_X86_64_RBX, (uint64_t)(uintptr_t)&word - 8);

    // pushCfa chooses whether 2000 is on the stack before the program runs, and expected is the
    // value left on top at the end. The bra and skip offsets are two little-endian bytes, and
    // 0x0001 jumps over the one-byte lit5. In the swap case, 2 and 3 are swapped so minus computes
    // 3 − 2 = 1.
    struct Case {
        std::vector<uint8_t> program;
        bool pushCfa;
        uint64_t expected;
    } cases[] = {
        {{0x35}, false, 5},                                // lit5
        {{0x77, 0x10}, false, 1016},                       // breg7 (rsp) + 16
        {{0x77, 0x70}, false, 984},                        // breg7 - 16
        {{0x23, 0x08}, true, 2008},                        // cfa + 8
        {{0x08, 10, 0x08, 3, 0x1c}, false, 7},             // 10 - 3
        {{0x73, 0x08, 0x06}, false, word},                 // *(rbx + 8)
        {{0x31, 0x28, 0x01, 0x00, 0x35, 0x36}, false, 6},  // bra taken over lit5
        {{0x30, 0x28, 0x01, 0x00, 0x35}, false, 5},        // bra not taken
        {{0x2f, 0x01, 0x00, 0x35, 0x37}, false, 7},        // skip over lit5
        {{0x32, 0x33, 0x16, 0x1c}, false, 1},              // swap then 3 - 2
    };
    vxcrash_async_task_t task;
    vxcrash_async_task_init(&task);
    for (const Case& c : cases) {
        vxcrash_async_mobject_t m;
        vxcrash_async_mobject_init(&m, (uintptr_t)c.program.data(), c.program.size(), c.program.data());
        // cfa is passed only for the cases that ask for it; the others pass a null pointer.
        uint64_t cfa = 2000, result = 0;
        ASSERT_EQ(vxcrash_async_dwarf_expression_eval(&task, &m, m.address, m.length, &state,
                                                      c.pushCfa ? &cfa : nullptr, &result),
                  VXCRASH_ESUCCESS);
        EXPECT_EQ(result, c.expected);
    }
    // 0xfffd is −3, and the three bytes just read make the jump land back on the skip itself. The
    // evaluator must stop with some error, or this test never returns.
    std::vector<uint8_t> loop = {0x2f, 0xfd, 0xff};  // skip -3: itself, forever
    vxcrash_async_mobject_t m;
    vxcrash_async_mobject_init(&m, (uintptr_t)loop.data(), loop.size(), loop.data());
    uint64_t result;
    EXPECT_NE(vxcrash_async_dwarf_expression_eval(&task, &m, m.address, m.length, &state, nullptr, &result),
              VXCRASH_ESUCCESS);
}

// --- frame pointer reader and cursor --------------------------------------------------

TEST(CrashFramePointerReader, FollowsTheChainAndRefusesFramesMovingUp) {
    // Each frame record is two words, the saved frame pointer and then the return address. at(i)
    // is the address of stack[i], and a valid chain runs toward higher indexes: 2 → 6 → 10.
    uint64_t stack[16] = {};
    auto at = [&](size_t i) { return (uint64_t)(uintptr_t)&stack[i]; };
    stack[2] = at(6);
    stack[3] = 0x402222;
    stack[6] = at(10);
    stack[7] = 0x403333;
    stack[10] = at(1);  // points back up the stack: corrupt
    stack[11] = 0x404444;
    stack[12] = at(12);  // points at itself
    stack[13] = 0x405555;

    vxcrash_async_task_t task;
    vxcrash_async_task_init(&task);
    vxcrash_async_thread_state_t first, second, third;
    vxcrash_async_thread_state_init(&first, VXCRASH_CPU_TYPE_X86_64);
    vxcrash_async_thread_state_set_reg(&first, VXCRASH_REG_IP, 0x401111);
    vxcrash_async_thread_state_set_reg(&first, VXCRASH_REG_FP, at(2));
    vxcrash_async_thread_state_set_reg(&first, VXCRASH_X86_64_RBX, 9);

    // The first step has no previous state. The reader reads at(2) and at(3), giving fp at(6) and
    // ip 0x402222.
    ASSERT_EQ(vxcrash_async_fp_frame_reader(&task, nullptr, &first, nullptr, &second), VXCRASH_FRAME_ESUCCESS);
    EXPECT_EQ(vxcrash_async_thread_state_get_reg(&second, VXCRASH_REG_IP), 0x402222u);
    EXPECT_EQ(vxcrash_async_thread_state_get_reg(&second, VXCRASH_REG_FP), at(6));
    // The caller's stack pointer is just past the record: DWARF can take over.
    EXPECT_EQ(vxcrash_async_thread_state_get_reg(&second, VXCRASH_REG_SP), at(4));
    EXPECT_FALSE(vxcrash_async_thread_state_has_reg(&second, VXCRASH_X86_64_RBX));

    // From at(6), the record gives fp at(10) and ip 0x403333. The record at(10) itself is read
    // only on the next step.
    ASSERT_EQ(vxcrash_async_fp_frame_reader(&task, nullptr, &second, &first, &third), VXCRASH_FRAME_ESUCCESS);
    EXPECT_EQ(vxcrash_async_thread_state_get_reg(&third, VXCRASH_REG_FP), at(10));
    // A record whose link goes back up the stack is refused when read.
    vxcrash_async_thread_state_t fourth;
    // The record at(10) links to at(1), a lower address than the record itself, so the frame is
    // refused.
    EXPECT_EQ(vxcrash_async_fp_frame_reader(&task, nullptr, &third, &second, &fourth), VXCRASH_FRAME_EBADFRAME);

    // So is one that links to itself (a walk would repeat it without end).
    vxcrash_async_thread_state_t looping = first;
    // A frame pointer of at(12) reads a saved value equal to itself, which is refused as well.
    vxcrash_async_thread_state_set_reg(&looping, VXCRASH_REG_FP, at(12));
    EXPECT_EQ(vxcrash_async_fp_frame_reader(&task, nullptr, &looping, nullptr, &fourth), VXCRASH_FRAME_EBADFRAME);
    // And a record below the stack pointer.
    vxcrash_async_thread_state_set_reg(&looping, VXCRASH_REG_FP, at(2));
    // With sp at(4), a record at at(2) lies below the stack pointer.
    vxcrash_async_thread_state_set_reg(&looping, VXCRASH_REG_SP, at(4));
    EXPECT_EQ(vxcrash_async_fp_frame_reader(&task, nullptr, &looping, nullptr, &fourth), VXCRASH_FRAME_EBADFRAME);

    vxcrash_async_thread_state_set_reg(&first, VXCRASH_REG_FP, 0);
    EXPECT_EQ(vxcrash_async_fp_frame_reader(&task, nullptr, &first, nullptr, &second), VXCRASH_FRAME_ENOFRAME);
    vxcrash_async_thread_state_clear_reg(&first, VXCRASH_REG_FP);
    EXPECT_EQ(vxcrash_async_fp_frame_reader(&task, nullptr, &first, nullptr, &second), VXCRASH_FRAME_EBADFRAME);
}

// One entry per recordingReader call, true when that call got a previous state. The test clears it
// before walking.
std::vector<bool> g_previousSeen;

// Copies the current state and lowers ip by 0x1000, so a start of 0x3800 steps to 0x2800, 0x1800
// and then 0x800.
vxcrash_async_frame_cursor_error_t recordingReader(vxcrash_async_task_t*, vxcrash_async_image_list_t*,
                                                   const vxcrash_async_thread_state_t* current,
                                                   const vxcrash_async_thread_state_t* previous,
                                                   vxcrash_async_thread_state_t* next) {
    g_previousSeen.push_back(previous != nullptr);
    *next = *current;
    uint64_t ip = vxcrash_async_thread_state_get_reg(current, VXCRASH_REG_IP);
    vxcrash_async_thread_state_set_reg(next, VXCRASH_REG_IP, ip - 0x1000);
    return VXCRASH_FRAME_ESUCCESS;
}

// Always fails, so each step has to move on to the next reader in the array.
vxcrash_async_frame_cursor_error_t failingReader(vxcrash_async_task_t*, vxcrash_async_image_list_t*,
                                                 const vxcrash_async_thread_state_t*,
                                                 const vxcrash_async_thread_state_t*, vxcrash_async_thread_state_t*) {
    return VXCRASH_FRAME_EBADFRAME;
}

TEST(CrashFrameCursor, YieldsTheStartFirstAndEndsInTheFirstPage) {
    vxcrash_async_thread_state_t state;
    vxcrash_async_thread_state_init(&state, VXCRASH_CPU_TYPE_X86_64);
    vxcrash_async_thread_state_set_reg(&state, VXCRASH_REG_IP, 0x3800);
    vxcrash_async_task_t task;
    vxcrash_async_task_init(&task);
    vxcrash_async_frame_cursor_t cursor;
    ASSERT_EQ(vxcrash_async_frame_cursor_init(&cursor, &task, &state, nullptr), VXCRASH_ESUCCESS);

    g_previousSeen.clear();
    const vxcrash_async_frame_reader_t readers[] = {failingReader, recordingReader};
    std::vector<uint64_t> pcs;
    // The first next yields the start state without calling any reader. Each later next tries
    // failingReader and then recordingReader.
    while (vxcrash_async_frame_cursor_next_with_readers(&cursor, readers, 2) == VXCRASH_FRAME_ESUCCESS) {
        uint64_t pc;
        ASSERT_EQ(vxcrash_async_frame_cursor_get_reg(&cursor, VXCRASH_REG_IP, &pc), VXCRASH_FRAME_ESUCCESS);
        pcs.push_back(pc);
    }
    // The third step produced ip 0x800, below 0x1000, and the walk ended there instead of yielding
    // it. That is why the reader was called three times for three pcs.
    EXPECT_EQ(pcs, (std::vector<uint64_t>{0x3800, 0x2800, 0x1800}));
    // The step from the start had no previous frame; later ones had.
    EXPECT_EQ(g_previousSeen, (std::vector<bool>{false, true, true}));
    uint64_t value;
    // rax was never set in the start state, and asking for it gives ENOTSUP rather than a value.
    EXPECT_EQ(vxcrash_async_frame_cursor_get_reg(&cursor, VXCRASH_X86_64_RAX, &value), VXCRASH_FRAME_ENOTSUP);

    const vxcrash_async_frame_reader_t none[] = {failingReader};
    // Calling init again puts the cursor back at the start state for a second walk.
    vxcrash_async_frame_cursor_init(&cursor, &task, &state, nullptr);
    // With only a failing reader, the start state is still yielded, but the first real step
    // returns that reader's EBADFRAME.
    EXPECT_EQ(vxcrash_async_frame_cursor_next_with_readers(&cursor, none, 1), VXCRASH_FRAME_ESUCCESS);
    EXPECT_EQ(vxcrash_async_frame_cursor_next_with_readers(&cursor, none, 1), VXCRASH_FRAME_EBADFRAME);
}

TEST(CrashFrameCursor, ErrorTexts) {
    EXPECT_STREQ(vxcrash_frame_strerror(0), "No error");
    EXPECT_STREQ(vxcrash_frame_strerror(2), "No frames are available");
    EXPECT_STREQ(vxcrash_frame_strerror(7), "Invalid register");
    // A code outside the known set gets the fallback text, not an empty or missing string.
    EXPECT_STREQ(vxcrash_frame_strerror(99), "Unhandled error code");
}

}  // namespace
