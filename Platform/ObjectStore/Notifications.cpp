// Change notifications of a store instance: its notifiers and their delivery
// on the threads and queues they were added on.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "Platform/Foundation/Diagnostics.h"
#include "Platform/ObjectStore/detail/Core.h"

namespace ObjectStore {
namespace detail {

// --- other connections' commits --------------------------------------------------------

namespace {
// Instances that refresh from the main run loop, by file.
struct Watcher {
    const RealmCore* core;
    std::weak_ptr<RealmCore> weak;
    // A refresh is posted and has not run yet (commits in a row post one).
    std::shared_ptr<std::atomic<bool>> posted;
};
std::mutex gWatchersMutex;
std::unordered_map<std::string, std::vector<Watcher>>& watchers() {
    static auto* byFile = new std::unordered_map<std::string, std::vector<Watcher>>;
    return *byFile;
}

void post(const Watcher& watcher) {
    if (watcher.posted->exchange(true)) return;
    Foundation::DispatchQueue::main()->async([weak = watcher.weak, posted = watcher.posted] {
        posted->store(false);
        if (auto core = weak.lock()) core->refreshFromRunLoop();
    });
}

void postAll(const std::string& path) {
    auto it = watchers().find(path);
    if (it == watchers().end()) return;
    for (const Watcher& w : it->second) post(w);
}

// Errors the test hook makes inotify give (0: none).
std::atomic<int> gInitError{0}, gWatchError{0};

// Other processes' commits, for the whole process: one inotify instance
// with one watch per file's log, kept until the process ends (closing an
// instance costs milliseconds in the kernel, and instances are few per
// user). Files it cannot watch (no instance to be had, no watch left, a file
// system without inotify) are polled instead: their data version is
// checked on a timer, so a commit is seen within about a second. Touched on
// the main thread only, with gWatchersMutex held.
struct CommitWatch {
    int fd = -1;
    bool initFailed = false;
    Foundation::RunLoop::SourceId source = 0;
    std::unordered_map<int, std::string> pathByWatch;
    std::unordered_set<std::string> polled;
    std::shared_ptr<Foundation::Timer> pollTimer;
    bool fallbackLogged = false;

    void readEvents() {
        alignas(inotify_event) char buffer[4096];
        std::unordered_set<std::string> changed;
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                auto it = pathByWatch.find(event->wd);
                if (it == pathByWatch.end()) continue;
                // The log was removed (the last connection to the file
                // closed): the next instance on it watches its new log.
                if (event->mask & IN_IGNORED) {
                    pathByWatch.erase(it);
                    continue;
                }
                changed.insert(it->second);
            }
        }
        for (const auto& path : changed) postAll(path);
    }

    // True when the file's log is watched.
    bool watch(const std::string& path) {
        if (fd < 0 && !initFailed) {
            if (const int error = gInitError.load()) {
                errno = error;
                fd = -1;
            } else {
                fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            }
            if (fd < 0) {
                initFailed = true;
                logFallback(std::string("no inotify instance (") + std::strerror(errno) + ")");
                return false;
            }
            source = Foundation::RunLoop::main().addSource(fd, POLLIN, [this](short) {
                std::lock_guard lock(gWatchersMutex);
                readEvents();
            });
        }
        if (fd < 0) return false;
        int wd = -1;
        if (const int error = gWatchError.load())
            errno = error;
        else
            wd = inotify_add_watch(fd, (path + "-wal").c_str(), IN_MODIFY);
        if (wd < 0) {
            logFallback(std::string("no inotify watch on ") + path + "-wal (" + std::strerror(errno) + ")");
            return false;
        }
        pathByWatch[wd] = path;
        return true;
    }

    void logFallback(const std::string& why) {
        if (fallbackLogged) return;
        fallbackLogged = true;
        Foundation::systemLog("[ObjectStore] " + why +
                              ": other programs' changes to the library are checked for "
                              "every second instead");
    }

    void poll(const std::string& path) {
        polled.insert(path);
        if (pollTimer && pollTimer->isValid()) return;
        pollTimer =
            Foundation::Timer::scheduled(kPollInterval, true,
                                         [this](Foundation::Timer&) {
                                             std::lock_guard lock(gWatchersMutex);
                                             // A refresh only reads the data version unless it changed.
                                             for (const auto& path : polled) postAll(path);
                                         },
                                         {Foundation::RunLoopMode::Default, Foundation::RunLoopMode::EventTracking,
                                          Foundation::RunLoopMode::ModalPanel});
    }

    // The file's last instance went: a polled file is polled no longer (an
    // idle process without instances does not wake).
    void forget(const std::string& path) {
        polled.erase(path);
        if (polled.empty() && pollTimer) {
            pollTimer->invalidate();
            pollTimer.reset();
        }
    }

    // Test hook: the next file watched starts over.
    void reset() {
        if (source) Foundation::RunLoop::main().removeSource(source);
        if (fd >= 0) close(fd);
        fd = -1;
        source = 0;
        initFailed = false;
        fallbackLogged = false;
        pathByWatch.clear();
    }

    static constexpr Foundation::TimeInterval kPollInterval = 1.0;
};

CommitWatch& commitWatch() {
    static auto* watch = new CommitWatch;
    return *watch;
}
}  // namespace

void RealmCore::watchForCommits() {
    if (watching_ || immutable_ || !Foundation::DispatchQueue::isMainThread()) return;
    Watcher self{this, std::static_pointer_cast<RealmCore>(shared_from_this()), std::make_shared<std::atomic<bool>>()};
    std::lock_guard lock(gWatchersMutex);
    watchers()[path_].push_back(self);
    watching_ = true;
    // Other processes: each commit writes the log. Watched again at every
    // open: the same log keeps its watch, a new one (the file's connections
    // all closed in between) gets its own.
    auto& watch = commitWatch();
    if (!watch.watch(path_)) watch.poll(path_);
}

void RealmCore::stopWatching() {
    if (!watching_) return;
    watching_ = false;
    std::lock_guard lock(gWatchersMutex);
    auto& list = watchers()[path_];
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Watcher& w) { return w.core == this; }), list.end());
    if (list.empty()) {
        watchers().erase(path_);
        commitWatch().forget(path_);
    }
}

void RealmCore::tellWatchersOfCommit() {
    std::lock_guard lock(gWatchersMutex);
    auto it = watchers().find(path_);
    if (it == watchers().end()) return;
    for (const Watcher& w : it->second)
        if (w.core != this) post(w);
}

void RealmCore::refreshFromRunLoop() {
    if (inWrite_) return;
    try {
        refresh();
    } catch (const RealmError&) {
        // Told to the notifiers by the refresh.
    }
}

// --- notifications ----------------------------------------------------------------------

void RealmCore::addNotifier(const std::shared_ptr<Notifier>& notifier) {
    requireThread();
    notifiers_.add(notifier);
}

bool RealmCore::deliverableHere(const Notifier& n) const {
    if (n.queue == Foundation::DispatchQueue::main()) return Foundation::DispatchQueue::isMainThread();
    return n.queue->isCurrent();
}

void RealmCore::markChanged(const ChangeSet& changes, const std::vector<NotificationTokenRef>& skip) {
    for (const auto& n : notifiers_.snapshot()) {
        if (n->dead || !n->initialDelivered) continue;
        // A commit that touched none of the classes a result reads leaves it as it was.
        const bool touched = changes.reloaded || std::any_of(n->reads.begin(), n->reads.end(), [&](auto& name) {
                                 return changes.classes.count(name) != 0;
                             });
        if (!touched) continue;
        bool skipped = std::any_of(skip.begin(), skip.end(), [&](auto& t) { return t && t->notifier() == n; });
        if (n->record(changes, skipped)) scheduleDelivery(n->queue);
    }
}

void RealmCore::scheduleDelivery(const std::shared_ptr<Foundation::DispatchQueue>& queue) {
    if (std::find(scheduled_.begin(), scheduled_.end(), queue) != scheduled_.end()) return;
    scheduled_.push_back(queue);
    std::weak_ptr<RealmCore> weak = std::static_pointer_cast<RealmCore>(shared_from_this());
    queue->async([weak, queue] {
        if (auto core = weak.lock()) {
            core->scheduled_.erase(std::remove(core->scheduled_.begin(), core->scheduled_.end(), queue),
                                   core->scheduled_.end());
            core->deliverPendingOn(queue);
        }
    });
}

void RealmCore::deliverPendingOn(const std::shared_ptr<Foundation::DispatchQueue>& queue) {
    for (const auto& n : notifiers_.snapshot())
        if (n->queue == queue) n->deliverUpdate();
}

void RealmCore::deliverPending() {
    for (const auto& n : notifiers_.snapshot())
        if (deliverableHere(*n)) n->deliverUpdate();
}

}  // namespace detail

void testing::failInotify(int initError, int watchError) {
    std::lock_guard lock(detail::gWatchersMutex);
    detail::gInitError = initError;
    detail::gWatchError = watchError;
    detail::commitWatch().reset();
}

}  // namespace ObjectStore
