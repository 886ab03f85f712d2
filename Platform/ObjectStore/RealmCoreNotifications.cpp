// Change notifications of a store instance: its notifiers and their delivery
// on the threads and queues they were added on.

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "Platform/ObjectStore/detail/Core.h"

namespace ObjectStore {
namespace detail {

// --- other connections' commits --------------------------------------------------------

namespace {
// Instances that refresh from the main run loop, by file.
struct Watcher {
    // Used only to match entries by identity in stopWatching and tellWatchersOfCommit; it is never
    // dereferenced.
    const RealmCore* core;
    // A queued refresh locks this and does nothing if the instance is already gone, so a watcher
    // never keeps its instance alive.
    std::weak_ptr<RealmCore> weak;
    // A refresh is posted and has not run yet (commits in a row post one).
    std::shared_ptr<std::atomic<bool>> posted;
};
std::mutex gWatchersMutex;
std::unordered_map<std::string, std::vector<Watcher>>& watchers() {
    // Allocated once and never freed, so the map stays usable even while static objects are being
    // destroyed.
    static auto* byFile = new std::unordered_map<std::string, std::vector<Watcher>>;
    return *byFile;
}

void post(const Watcher& watcher) {
    // `exchange` returns the earlier flag, so if a refresh is already queued nothing more is
    // posted, and a burst of commits before the main queue runs yields one refresh.
    if (watcher.posted->exchange(true)) return;
    Foundation::DispatchQueue::main()->async([weak = watcher.weak, posted = watcher.posted] {
        // The flag is cleared before refreshing, so a commit that lands during the refresh posts
        // another refresh rather than being missed.
        posted->store(false);
        if (auto core = weak.lock()) core->refreshFromRunLoop();
    });
}
}  // namespace

void RealmCore::watchForCommits() {
    // Only a mutable instance on the main thread registers, and `watching_` makes any repeat call
    // a no-op.
    if (watching_ || immutable_ || !Foundation::DispatchQueue::isMainThread()) return;
    Watcher self{this, std::static_pointer_cast<RealmCore>(shared_from_this()), std::make_shared<std::atomic<bool>>()};
    {
        std::lock_guard lock(gWatchersMutex);
        // Registration comes before the inotify setup, so commits from this process are still
        // relayed even when the log watch fails below.
        watchers()[path_].push_back(self);
    }
    watching_ = true;
    // Other processes: each commit writes the log.
    logWatch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // On any failure here `logWatch_` ends negative and `logSource_` unset, which stopWatching
    // relies on to skip closing and removal.
    if (logWatch_ < 0) return;
    // `IN_MODIFY` on the log beside the file fires on every write to it, whichever process makes
    // it.
    if (inotify_add_watch(logWatch_, (path_ + "-wal").c_str(), IN_MODIFY) < 0) {
        close(logWatch_);
        logWatch_ = -1;
        return;
    }
    const int fd = logWatch_;
    logSource_ = Foundation::RunLoop::main().addSource(fd, POLLIN, [self, fd](short) {
        char events[4096];
        // The descriptor is nonblocking, so this drains every queued event and stops when none are
        // left; however many arrived, one post follows.
        while (read(fd, events, sizeof events) > 0) {}
        post(self);
    });
}

void RealmCore::stopWatching() {
    if (!watching_) return;
    watching_ = false;
    {
        std::lock_guard lock(gWatchersMutex);
        auto& list = watchers()[path_];
        // Entries are matched by raw pointer, so only this instance's entry is dropped.
        list.erase(std::remove_if(list.begin(), list.end(), [&](const Watcher& w) { return w.core == this; }),
                   list.end());
        // A path with no watchers left is removed from the map.
        if (list.empty()) watchers().erase(path_);
    }
    if (logSource_) Foundation::RunLoop::main().removeSource(logSource_);
    if (logWatch_ >= 0) close(logWatch_);
    logWatch_ = -1;
    logSource_ = 0;
}

// Called by the committing instance: every other instance on the same path in this process gets a
// refresh posted, but the committer itself does not.
void RealmCore::tellWatchersOfCommit() {
    std::lock_guard lock(gWatchersMutex);
    auto it = watchers().find(path_);
    if (it == watchers().end()) return;
    for (const Watcher& w : it->second)
        if (w.core != this) post(w);
}

void RealmCore::refreshFromRunLoop() {
    // While a write transaction is open the refresh is dropped, and no new one is posted here.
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
    // The main queue counts as current on the main thread; every other queue is asked directly.
    if (n.queue == Foundation::DispatchQueue::main()) return Foundation::DispatchQueue::isMainThread();
    return n.queue->isCurrent();
}

void RealmCore::markChanged(const ChangeSet& changes, const std::vector<NotificationTokenRef>& skip) {
    for (const auto& n : notifiers_.snapshot()) {
        // A notifier without its initial delivery is skipped, because that delivery reads the
        // current keys anyway.
        if (n->dead || !n->initialDelivered) continue;
        // A commit that touched none of the classes a result reads leaves it as it was.
        const bool touched = changes.reloaded || std::any_of(n->reads.begin(), n->reads.end(), [&](auto& name) {
                                 return changes.classes.count(name) != 0;
                             });
        if (!touched) continue;
        // A notifier whose token is in `skip` still records the change so its baseline follows it,
        // but no delivery is scheduled for it; null tokens never match.
        bool skipped = std::any_of(skip.begin(), skip.end(), [&](auto& t) { return t && t->notifier() == n; });
        n->record(changes, skipped);
        if (!skipped) scheduleDelivery(n->queue);
    }
}

void RealmCore::scheduleDelivery(const std::shared_ptr<Foundation::DispatchQueue>& queue) {
    // One pending pass per queue: every notifier on a queue shares a single async block.
    if (std::find(scheduled_.begin(), scheduled_.end(), queue) != scheduled_.end()) return;
    scheduled_.push_back(queue);
    std::weak_ptr<RealmCore> weak = std::static_pointer_cast<RealmCore>(shared_from_this());
    queue->async([weak, queue] {
        if (auto core = weak.lock()) {
            // The queue leaves `scheduled_` before delivering, so changes recorded during delivery
            // schedule a fresh pass.
            core->scheduled_.erase(std::remove(core->scheduled_.begin(), core->scheduled_.end(), queue),
                                   core->scheduled_.end());
            core->deliverPendingOn(queue);
        }
    });
}

void RealmCore::deliverPendingOn(const std::shared_ptr<Foundation::DispatchQueue>& queue) {
    // Every notifier on the queue is tried; deliverUpdate returns early for any that has nothing
    // pending.
    for (const auto& n : notifiers_.snapshot())
        if (n->queue == queue) n->deliverUpdate();
}

void RealmCore::deliverPending() {
    // Runs synchronously on the caller, without going through `scheduled_`.
    for (const auto& n : notifiers_.snapshot())
        if (deliverableHere(*n)) n->deliverUpdate();
}

}  // namespace detail
}  // namespace ObjectStore
