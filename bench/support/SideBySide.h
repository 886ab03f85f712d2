#pragma once
// Shared by the benchmarks that time one of our components beside a reference
// doing the same work on the same data in the same run.
//
// Each benchmark iteration runs both sides, taking turns about which goes
// first, so both meet the same machine state. Our side is the benchmark's own
// time (manual time) and its items per second; the reference's rate and time
// per iteration (seconds) are counters, with the ratio of the two.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

class SideBySide {
public:
    explicit SideBySide(benchmark::State& state) : state_(state) {}

    // Keeps every iteration's two times, so that `report` adds the ratio of
    // the two sides' median iterations ("median_time_ratio") and, per side,
    // the share of its time spent in iterations over ten times its median
    // ("interrupted_share", "<reference>_interrupted_share"): for work of a
    // microsecond or so, where the few iterations the scheduler interrupts
    // on a loaded machine can weigh more in a sum than the work itself.
    void keepSamples() { keep_ = true; }

    // Runs an iteration again, both sides and in the same order, when the
    // thread was switched out during it (its count of context switches
    // moved), up to kRedoLimit times: for work of a microsecond or so, the
    // milliseconds another thread had the core would count whole to whichever
    // side was running, and a few of them decide the ratio of the sums.
    // Neither side's own cost is left out; `report` adds the share of
    // iterations run again ("redone_share").
    void redoSwitchedOut() { redo_ = true; }

    // One iteration: only `ours` and `reference` are timed; anything else in
    // the loop body (fresh files, say) is not.
    template <class Ours, class Reference>
    void iteration(Ours&& ours, Reference&& reference) {
        double o = 0, r = 0, oCpu = 0, rCpu = 0;
        const bool oursFirst = turn_++ % 2 == 0;
        for (int attempt = 0;; ++attempt) {
            const long switches = redo_ ? contextSwitches() : 0;
            oCpu = rCpu = 0;
            if (oursFirst) {
                o = seconds(ours, oCpu);
                r = seconds(reference, rCpu);
            } else {
                r = seconds(reference, rCpu);
                o = seconds(ours, oCpu);
            }
            if (!redo_ || attempt == kRedoLimit || contextSwitches() == switches) break;
            ++redone_;
        }
        oursCpu_ += oCpu;
        referenceCpu_ += rCpu;
        ours_ += o;
        reference_ += r;
        if (keep_) {
            oursSamples_.push_back(o);
            referenceSamples_.push_back(r);
        }
        state_.SetIterationTime(o);
    }

    // One iteration whose sides time themselves (a child process reporting
    // its own time, say): each returns its seconds, negative on failure
    // (false is returned then). Still taking turns about which runs first.
    template <class Ours, class Reference>
    bool measuredIteration(Ours&& ours, Reference&& reference) {
        double o = 0, r = 0;
        if (turn_++ % 2 == 0) {
            o = ours();
            r = reference();
        } else {
            r = reference();
            o = ours();
        }
        if (o < 0 || r < 0) return false;
        ours_ += o;
        reference_ += r;
        state_.SetIterationTime(o);
        return true;
    }

    // Items each side handles per iteration. `referenceName` names the
    // reference in the counters. The ratio is our time over the reference's
    // (below 1: ours is faster) when `timeRatio`, else our speed over the
    // reference's (above 1: ours is faster).
    void report(std::int64_t itemsPerIteration, const std::string& referenceName, bool timeRatio) {
        const auto iterations = static_cast<double>(state_.iterations());
        if (iterations == 0 || ours_ <= 0 || reference_ <= 0) return;
        state_.SetItemsProcessed(state_.iterations() * itemsPerIteration);
        state_.counters[referenceName + "_items/s"] =
            benchmark::Counter(iterations * static_cast<double>(itemsPerIteration) / reference_);
        state_.counters[referenceName + "_time"] = benchmark::Counter(reference_ / iterations);  // seconds
        if (timeRatio)
            state_.counters["time_ratio"] = benchmark::Counter(ours_ / reference_);
        else
            state_.counters["speed_ratio"] = benchmark::Counter(reference_ / ours_);
        if (keep_ && !oursSamples_.empty()) {
            const double ours = median(oursSamples_), reference = median(referenceSamples_);
            if (ours > 0 && reference > 0)
                state_.counters[timeRatio ? "median_time_ratio" : "median_speed_ratio"] =
                    benchmark::Counter(timeRatio ? ours / reference : reference / ours);
            state_.counters["interrupted_share"] = benchmark::Counter(interruptedShare(oursSamples_, ours));
            state_.counters[referenceName + "_interrupted_share"] =
                benchmark::Counter(interruptedShare(referenceSamples_, reference));
        }
        if (redo_) state_.counters["redone_share"] = benchmark::Counter(static_cast<double>(redone_) / iterations);
    }

    // For sides that do all their work on the calling thread: the ratio of
    // the thread's CPU time (ours over the reference's) beside the elapsed
    // one, which on a busy machine also counts the time others had the core.
    void reportThreadCpu() {
        if (oursCpu_ > 0 && referenceCpu_ > 0)
            state_.counters["cpu_ratio"] = benchmark::Counter(oursCpu_ / referenceCpu_);
    }

private:
    template <class F>
    static double seconds(F&& f) {
        const auto start = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    template <class F>
    static double seconds(F&& f, double& cpu) {
        const double cpuStart = threadCpu();
        const double elapsed = seconds(f);
        cpu += threadCpu() - cpuStart;
        return elapsed;
    }
    static long contextSwitches() {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_nvcsw + usage.ru_nivcsw;
    }
    static double threadCpu() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }

    static double median(std::vector<double>& samples) {
        auto middle = samples.begin() + static_cast<long>(samples.size() / 2);
        std::nth_element(samples.begin(), middle, samples.end());
        return *middle;
    }

    static double interruptedShare(const std::vector<double>& samples, double median) {
        double all = 0, interrupted = 0;
        for (double sample : samples) {
            all += sample;
            if (sample > 10 * median) interrupted += sample;
        }
        return all > 0 ? interrupted / all : 0;
    }

    static constexpr int kRedoLimit = 16;

    benchmark::State& state_;
    bool keep_ = false;
    bool redo_ = false;
    std::uint64_t redone_ = 0;
    std::vector<double> oursSamples_, referenceSamples_;
    double ours_ = 0, reference_ = 0, oursCpu_ = 0, referenceCpu_ = 0;
    std::uint64_t turn_ = 0;
};

// Takes the benchmark library's flags, refuses any other argument, runs the
// registered benchmarks. `failed` is set by benchmarks whose two sides
// disagreed; the exit status is then 1.
inline int runBenchmarks(int argc, char** argv, const bool& failed) {
    benchmark::Initialize(&argc, argv);
    if (argc > 1) {
        std::fprintf(stderr, "%s: unrecognized argument '%s' (only --benchmark_... flags are understood; see --help)\n",
                     argv[0], argv[1]);
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return failed ? 1 : 0;
}

}  // namespace bench
