#pragma once
// The process's random numbers: one replaceable source every draw goes
// through, so tests can seed it.

#include <cstdint>
#include <memory>

// A uniform source of 32-bit numbers (the platform's arc4random) and the
// unbiased bounded draws built on it.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Uniform over all 32-bit numbers.
    virtual std::uint32_t next() = 0;
    // Uniform in 0..bound-1; 0 when bound is 0 (arc4random_uniform).
    std::uint32_t uniform(std::uint32_t bound);
    std::uint64_t next64();
    // Uniform in 0..bound-1; 0 when bound is 0.
    std::uint64_t uniform64(std::uint64_t bound);
};

// The system's cryptographic generator (arc4random).
class SystemRandomSource final : public RandomSource {
public:
    std::uint32_t next() override;
};

// A repeatable sequence for a seed (splitmix64). Not for sharing between threads.
class SeededRandomSource final : public RandomSource {
public:
    explicit SeededRandomSource(std::uint64_t seed) : state_(seed) {}
    std::uint32_t next() override;

private:
    std::uint64_t state_;
};

// The process's source: the system one unless another was set (nullptr
// restores it).
std::shared_ptr<RandomSource> randomSource();
void setRandomSource(std::shared_ptr<RandomSource> source);
