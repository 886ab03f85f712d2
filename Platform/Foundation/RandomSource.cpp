/*
 * Keeps one process-wide source behind a mutex and builds the bounded draws on any source's
 * next().
 */
#include "Platform/Foundation/RandomSource.h"

#include <cstdlib>
#include <mutex>

namespace {

std::mutex sourceMutex;
std::shared_ptr<RandomSource>& currentSource() {
    static std::shared_ptr<RandomSource> source = std::make_shared<SystemRandomSource>();
    return source;
}

}  // namespace

std::uint32_t RandomSource::uniform(std::uint32_t bound) {
    if (bound < 2) return 0;
    // Reject the low remainder so that every residue is equally likely.
    const std::uint32_t threshold = static_cast<std::uint32_t>(-bound) % bound;
    for (;;) {
        const std::uint32_t r = next();
        if (r >= threshold) return r % bound;
    }
}

// The first draw becomes the high half.
std::uint64_t RandomSource::next64() { return std::uint64_t{next()} << 32 | next(); }

std::uint64_t RandomSource::uniform64(std::uint64_t bound) {
    if (bound < 2) return 0;
    const std::uint64_t threshold = static_cast<std::uint64_t>(-bound) % bound;
    for (;;) {
        const std::uint64_t r = next64();
        if (r >= threshold) return r % bound;
    }
}

std::uint32_t SystemRandomSource::next() { return ::arc4random(); }

std::uint32_t SeededRandomSource::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
}

std::shared_ptr<RandomSource> randomSource() {
    std::lock_guard lock(sourceMutex);
    // Each caller gets its own shared_ptr, so a source replaced meanwhile lives on until its
    // holders drop it.
    return currentSource();
}

void setRandomSource(std::shared_ptr<RandomSource> source) {
    std::lock_guard lock(sourceMutex);
    // A null source puts a fresh system source back.
    currentSource() = source ? std::move(source) : std::make_shared<SystemRandomSource>();
}
