/*
 * Writes the daemon's operator lines to a sink or to standard error, filtered by level, with each
 * event class throttled to one line per interval. event() and flush() share the per-class windows
 * under one mutex: event() counts the lines it drops, and flush() reports those counts once the
 * interval has passed. flush() then clears the window, so the next event of that class is written
 * at once. The destructor flushes every class, so no count is lost at shutdown.
 */
#include "CloudServer/DaemonLog.h"

#include <cstdio>

#include "Platform/Foundation/Dispatch.h"

namespace CloudKit {

namespace {

constexpr const char* kPrefix = "vexil-cloud-daemon: ";

// Rounds to whole seconds, so 59.6 becomes "60 s".
std::string seconds(double s) { return std::to_string(static_cast<long long>(s + 0.5)) + " s"; }

}  // namespace

DaemonLog::DaemonLog(Level level, double interval, Sink sink)
    : level_(level), interval_(interval), sink_(std::move(sink)) {}

DaemonLog::~DaemonLog() { flush(true); }

const char* DaemonLog::name(Class kind) {
    switch (kind) {
        case Class::unauthorized:
            return "401 unauthorized";
        case Class::forbidden:
            return "403 forbidden";
        case Class::tooLarge:
            return "413 too large";
        case Class::rateLimited:
            return "429 rate limited";
        case Class::quota:
            return "quota exceeded";
        case Class::database:
            return "database failure";
    }
    return "?";
}

void DaemonLog::write(const std::string& text) {
    // The sink gets the prefixed text with no newline; every caller holds mutex_, so sink calls
    // never overlap.
    if (sink_) return sink_(kPrefix + text);
    // One write per line, so lines of several threads never mix.
    const std::string line = kPrefix + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void DaemonLog::info(const std::string& text) {
    if (level_ == Level::quiet) return;
    std::lock_guard lock(mutex_);
    write(text);
}

void DaemonLog::detail(const std::string& text) {
    if (level_ != Level::verbose) return;
    std::lock_guard lock(mutex_);
    write(text);
}

void DaemonLog::event(Class kind, const std::string& text) {
    // At quiet only database failures pass; every refusal class is dropped before it is counted.
    if (level_ == Level::quiet && kind != Class::database) return;
    const double now = Foundation::clock().uptime();
    std::lock_guard lock(mutex_);
    Window& w = windows_[static_cast<std::size_t>(kind)];
    // Every line at verbose: the operator asked for each request.
    if (w.written && now - w.last < interval_ && level_ != Level::verbose) {
        ++w.suppressed;
        return;
    }
    std::string line = std::string(name(kind)) + ": " + text;
    if (w.suppressed)
        line += " (" + std::to_string(w.suppressed) + " more of this class in the " + seconds(now - w.last) +
                " before, not shown)";
    write(line);
    w.written = true;
    w.last = now;
    w.suppressed = 0;
}

void DaemonLog::flush(bool all) {
    const double now = Foundation::clock().uptime();
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < kClasses; ++i) {
        Window& w = windows_[i];
        // Skips classes with nothing counted and, unless all is set, classes whose last line is
        // younger than the interval.
        if (!w.suppressed || (!all && now - w.last < interval_)) continue;
        write(std::string(name(static_cast<Class>(i))) + ": " + std::to_string(w.suppressed) + " more in the last " +
              seconds(now - w.last) + ", not shown");
        w.suppressed = 0;
        // The next one is written at once.
        w.written = false;
    }
}

}  // namespace CloudKit
