// A plugin that carries the crash reporter and enables it: a library a host
// loads with dlopen, whose executable was linked without the reporter.
#include <csignal>
#include <memory>
#include <pthread.h>
#include <string>

#include "CrashReporter/VXCrashReporter.h"
#include "CrashReporter/VXCrashThreadStacks.h"

extern "C" {

volatile int vxtest_plugin_zero = 0;

__attribute__((noinline)) int vxtest_plugin_recurse(int depth) {
    volatile char pad[256];
    pad[0] = (char)depth;
    if (vxtest_plugin_zero != 0)  // never: the stack runs out first
        return depth;
    return vxtest_plugin_recurse(depth + 1) + pad[0];
}

int vxtest_plugin_enable() {
    static std::shared_ptr<VXCrashReporter> reporter;
    auto config = std::make_shared<VXCrashReporterConfig>(VXCrashReporterSignalHandlerTypeBSD, 0, true, std::string());
    reporter = std::make_shared<VXCrashReporter>("com.example.plugin", "1", std::string("1.0.0"), config);
    return reporter->enableCrashReporter() ? 1 : 0;
}

int vxtest_plugin_interposed() { return vxcrash_thread_stacks_interposed() ? 1 : 0; }

namespace {
void* overflow(void*) { return reinterpret_cast<void*>((long)vxtest_plugin_recurse(0)); }
void* alternate_stack(void*) {
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) return nullptr;
    return current.ss_sp;
}
}  // namespace

// A thread of the plugin's own: overflows its stack, or hands back its
// alternate stack (nullptr: none).
void* vxtest_plugin_run_thread(int overflows) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, overflows != 0 ? overflow : alternate_stack, nullptr) != 0) return nullptr;
    void* result = nullptr;
    pthread_join(thread, &result);
    return result;
}
}
