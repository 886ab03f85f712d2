#pragma once
// What the daemon tells its operator: one line per event on standard error
// (the journal keeps it under systemd), each "vexil-cloud-daemon: ...".
//
// Refusals and database failures come in classes; a class writes at most
// one line per `interval` seconds (of Foundation::clock()), and the next
// line of the class, or flush(), says how many were left out meanwhile, so
// a flood of bad requests or an outage cannot fill a disk.
//
// Levels: quiet writes database failures only; normal adds the start and
// stop, pairings and refusals; verbose adds one line per request.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace CloudKit {

class DaemonLog {
public:
    enum class Level { quiet, normal, verbose };
    enum class Class {
        unauthorized,  // 401: no known device token
        forbidden,     // 403: a pairing code unknown, used or expired; /admin from afar
        tooLarge,      // 413
        rateLimited,   // 429 of pairing, and devices over their request rate
        quota,         // a zone, record or long-lived operation over its quota
        database,      // the database failed: requests answered "unavailable"
    };
    static constexpr std::size_t kClasses = 6;
    using Sink = std::function<void(const std::string& line)>;

    // Lines go to `sink` (standard error when none), without the newline.
    explicit DaemonLog(Level level = Level::normal, double interval = 60, Sink sink = {});
    ~DaemonLog();
    DaemonLog(const DaemonLog&) = delete;
    DaemonLog& operator=(const DaemonLog&) = delete;

    Level level() const { return level_; }
    // At normal level and above.
    void info(const std::string& text);
    // At verbose level only.
    void detail(const std::string& text);
    bool verbose() const { return level_ == Level::verbose; }
    // One of a class: written unless the class wrote a line less than
    // `interval` seconds ago (then counted). Refusals are left out at quiet.
    void event(Class kind, const std::string& text);
    // Says how many lines each class left out since its last line: of the
    // classes whose interval has passed, or of all. Call it now and then
    // (a flood that stopped is reported without waiting for its next line).
    void flush(bool all = false);

    static const char* name(Class kind);

private:
    void write(const std::string& text);

    Level level_;
    double interval_;
    Sink sink_;
    std::mutex mutex_;
    struct Window {
        double last = 0;
        bool written = false;
        std::size_t suppressed = 0;
    };
    std::array<Window, kClasses> windows_{};
};

}  // namespace CloudKit
