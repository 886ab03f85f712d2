// A host program that knows nothing of the crash reporter: it loads a plugin
// that carries one (PluginReporter.cpp) and starts threads of its own.
//
//   vxcrash_test_plugin_host <plugin> stacks|host-overflow|std-overflow|plugin-overflow [<late library>]
//
// "stacks" prints whether the reporter's self-check sees its pthread_create
// in the process and whether threads of the host, of std::thread, of the
// plugin and (given one) of a library loaded after enabling get an
// alternate stack; the others overflow a stack on such a thread.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <thread>

extern "C" {
volatile int vxtest_host_zero = 0;
__attribute__((noinline)) int vxtest_host_recurse(int depth) {
    volatile char pad[256];
    pad[0] = (char)depth;
    if (vxtest_host_zero != 0) return depth;
    return vxtest_host_recurse(depth + 1) + pad[0];
}
}

namespace {

bool hasAlternateStack() {
    stack_t current;
    return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

void* hostThread(void* overflows) {
    if (overflows != nullptr) return reinterpret_cast<void*>((long)vxtest_host_recurse(0));
    return hasAlternateStack() ? reinterpret_cast<void*>(1) : nullptr;
}

bool runHostThread(bool overflows) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, hostThread, overflows ? reinterpret_cast<void*>(1) : nullptr) != 0)
        return false;
    void* result = nullptr;
    pthread_join(thread, &result);
    return result != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 3;
    }
    auto enable = reinterpret_cast<int (*)()>(dlsym(plugin, "vxtest_plugin_enable"));
    auto interposed = reinterpret_cast<int (*)()>(dlsym(plugin, "vxtest_plugin_interposed"));
    auto runPluginThread = reinterpret_cast<void* (*)(int)>(dlsym(plugin, "vxtest_plugin_run_thread"));
    if (enable == nullptr || interposed == nullptr || runPluginThread == nullptr || enable() != 1) return 4;
    const char* scenario = argv[2];
    if (std::strcmp(scenario, "stacks") == 0) {
        bool stdThread = false;
        std::thread([&] { stdThread = hasAlternateStack(); }).join();
        std::printf("interposed=%d host=%d std=%d plugin=%d", interposed(), runHostThread(false) ? 1 : 0,
                    stdThread ? 1 : 0, runPluginThread(0) != nullptr ? 1 : 0);
        if (argc == 4) {
            // Loaded after enabling: its calls are pointed at the reporter too.
            void* late = dlopen(argv[3], RTLD_NOW | RTLD_LOCAL);
            auto run =
                late ? reinterpret_cast<void* (*)(int, void (*)())>(dlsym(late, "vxtest_library_run_thread")) : nullptr;
            std::printf(" late=%d", run != nullptr && run(0, nullptr) != nullptr ? 1 : 0);
        }
        std::printf("\n");
        return 0;
    }
    if (std::strcmp(scenario, "host-overflow") == 0) runHostThread(true);
    if (std::strcmp(scenario, "std-overflow") == 0) std::thread([] { vxtest_host_recurse(0); }).join();
    if (std::strcmp(scenario, "plugin-overflow") == 0) runPluginThread(1);
    return 5;  // never: the overflow ends the process
}
