// Real stack walks of this process, each in a child process so that a walker
// fault cannot take the test runner down.
#include "CrashReporter/VXCrashCompactUnwind.h"
#include "CrashReporter/VXCrashDwarfUnwind.h"
#include "CrashReporter/VXCrashFrameCursor.h"
#include "tests/CrashReporter/CrashTestSupport.h"
#include "tests/CrashReporter/NoInline.h"
#include "tests/CrashReporter/WalkChain.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <cstring>
#include <pthread.h>
#include <sstream>
#include <vector>

namespace {

// Image list shared by every walk and test in the process. images() creates it on first use and it
// is never freed, so all walks, the kept-row checks and the image-list test see one list and one
// generation counter.
vxcrash_async_image_list_t* g_images = nullptr;

// Lazy creation: the list is allocated and initialised only while g_images is null, so every later
// call returns the same list.
vxcrash_async_image_list_t* images() {
    if (g_images == nullptr) {
        g_images = new vxcrash_async_image_list_t();
        vxcrash_async_image_list_init(g_images);
    }
    return g_images;
}

// Null unless a test sets it, so walks decode rows themselves. A test that sets it does so inside
// its child process, so other tests still start with no cache.
vxcrash_async_unwind_cache_t* g_keptRows = nullptr;  // rows kept across walks, when set

// Walks from the given registers and records each frame's instruction pointer in record->pcs. It
// stops when the array is full, when a step reports anything but success, or when the ip cannot be
// read. A null readers argument selects the cursor's own stepping; otherwise only the given
// readers are tried.
void walkFrom(WalkRecord* record, const vxcrash_async_thread_state_t* state,
              const vxcrash_async_frame_reader_t* readers, size_t readerCount) {
    vxcrash_async_task_t task;
    vxcrash_async_task_init(&task);
    // Passing a null cache leaves the walk decoding every row; a non-null one lets rows be looked
    // up and kept across walks.
    vxcrash_async_task_set_unwind_cache(&task, g_keptRows);
    vxcrash_async_frame_cursor_t cursor;
    vxcrash_async_frame_cursor_init(&cursor, &task, state, images());
    record->count = 0;
    // The bound is the array's length, so a looping or very deep stack ends the walk instead of
    // overrunning pcs.
    while (record->count < sizeof(record->pcs) / sizeof(record->pcs[0])) {
        auto err = readers == nullptr ? vxcrash_async_frame_cursor_next(&cursor)
                                      : vxcrash_async_frame_cursor_next_with_readers(&cursor, readers, readerCount);
        if (err != VXCRASH_FRAME_ESUCCESS) break;
        uint64_t pc;
        if (vxcrash_async_frame_cursor_get_reg(&cursor, VXCRASH_REG_IP, &pc) != VXCRASH_FRAME_ESUCCESS) break;
        record->pcs[record->count++] = pc;
    }
    vxcrash_async_frame_cursor_free(&cursor);
}

// Readers used by walkBody. Null means the cursor's own step. Only the DWARF-only test sets them,
// inside its child.
const vxcrash_async_frame_reader_t* g_readers = nullptr;
size_t g_readerCount = 0;

// Callback for vxcrash_async_thread_state_current. Its context is the WalkRecord that
// walkCurrentStack passed through, and it walks with g_readers when those are set.
vxcrash_error_t walkBody(vxcrash_async_thread_state_t* state, void* context) {
    walkFrom(static_cast<WalkRecord*>(context), state, g_readers, g_readerCount);
    return VXCRASH_ESUCCESS;
}

// Hex listing of the expected addresses followed by every walked pc, used only in failure
// messages.
std::string listing(const WalkRecord& r) {
    std::ostringstream out;
    out << std::hex << "c=" << r.cStart << " b<-" << r.returnIntoB << " a<-" << r.returnIntoA << " caller<-"
        << r.returnIntoCaller << " walked:";
    for (size_t i = 0; i < r.count; ++i) out << " " << r.pcs[i];
    return out.str();
}

// The walk must show a frame in c, then b, a and a's caller, by their return addresses.
std::string checkChain(const WalkRecord& r) {
    // Starting at 1 and requiring i + 2 < count keeps pcs[i-1], pcs[i+1] and pcs[i+2] in range. A
    // walk of fewer than four pcs can therefore never match.
    for (size_t i = 1; i + 2 < r.count; ++i) {
        if (r.pcs[i] != r.returnIntoB) continue;
        // The frame in c is matched by range rather than by exact value. For example, with cStart
        // 0x1000 any pc from 0x1001 to 0x1fff is accepted.
        bool inC = r.pcs[i - 1] > r.cStart && r.pcs[i - 1] < r.cStart + 4096;
        if (inC && r.pcs[i + 1] == r.returnIntoA && r.pcs[i + 2] == r.returnIntoCaller) return "";
    }
    return "no c, b, a sequence: " + listing(r);
}

}  // namespace

// Captures the calling thread's registers and walks from them through walkBody.
void walkCurrentStack(WalkRecord* record) { vxcrash_async_thread_state_current(walkBody, record); }

// Starts a walk from a bare frame pointer and pc on x86-64. Only fp and ip are set, and only the
// frame-pointer reader is offered, so the walk can do nothing but follow the saved-fp chain.
void walkFromFramePointer(WalkRecord* record, uint64_t fp, uint64_t pc) {
    vxcrash_async_thread_state_t state;
    vxcrash_async_thread_state_init(&state, VXCRASH_CPU_TYPE_X86_64);
    vxcrash_async_thread_state_set_reg(&state, VXCRASH_REG_FP, fp);
    vxcrash_async_thread_state_set_reg(&state, VXCRASH_REG_IP, pc);
    const vxcrash_async_frame_reader_t readers[] = {vxcrash_async_fp_frame_reader};
    walkFrom(record, &state, readers, 1);
}

namespace {

// Chain functions built with frame pointers, walked with the cursor's own stepping; the walk must
// contain c, b, a and a's caller in that order.
TEST(CrashStackWalk, CurrentThreadWithFramePointers) {
    auto result = crashtest::runInChild([] {
        WalkRecord record;
        walk_fp::a(&record);
        return checkChain(record);
    });
    EXPECT_TRUE(result.exited && result.status == 0) << crashtest::describe(result);
}

// The same chain built without frame pointers, so following the saved-fp chain alone cannot
// produce the frames.
TEST(CrashStackWalk, CurrentThreadWithoutFramePointers) {
    auto result = crashtest::runInChild([] {
        WalkRecord record;
        walk_nofp::a(&record);
        return checkChain(record);
    });
    EXPECT_TRUE(result.exited && result.status == 0) << crashtest::describe(result);
}

TEST(CrashStackWalk, DwarfReaderAloneWalksCodeWithoutFramePointers) {
    auto result = crashtest::runInChild([] {
        // Restricts walkBody to the DWARF reader. Because the assignment happens in the child,
        // other tests keep the default step.
        static const vxcrash_async_frame_reader_t readers[] = {vxcrash_async_dwarf_frame_reader};
        g_readers = readers;
        g_readerCount = 1;
        WalkRecord record;
        walk_nofp::a(&record);
        return checkChain(record);
    });
    EXPECT_TRUE(result.exited && result.status == 0) << crashtest::describe(result);
}

TEST(CrashStackWalk, FramePointerReaderAloneFollowsTheChain) {
    auto result = crashtest::runInChild([] {
        WalkRecord record;
        record.framePointerOnly = true;
        walk_fp::a(&record);
        // Unlike checkChain, this demands the chain at the very start of the walk: pcs[0] must be
        // exactly cStart + 1 and pcs[1] to pcs[3] the three return addresses, with no frames
        // before or between.
        if (record.count < 4 || record.pcs[0] != record.cStart + 1 || record.pcs[1] != record.returnIntoB ||
            record.pcs[2] != record.returnIntoA || record.pcs[3] != record.returnIntoCaller)
            return "frame-pointer walk: " + listing(record);
        return std::string();
    });
    EXPECT_TRUE(result.exited && result.status == 0) << crashtest::describe(result);
}

// Hand-written code without unwind information, between functions without
// frame pointers: one frame-pointer step, then DWARF again.
TEST(CrashStackWalk, DwarfTakesOverAgainAfterAFramePointerStep) {
    auto result = crashtest::runInChild([] {
        WalkRecord record;
        walk_nofp::aThroughTrampoline(&record);
        // returnIntoB must be the trampoline's return point. That shows c was called from the
        // trampoline; otherwise checkChain would pass without the walk ever stepping through it.
        if (record.returnIntoB != (uint64_t)(uintptr_t)vxtest_fp_trampoline_return)
            return std::string("the trampoline did not call c");
        return checkChain(record);
    });
    EXPECT_TRUE(result.exited && result.status == 0) << crashtest::describe(result);
}

// A frame record that links to itself, under a pc the unwind tables do not
// cover: the walk ends instead of repeating the frame.
TEST(CrashStackWalk, AFramePointerChainThatPointsAtItselfEndsTheWalk) {
    auto result = crashtest::runInChild([] {
        // A fake stack holding one x86-64 frame record, saved fp followed by return address.
        // stack[4] holds its own address and stack[5] the trampoline's return point, so a
        // frame-pointer step lands on the same record with the same pc.
        uint64_t stack[8] = {};
        stack[4] = (uint64_t)(uintptr_t)&stack[4];
        stack[5] = (uint64_t)(uintptr_t)vxtest_fp_trampoline_return;
        vxcrash_async_thread_state_t state;
        vxcrash_async_thread_state_init(&state, VXCRASH_CPU_TYPE_X86_64);
        vxcrash_async_thread_state_set_reg(&state, VXCRASH_REG_IP, (uint64_t)(uintptr_t)vxtest_fp_trampoline_return);
        vxcrash_async_thread_state_set_reg(&state, VXCRASH_REG_SP, (uint64_t)(uintptr_t)&stack[0]);
        vxcrash_async_thread_state_set_reg(&state, VXCRASH_REG_FP, (uint64_t)(uintptr_t)&stack[4]);
        WalkRecord record;
        walkFrom(&record, &state, nullptr, 0);
        // Two pcs are allowed: the starting pc and one step through the record. A third pc means
        // the same record was followed again.
        if (record.count > 2) return "the looping record was followed: " + listing(record);
        return std::string();
    });
    EXPECT_TRUE(result.exited && result.status == 0) << crashtest::describe(result);
}

// Rows whose pc is non-zero are counted as kept.
size_t keptRowCount(const vxcrash_async_unwind_cache_t& cache) {
    size_t n = 0;
    for (const auto& row : cache.rows) n += row.pc != 0 ? 1 : 0;
    return n;
}

// Rows kept across walks give the same frames as decoding; a change of the
// images empties them.
TEST(CrashStackWalk, RowsKeptAcrossWalksGiveTheSameFrames) {
    auto result = crashtest::runInChild([] {
        auto cache = std::make_unique<vxcrash_async_unwind_cache_t>();
        vxcrash_async_unwind_cache_init(cache.get());
        // cold is walked while g_keptRows is still null, so its frame count is what decoding alone
        // gives. The warm walks below must match it.
        WalkRecord cold, warm;
        walk_nofp::a(&cold);
        g_keptRows = cache.get();
        walk_nofp::a(&warm);  // fills the cache
        size_t kept = keptRowCount(*cache);
        walk_nofp::a(&warm);  // reads it
        if (std::string error = checkChain(warm); !error.empty()) return error;
        // At least 5 kept rows shows the cache was actually filled. The warm walk must also have
        // the same frame count as the cold one.
        if (kept < 5 || warm.count != cold.count)
            return "kept " + std::to_string(kept) + " rows; " + listing(cold) + " / " + listing(warm);

        // A made-up image from 0x10000 to 0x20000. The test only needs appending it to change the
        // list's generation, which is checked straight after.
        vxcrash_async_image_t generated{};
        generated.start = generated.header_address = 0x10000;
        generated.end = 0x20000;
        uint64_t before = images()->generation;
        if (vxcrash_async_image_list_append(images(), &generated) != VXCRASH_ESUCCESS || images()->generation == before)
            return std::string("appending an image kept the generation");
        walk_nofp::a(&warm);
        // After the images change, the next walk must move the cache to the new generation. It
        // must also keep no more rows than before, so rows kept for the old images were not added
        // to.
        if (cache->generation != images()->generation || keptRowCount(*cache) > kept)
            return std::string("rows of the old images were kept");
        return checkChain(warm);
    });
    EXPECT_TRUE(result.exited && result.status == 0) << crashtest::describe(result);
}

// Every row of a deep walk stays kept, wherever the images were loaded: two
// of its pcs that meet in one place of the cache must not push each other
// out (then every walk decodes again). Scattered pcs stand for a walk
// through 64 functions of several images.
TEST(CrashStackWalk, KeptRowsOfADeepWalkAllStay) {
    auto cache = std::make_unique<vxcrash_async_unwind_cache_t>();
    vxcrash_async_unwind_cache_init(cache.get());
    // A fixed seed and a linear congruential step give the same 64 pcs on every run.
    uint64_t seed = 0x243F6A8885A308D3ull;
    std::vector<uint64_t> pcs;
    for (int i = 0; i < 64; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // Each pc takes 32 bits from the middle of the state, added above 0x7f0000000000. The pcs
        // therefore scatter over a 4 GiB span instead of sitting together.
        pcs.push_back(0x7f0000000000ull + ((seed >> 20) & 0xffffffffull));
    }
    // The second round keeps every pc again. Keeping a pc that is already present must not
    // displace a different pc's row.
    for (int round = 0; round < 2; ++round) {
        for (uint64_t pc : pcs) {
            vxcrash_async_unwind_row_t row{};
            row.pc = pc;
            row.cfa_offset = 16;
            vxcrash_async_unwind_cache_keep(cache.get(), 1, &row);
        }
    }
    size_t found = 0;
    for (uint64_t pc : pcs) {
        vxcrash_async_unwind_row_t row{};
        // A hit counts only when lookup succeeds and hands back the row for that same pc.
        found += vxcrash_async_unwind_cache_lookup(cache.get(), 1, pc, &row) && row.pc == pc ? 1 : 0;
    }
    EXPECT_EQ(found, pcs.size());
    vxcrash_async_unwind_row_t row{};
    EXPECT_FALSE(vxcrash_async_unwind_cache_lookup(cache.get(), 2, pcs[0], &row));  // another generation
}

// Code ranges kept across walks are found only for the generation of the
// image list they were kept for; keeping one for another generation drops
// the others, and the oldest goes when more are kept than fit.
TEST(CrashStackWalk, CodeRangesKeptAcrossWalksHoldForTheirGeneration) {
    auto cache = std::make_unique<vxcrash_async_unwind_cache_t>();
    vxcrash_async_unwind_cache_init(cache.get());
    const vxcrash_async_code_range_t text{0x400000, 0x480000}, library{0x7f0000001000, 0x7f0000009000};
    vxcrash_async_unwind_cache_keep_code(cache.get(), 1, &text);
    vxcrash_async_unwind_cache_keep_code(cache.get(), 1, &library);
    vxcrash_async_unwind_cache_keep_code(cache.get(), 1, &text);  // kept once
    struct Case {
        uint64_t generation;
        uint64_t pc;
        uintptr_t start;  // 0: not found
    };
    // The cases show ranges are half-open and tied to their generation. Start and end - 1 are
    // found, while end (0x480000) and one byte below start are not. Generation 2 misses even
    // though 0x400100 lies inside text.
    const Case cases[] = {
        {1, 0x400000, text.start},          {1, 0x47ffff, text.start}, {1, 0x480000, 0},
        {1, 0x7f0000008fff, library.start}, {1, 0x3fffff, 0},          {2, 0x400100, 0},
    };
    for (const Case& c : cases) {
        vxcrash_async_code_range_t found{};
        bool known = vxcrash_async_unwind_cache_find_code(cache.get(), c.generation, c.pc, &found);
        EXPECT_EQ(known ? found.start : 0, c.start) << std::hex << c.pc << " in generation " << c.generation;
    }

    // Keeping a range under generation 2 drops the generation-1 ranges. Afterwards text is gone
    // and only library is found.
    vxcrash_async_unwind_cache_keep_code(cache.get(), 2, &library);
    vxcrash_async_code_range_t found{};
    EXPECT_FALSE(vxcrash_async_unwind_cache_find_code(cache.get(), 2, 0x400100, &found));
    EXPECT_TRUE(vxcrash_async_unwind_cache_find_code(cache.get(), 2, 0x7f0000001000, &found));
    // Keeps VXCRASH_CODE_RANGES new 4 KiB ranges at i MiB. With library already present that is
    // one more than fit, so library, the oldest, is pushed out, while the first new range at 1 MiB
    // stays.
    for (uintptr_t i = 1; i <= VXCRASH_CODE_RANGES; ++i) {
        const vxcrash_async_code_range_t range{i << 20, (i << 20) + 0x1000};
        vxcrash_async_unwind_cache_keep_code(cache.get(), 2, &range);
    }
    EXPECT_FALSE(vxcrash_async_unwind_cache_find_code(cache.get(), 2, 0x7f0000001000, &found));
    EXPECT_TRUE(vxcrash_async_unwind_cache_find_code(cache.get(), 2, (uintptr_t)1 << 20, &found));
}

// Return address of each recursion depth. Depths 0 to 20 are used, so the array has room to spare.
uint64_t g_recursionReturns[24];

// Each level records its own return address before recursing. The empty asm with a memory clobber
// after the call leaves work after the call, so the call is not turned into a jump and every level
// keeps its own frame.
CRASHTEST_NOINLINE void recurse(WalkRecord* record, int depth) {
    g_recursionReturns[depth] = (uint64_t)__builtin_return_address(0);
    if (depth == 0)
        walkCurrentStack(record);
    else
        recurse(record, depth - 1);
    __asm__ __volatile__("" ::: "memory");
}

// Frames of a recursion share one decoded row; every one of them must still
// come out at its own return address.
TEST(CrashStackWalk, RecursionFramesEachFindTheirCaller) {
    auto result = crashtest::runInChild([] {
        WalkRecord record;
        recurse(&record, 20);
        // Searches for 21 consecutive pcs equal to the return addresses of depths 0 through 20,
        // innermost first. The match may start at any index, since other frames come before depth
        // 0's.
        for (size_t i = 0; i + 21 <= record.count; ++i) {
            bool all = true;
            for (int depth = 0; depth <= 20 && all; ++depth)
                all = record.pcs[i + (size_t)depth] == g_recursionReturns[depth];
            if (all) return std::string();
        }
        return "recursion not walked frame by frame: " + listing(record);
    });
    EXPECT_TRUE(result.exited && result.status == 0) << crashtest::describe(result);
}

// Every frame's registers as a walk gave them.
struct FrameRegisters {
    // Bit n set means regs[n] was provided by the walk; only those registers are compared.
    uint64_t valid;
    uint32_t flags;
    uint64_t regs[VXCRASH_X86_64_REG_COUNT];
};

// Carries the cache, the stack's top address and the resulting message between the test and
// compareWalks through the context pointer.
struct ComparedWalks {
    vxcrash_async_unwind_cache_t* keptRows;
    uintptr_t stackTop;
    std::string problem;
};

// Walks from state and copies each frame's valid mask, flags and registers, up to 256 frames.
// readersOnly tries the CFE, DWARF and frame-pointer readers in that order instead of the cursor's
// own step. A non-zero readableTo marks readableFrom to readableTo as readable on the task.
std::vector<FrameRegisters> framesOf(const vxcrash_async_thread_state_t* state, vxcrash_async_unwind_cache_t* keptRows,
                                     uintptr_t readableFrom, uintptr_t readableTo, bool readersOnly) {
    static const vxcrash_async_frame_reader_t readers[] = {
        vxcrash_async_cfe_frame_reader, vxcrash_async_dwarf_frame_reader, vxcrash_async_fp_frame_reader};
    vxcrash_async_task_t task;
    vxcrash_async_task_init(&task);
    vxcrash_async_task_set_unwind_cache(&task, keptRows);
    if (readableTo != 0) vxcrash_async_task_set_readable_range(&task, readableFrom, readableTo);
    vxcrash_async_frame_cursor_t cursor;
    vxcrash_async_frame_cursor_init(&cursor, &task, state, images());
    std::vector<FrameRegisters> frames;
    while (frames.size() < 256 && (readersOnly ? vxcrash_async_frame_cursor_next_with_readers(&cursor, readers, 3)
                                               : vxcrash_async_frame_cursor_next(&cursor)) == VXCRASH_FRAME_ESUCCESS) {
        FrameRegisters frame{cursor.frame.valid_regs, cursor.frame.flags, {}};
        std::memcpy(frame.regs, cursor.frame.regs, sizeof(frame.regs));
        frames.push_back(frame);
    }
    return frames;
}

// The same stack walked with the cursor's own steps (kept rows applied in
// place, the stack known readable) and with the readers alone.
vxcrash_error_t compareWalks(vxcrash_async_thread_state_t* state, void* context) {
    auto* compared = static_cast<ComparedWalks*>(context);
    volatile char here = 0;
    // Rounds a local's address down to its 4 KiB page, so the readable range runs from this
    // frame's page to the stack top. For example, 0x7ffd1234 becomes 0x7ffd1000.
    const uintptr_t page = (uintptr_t)&here & ~(uintptr_t)4095;
    std::vector<FrameRegisters> own = framesOf(state, compared->keptRows, page, compared->stackTop, false);
    // The readers' walk gets no cache and no readable range, so it serves as the reference.
    std::vector<FrameRegisters> read = framesOf(state, nullptr, 0, 0, true);
    std::ostringstream problem;
    // Besides equal counts, at least 25 frames are required, more than the 21 frames of
    // recurseAndCompare alone.
    if (own.size() != read.size() || own.size() < 25)
        problem << own.size() << " frames stepped in place, " << read.size() << " by the readers; ";
    // The loop runs only while no problem has been written. A count mismatch therefore skips it,
    // and otherwise only the first differing frame is reported, with all of its differences.
    for (size_t i = 0; i < own.size() && i < read.size() && problem.tellp() == 0; ++i) {
        if (own[i].valid != read[i].valid || own[i].flags != read[i].flags)
            problem << std::hex << "frame " << std::dec << i << ": registers " << std::hex << own[i].valid << " / "
                    << read[i].valid << ", flags " << own[i].flags << " / " << read[i].flags << "; ";
        for (uint32_t reg = 0; reg < VXCRASH_X86_64_REG_COUNT; ++reg) {
            // Only registers valid in the cursor's own walk are compared. A difference in which
            // registers are valid is reported by the check above.
            if (((own[i].valid >> reg) & 1) != 0 && own[i].regs[reg] != read[i].regs[reg])
                problem << std::hex << "frame " << std::dec << i << " register " << reg << std::hex << ": "
                        << own[i].regs[reg] << " / " << read[i].regs[reg] << "; ";
        }
    }
    compared->problem = problem.str();
    return VXCRASH_ESUCCESS;
}

// a, b and depth live across the call: each frame keeps its own values in
// callee-saved registers, which its callee's row restores.
CRASHTEST_NOINLINE uint64_t recurseAndCompare(ComparedWalks* compared, int depth, uint64_t a, uint64_t b) {
    if (depth == 0) {
        // At the bottom of the recursion, captures the current registers and compares the two
        // walks from them.
        vxcrash_async_thread_state_current(compareWalks, compared);
        return a ^ b;
    }
    // Using a, b and depth after the call, behind an asm barrier, keeps all 21 frames live when
    // depth reaches 0.
    uint64_t r = recurseAndCompare(compared, depth - 1, a * 3 + 1, b ^ (a << 7));
    __asm__ __volatile__("" ::: "memory");
    return r + a * b + (uint64_t)depth;
}

// The cursor's own step (a kept row applied to the frame in place, a
// recursion's row prepared once) gives every frame the readers give, register
// for register: with rows the walk decodes itself, then with rows kept across
// walks.
TEST(CrashStackWalk, StepsInPlaceGiveTheReadersFrames) {
    auto result = crashtest::runInChild([] {
        pthread_attr_t attr;
        void* stackLow = nullptr;
        size_t stackSize = 0;
        // pthread_getattr_np is a glibc extension. It gives the stack's low end and size, whose
        // sum is the top used as the readable range's end.
        if (pthread_getattr_np(pthread_self(), &attr) != 0 || pthread_attr_getstack(&attr, &stackLow, &stackSize) != 0)
            return std::string("no stack bounds");
        pthread_attr_destroy(&attr);
        auto cache = std::make_unique<vxcrash_async_unwind_cache_t>();
        vxcrash_async_unwind_cache_init(cache.get());
        // Three passes: no cache, then an empty cache that this pass fills, then the same cache
        // read back.
        for (vxcrash_async_unwind_cache_t* keptRows :
             {(vxcrash_async_unwind_cache_t*)nullptr, cache.get(), cache.get()}) {
            ComparedWalks compared{keptRows, (uintptr_t)stackLow + stackSize, {}};
            // A zero result is treated as failure, which also keeps the computed value in use.
            if (recurseAndCompare(&compared, 20, 0x9e3779b9, 0x7f4a7c15) == 0) return std::string("no result");
            if (!compared.problem.empty())
                return std::string(keptRows == nullptr ? "rows of the walk: " : "rows kept across walks: ") +
                       compared.problem;
        }
        return std::string();
    });
    EXPECT_TRUE(result.exited && result.status == 0) << crashtest::describe(result);
}

// Global because the signal handler can reach the record no other way.
WalkRecord g_signalRecord;

// Walks the stack the handler runs on, starting inside the handler itself.
void onSignal(int) { walkCurrentStack(&g_signalRecord); }

CRASHTEST_NOINLINE void interrupted(WalkRecord* record) {
    // The walk from the handler can reach this address only by crossing the signal frame back into
    // interrupted.
    record->returnIntoCaller = (uint64_t)__builtin_return_address(0);
    // raise runs the handler before it returns, so the walk happens while interrupted's frame is
    // still on the stack.
    raise(SIGUSR1);
    __asm__ __volatile__("" ::: "memory");
}

// From inside a signal handler the walk crosses the signal trampoline (whose
// unwind rules are DWARF expressions) back into the interrupted code.
TEST(CrashStackWalk, CrossesASignalFrame) {
    CRASHTEST_SKIP_WHEN_THREAD_SANITIZED();
    auto result = crashtest::runInChild([] {
        // The handler is installed in the child, leaving the test runner's signal handling
        // untouched.
        signal(SIGUSR1, onSignal);
        interrupted(&g_signalRecord);
        // Only asks that a's caller appear somewhere in the walk, wherever the signal frames fall.
        for (size_t i = 0; i < g_signalRecord.count; ++i)
            if (g_signalRecord.pcs[i] == g_signalRecord.returnIntoCaller) return std::string();
        return "caller of the interrupted function not reached: " + listing(g_signalRecord);
    });
    EXPECT_TRUE(result.exited && result.status == 0) << crashtest::describe(result);
}

TEST(CrashImageList, ListsTheExecutableAndLibrariesWithBuildIds) {
    auto result = crashtest::runInChild([] {
        vxcrash_async_image_list_t* list = images();
        // Reading is switched on for the lookups and name copies below and switched off again
        // before returning.
        vxcrash_async_image_list_set_reading(list, true);
        std::ostringstream problems;
        const vxcrash_async_image_t* self =
            vxcrash_async_image_list_image_for_address(list, (uintptr_t)(void*)&walkCurrentStack);
        const vxcrash_async_image_t* libc = vxcrash_async_image_list_image_for_address(list, (uintptr_t)(void*)&raise);
        vxcrash_async_task_t task;
        vxcrash_async_task_init(&task);
        char name[4096];
        if (self == nullptr || !self->is_executable) {
            problems << "executable not found; ";
        } else {
            vxcrash_async_image_copy_name(list, self, &task, name, sizeof(name));
            if (std::string(name).find("VXCrashReporterStackWalkTests") == std::string::npos)
                problems << "executable named " << name << "; ";
            if (self->build_id_length != 20) problems << "executable build-id length " << self->build_id_length << "; ";
            // The four bytes at header_address must be the ELF magic, 0x7f followed by "ELF". That
            // shows the recorded header address is where the image's file header is mapped.
            if (memcmp((const void*)self->header_address,
                       "\x7f"
                       "ELF",
                       4) != 0)
                problems << "executable header not at its base; ";
        }
        // If raise resolves inside the executable itself, libc is counted as not found.
        if (libc == nullptr || libc == self) {
            problems << "libc not found; ";
        } else {
            vxcrash_async_image_copy_name(list, libc, &task, name, sizeof(name));
            if (std::string(name).find("libc") == std::string::npos) problems << "libc named " << name << "; ";
            // A zero eh_frame_hdr address counts as libc having none.
            if (libc->eh_frame_hdr == 0) problems << "libc without eh_frame_hdr; ";
        }
        vxcrash_async_image_list_set_reading(list, false);
        return problems.str();
    });
    EXPECT_TRUE(result.exited && result.status == 0) << crashtest::describe(result);
}

}  // namespace
