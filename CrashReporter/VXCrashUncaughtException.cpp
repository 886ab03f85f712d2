/*
 * Reports uncaught C++ exceptions through a terminate hook that is installed on the first handler
 * registration. When std::terminate runs, the hook describes the exception in flight: its
 * demangled type, what() when it is a std::exception, and return addresses taken from a
 * frame-cursor walk of the current thread. It then passes the description to the stored handler
 * and chains to the terminate handler it replaced. The handler pointer is atomic, so it can be
 * swapped while another thread terminates.
 */
#include "CrashReporter/VXCrashUncaughtException.h"

#include "CrashReporter/VXCrashFrameCursor.h"
#include "CrashReporter/VXCrashLogWriter.h"
#include "CrashReporter/VXCrashSharedImageList.h"

#include <atomic>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <mutex>
#include <typeinfo>

namespace {

std::atomic<VXCrashUncaughtExceptionHandler> g_handler{nullptr};
// Written once under g_hookOnce and read only inside the hook.
std::terminate_handler g_previousTerminate = nullptr;
std::once_flag g_hookOnce;
// Set by the first thread to enter the hook. A nested or concurrent terminate sees it set and goes
// straight to abort, so the handler never runs twice.
std::atomic<bool> g_inHook{false};

struct WalkContext {
    std::vector<uint64_t> *addresses;
};

// Callback for vxcrash_async_thread_state_current. It receives the captured register state and
// appends each frame's instruction pointer until VXCRASH_WRITER_MAX_FRAMES addresses are held or
// the cursor stops.
vxcrash_error_t walk(vxcrash_async_thread_state_t *state, void *context) {
    auto *walk = static_cast<WalkContext *>(context);
    vxcrash_async_task_t task;
    vxcrash_async_task_init(&task);
    vxcrash_async_frame_cursor_t cursor;
    vxcrash_async_frame_cursor_init(&cursor, &task, state, vxcrash_shared_image_list());
    // The first frame is this capture itself.
    bool first = true;
    while (walk->addresses->size() < VXCRASH_WRITER_MAX_FRAMES &&
           vxcrash_async_frame_cursor_next(&cursor) == VXCRASH_FRAME_ESUCCESS) {
        uint64_t pc;
        if (vxcrash_async_frame_cursor_get_reg(&cursor, VXCRASH_REG_IP, &pc) != VXCRASH_FRAME_ESUCCESS) break;
        if (!first) walk->addresses->push_back(pc);
        first = false;
    }
    vxcrash_async_frame_cursor_free(&cursor);
    // A walk that ends early still counts as success; the addresses gathered so far are kept.
    return VXCRASH_ESUCCESS;
}

[[noreturn]] void terminate_hook() {
    bool expected = false;
    if (g_inHook.compare_exchange_strong(expected, true)) {
        VXCrashUncaughtException exception;
        VXCrashUncaughtExceptionHandler handler = g_handler.load();
        // When no exception is in flight, describe returns false and the handler is skipped.
        if (handler != nullptr && vxcrash_describe_current_exception(&exception)) handler(exception);
        if (g_previousTerminate != nullptr) g_previousTerminate();
    }
    // Also reached when the replaced hook returns, so the hook never returns.
    abort();
}

}  // namespace

bool vxcrash_describe_current_exception(VXCrashUncaughtException *exception) {
    std::exception_ptr current = std::current_exception();
    if (!current) return false;

    const std::type_info *type = abi::__cxa_current_exception_type();
    // Falls back to the mangled name when demangling fails, e.g. "St13runtime_error" instead of
    // "std::runtime_error".
    exception->name = type != nullptr ? type->name() : "unknown";
    if (type != nullptr) {
        int status = 0;
        char *demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        if (status == 0 && demangled != nullptr) exception->name = demangled;
        // __cxa_demangle returns malloc'd memory, and free also accepts its nullptr.
        free(demangled);
    }
    exception->reason.clear();
    try {
        // Rethrowing is the only way to reach what(). Types not derived from std::exception leave
        // reason empty.
        std::rethrow_exception(current);
    } catch (const std::exception &e) {
        exception->reason = e.what();
    } catch (...) {}

    exception->callStackReturnAddresses.clear();
    exception->callStackReturnAddresses.reserve(64);
    WalkContext context{&exception->callStackReturnAddresses};
    vxcrash_async_thread_state_current(walk, &context);
    return true;
}

void vxcrash_set_uncaught_exception_handler(VXCrashUncaughtExceptionHandler handler) {
    g_handler.store(handler);
    // Only the first call installs the hook; later calls only replace the handler.
    std::call_once(g_hookOnce, [] { g_previousTerminate = std::set_terminate(terminate_hook); });
}

VXCrashUncaughtExceptionHandler vxcrash_get_uncaught_exception_handler() { return g_handler.load(); }
