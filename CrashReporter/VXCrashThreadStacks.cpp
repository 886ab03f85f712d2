// Thread creation runs here, not at crash time: it may allocate and lock.
#include "CrashReporter/VXCrashThreadStacks.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

// A sanitizer's interceptor when one is linked in. clang links its runtime
// into the executable, beside our definition, where RTLD_NEXT does not look:
// threads started past it would be unknown to the sanitizer (LeakSanitizer
// then misses what their stacks hold).
extern "C" int __interceptor_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
    __attribute__((weak));

namespace {

using CreateFunction = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

std::atomic<bool> g_enabled{false};
pthread_key_t g_stackKey;  // a thread's mapping (its header page), released with the thread
std::once_flag g_keyOnce;

// A stack of ours: a header page holding this, a guard page, then the usable
// bytes. The header lives in the mapping itself, so that a new thread never
// calls malloc or free (which would give it a malloc arena of its own).
struct Mapping {
    void *base;
    size_t length;
    void *usable;
};

size_t page_size() { return (size_t)sysconf(_SC_PAGESIZE); }

// Runs when a thread that has a stack of ours ends (after its thread_local
// destructors): turn the stack off when it is still the thread's, then unmap it.
void release_stack(void *value) {
    const Mapping mapping = *static_cast<Mapping *>(value);
    stack_t current;
    bool free = true;
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == mapping.usable &&
        (current.ss_flags & SS_DISABLE) == 0) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        // Still in use only while a handler runs on it, which cannot end a thread.
        free = sigaltstack(&off, nullptr) == 0;
    }
    if (free) munmap(mapping.base, mapping.length);
}

void make_key() { pthread_key_create(&g_stackKey, release_stack); }

// The C library's pthread_create (or a sanitizer's), never ours.
CreateFunction next_create();

// What a new thread runs first, handed over without the heap: the creating
// thread fills a free slot and the new one empties it. Only when every slot
// is taken at once does the hand-over go through malloc.
struct Start {
    void *(*routine)(void *);
    void *argument;
};
struct StartSlot {
    std::atomic<bool> taken{false};
    Start start;
};
constexpr size_t kStartSlots = 256;
StartSlot g_startSlots[kStartSlots];

void *take_start_slot(const Start &start) {
    for (StartSlot &slot : g_startSlots) {
        bool expected = false;
        if (!slot.taken.load(std::memory_order_relaxed) &&
            slot.taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            slot.start = start;
            return &slot;
        }
    }
    auto *heap = static_cast<Start *>(std::malloc(sizeof(Start)));
    if (heap != nullptr) *heap = start;
    return heap;
}

bool is_start_slot(void *value) {
    auto *slot = static_cast<StartSlot *>(value);
    return slot >= g_startSlots && slot < g_startSlots + kStartSlots;
}

void give_back_start(void *value) {
    if (is_start_slot(value))
        static_cast<StartSlot *>(value)->taken.store(false, std::memory_order_release);
    else
        std::free(value);
}

void *start_with_stack(void *value) {
    Start start;
    if (is_start_slot(value)) {
        start = static_cast<StartSlot *>(value)->start;
    } else {
        start = *static_cast<Start *>(value);
    }
    give_back_start(value);
    // Without one the thread still runs, unreported when it overflows.
    vxcrash_thread_stack_install(64 * 1024);
    return start.routine(start.argument);
}

// The reporter's own pthread_create, whatever the process resolves the name to.
int create_with_stack(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *), void *argument) {
    CreateFunction next = next_create();
    if (next == nullptr) return EAGAIN;
    if (!vxcrash_thread_stacks_enabled()) return next(thread, attr, routine, argument);
    void *start = take_start_slot({routine, argument});
    if (start == nullptr) return next(thread, attr, routine, argument);
    int result = next(thread, attr, start_with_stack, start);
    if (result != 0) give_back_start(start);
    return result;
}

CreateFunction next_create() {
    static std::atomic<CreateFunction> next{nullptr};
    CreateFunction found = next.load(std::memory_order_acquire);
    if (found == nullptr) {
        // The sanitizer's interceptor, else the definition after ours: the C
        // library's, or a sanitizer's in its shared runtime (g++'s).
        CreateFunction interceptor = &__interceptor_pthread_create;
        found = interceptor;
        if (found == nullptr) found = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
        if (found == nullptr || found == &create_with_stack)
            found = reinterpret_cast<CreateFunction>(dlsym(RTLD_DEFAULT, "pthread_create"));
        if (found == &create_with_stack) found = nullptr;
        next.store(found, std::memory_order_release);
    }
    return found;
}

// --- when the executable does not hold the interposition (a plugin) ---------

using OpenFunction = void *(*)(const char *, int);
std::mutex g_patchLock;
std::atomic<bool> g_patching{false};
OpenFunction g_realOpen = nullptr;
void patch_loaded_objects();

// Libraries loaded from now on have their calls redirected too.
void *open_and_patch(const char *file, int mode) {
    void *handle = g_realOpen != nullptr ? g_realOpen(file, mode) : nullptr;
    if (handle != nullptr) patch_loaded_objects();
    return handle;
}

// Points the slots of `name` in one object's global offset table at `to`.
void patch_object(const dl_phdr_info &info, const char *name, void *to) {
    const ElfW(Dyn) *dynamic = nullptr;
    uintptr_t relroStart = 0, relroEnd = 0;
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        const ElfW(Phdr) &header = info.dlpi_phdr[i];
        if (header.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn) *>(info.dlpi_addr + header.p_vaddr);
        if (header.p_type == PT_GNU_RELRO) {
            relroStart = info.dlpi_addr + header.p_vaddr;
            relroEnd = relroStart + header.p_memsz;
        }
    }
    if (dynamic == nullptr) return;
    const ElfW(Sym) *symbols = nullptr;
    const char *strings = nullptr;
    size_t stringsSize = 0;
    const ElfW(Rela) * tables[2] = {nullptr, nullptr};
    size_t sizes[2] = {0, 0};
    // Addresses in the dynamic section are already relocated by the loader,
    // except in objects without relocation of their own (the vDSO).
    auto address = [&](ElfW(Addr) value) {
        return value < info.dlpi_addr ? info.dlpi_addr + value : static_cast<uintptr_t>(value);
    };
    for (const ElfW(Dyn) *entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
        switch (entry->d_tag) {
            case DT_SYMTAB:
                symbols = reinterpret_cast<const ElfW(Sym) *>(address(entry->d_un.d_ptr));
                break;
            case DT_STRTAB:
                strings = reinterpret_cast<const char *>(address(entry->d_un.d_ptr));
                break;
            case DT_STRSZ:
                stringsSize = entry->d_un.d_val;
                break;
            case DT_JMPREL:
                tables[0] = reinterpret_cast<const ElfW(Rela) *>(address(entry->d_un.d_ptr));
                break;
            case DT_PLTRELSZ:
                sizes[0] = entry->d_un.d_val;
                break;
            case DT_RELA:
                tables[1] = reinterpret_cast<const ElfW(Rela) *>(address(entry->d_un.d_ptr));
                break;
            case DT_RELASZ:
                sizes[1] = entry->d_un.d_val;
                break;
            default:
                break;
        }
    }
    if (symbols == nullptr || strings == nullptr) return;
    const size_t page = page_size();
    for (int t = 0; t < 2; ++t) {
        if (tables[t] == nullptr) continue;
        for (size_t k = 0; k < sizes[t] / sizeof(ElfW(Rela)); ++k) {
            const ElfW(Rela) &relocation = tables[t][k];
            const auto type = ELF64_R_TYPE(relocation.r_info);
            if (type != R_X86_64_JUMP_SLOT && type != R_X86_64_GLOB_DAT) continue;
            const ElfW(Sym) &symbol = symbols[ELF64_R_SYM(relocation.r_info)];
            if (symbol.st_name >= stringsSize || std::strcmp(strings + symbol.st_name, name) != 0) continue;
            auto *slot = reinterpret_cast<void **>(info.dlpi_addr + relocation.r_offset);
            if (*slot == to) continue;
            const auto at = reinterpret_cast<uintptr_t>(slot);
            const bool readOnly = at >= relroStart && at < relroEnd;
            void *pageStart = reinterpret_cast<void *>(at & ~(page - 1));
            if (readOnly && mprotect(pageStart, page, PROT_READ | PROT_WRITE) != 0) continue;
            __atomic_store_n(slot, to, __ATOMIC_RELEASE);
            if (readOnly) mprotect(pageStart, page, PROT_READ);
        }
    }
}

bool is_c_library(const char *path) {
    const char *base = std::strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    return std::strncmp(base, "libc.so", 7) == 0 || std::strncmp(base, "libc-", 5) == 0 ||
           std::strncmp(base, "ld-linux", 8) == 0 || std::strncmp(base, "libpthread", 10) == 0;
}

int patch_one(dl_phdr_info *info, size_t, void *) {
    // The C library's own calls never take its table; the loader's neither.
    if (info->dlpi_name != nullptr && is_c_library(info->dlpi_name)) return 0;
    patch_object(*info, "pthread_create", reinterpret_cast<void *>(&create_with_stack));
    patch_object(*info, "dlopen", reinterpret_cast<void *>(&open_and_patch));
    return 0;
}

void patch_loaded_objects() {
    std::lock_guard<std::mutex> guard(g_patchLock);
    dl_iterate_phdr(patch_one, nullptr);
}

}  // namespace

void vxcrash_thread_stacks_enable() {
    std::call_once(g_keyOnce, make_key);
    g_enabled.store(true, std::memory_order_release);
    // Without the interposition in the executable (the reporter lives in a
    // library loaded with dlopen), every loaded object's calls are pointed
    // at the reporter's pthread_create instead, and so are those of the
    // libraries loaded later.
#if defined(__x86_64__)
    if (!vxcrash_thread_stacks_interposed() && !g_patching.exchange(true)) {
        g_realOpen = reinterpret_cast<OpenFunction>(dlsym(RTLD_DEFAULT, "dlopen"));
        next_create();
        patch_loaded_objects();
    }
#endif
}

bool vxcrash_thread_stacks_enabled() { return g_enabled.load(std::memory_order_acquire); }

bool vxcrash_thread_stack_install(size_t size) {
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return true;

    const size_t page = page_size();
    size = (size + page - 1) & ~(page - 1);
    const size_t length = size + 2 * page;
    void *memory = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return false;
    // The guard page: a handler that overflows faults instead of writing past.
    mprotect(static_cast<char *>(memory) + page, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char *>(memory) + 2 * page;
    stack.ss_size = size;
    if (sigaltstack(&stack, nullptr) != 0) {
        int errnum = errno;
        munmap(memory, length);
        errno = errnum;
        return false;
    }
    if (vxcrash_thread_stacks_enabled()) {
        // A stack of ours the thread's code turned off is not in use: replaced.
        if (void *old = pthread_getspecific(g_stackKey)) {
            pthread_setspecific(g_stackKey, nullptr);
            release_stack(old);
        }
        auto *mapping = static_cast<Mapping *>(memory);
        *mapping = {memory, length, stack.ss_sp};
        pthread_setspecific(g_stackKey, mapping);
    }
    return true;
}

bool vxcrash_thread_stacks_interposed() {
    // The process's pthread_create must lie in this very object: in a
    // library loaded with dlopen, "&pthread_create" resolves to the C
    // library's as the process's does, so comparing those says nothing.
    Dl_info process{}, ours{};
    void *found = dlsym(RTLD_DEFAULT, "pthread_create");
    return found != nullptr && dladdr(found, &process) != 0 &&
           dladdr(reinterpret_cast<void *>(&create_with_stack), &ours) != 0 && process.dli_fbase == ours.dli_fbase;
}

// Every pthread_create of the process lands here once the executable holds
// this definition (see the target's link options).
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                                                                     void *(*routine)(void *), void *argument) {
    return create_with_stack(thread, attr, routine, argument);
}
