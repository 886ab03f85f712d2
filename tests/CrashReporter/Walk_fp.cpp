// Built with -fno-omit-frame-pointer.
#include "tests/CrashReporter/WalkChain.h"
#include "tests/CrashReporter/NoInline.h"

namespace walk_fp {

// With framePointerOnly set, c walks from its own frame pointer with pc cStart + 1. That pc lies
// inside c rather than at its first byte. Otherwise c walks the live stack with every reader.
CRASHTEST_NOINLINE void c(WalkRecord* record) {
    record->returnIntoB = (uint64_t)__builtin_return_address(0);
    record->cStart = (uint64_t)(uintptr_t)&c;
    if (record->framePointerOnly)
        walkFromFramePointer(record, (uint64_t)(uintptr_t)__builtin_frame_address(0), record->cStart + 1);
    else
        walkCurrentStack(record);
    // Code after the walk call keeps it from becoming a tail jump, so c's frame stays on the stack
    // while it is walked.
    __asm__ __volatile__("" ::: "memory");
}

CRASHTEST_NOINLINE void b(WalkRecord* record) {
    record->returnIntoA = (uint64_t)__builtin_return_address(0);
    c(record);
    __asm__ __volatile__("" ::: "memory");
}

CRASHTEST_NOINLINE void a(WalkRecord* record) {
    record->returnIntoCaller = (uint64_t)__builtin_return_address(0);
    b(record);
    __asm__ __volatile__("" ::: "memory");
}

}  // namespace walk_fp
