// The channel unit: construction, accessors, delegates; enabling, pausing
// and deleting.

#include "DerAvedur/DerAvedur/Internals/Channel/DAVChannelUnitDefault.h"

#include <algorithm>

#include "DerAvedur/DerAvedur/DAVErrors.h"
#include "DerAvedur/DerAvedur/Shared/Context/DAVDeviceTracker.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVDerAvedurUserDefaults.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVLogger.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "Platform/Foundation/Text.h"

namespace {

constexpr const char* kTag = kDAVDerAvedurLogTag;

// The same pauser, however its pointer was converted.
bool sameObject(const std::weak_ptr<void>& a, const std::shared_ptr<void>& b) {
    // Compares the owning control blocks rather than the stored addresses, so a pointer converted
    // to void, or one aliasing a member, still matches the pauser it came from.
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

DAVChannelUnitDefault::DAVChannelUnitDefault(std::shared_ptr<DAVIngestionProtocol> ingestion,
                                             std::shared_ptr<DAVStorage> storage,
                                             std::shared_ptr<DAVChannelUnitConfiguration> configuration,
                                             std::shared_ptr<Foundation::DispatchQueue> logsDispatchQueue,
                                             DAVChannelUnitDependencies dependencies)
    : configuration_(std::move(configuration)),
      logsDispatchQueue_(std::move(logsDispatchQueue)),
      ingestion_(std::move(ingestion)),
      storage_(std::move(storage)),
      dependencies_(std::move(dependencies)) {
    // Runs before the unit can be shared, so nextSequence_, recovered_ and journal_ are set
    // without stateLock_; without a storage, configuration, journal path or an open journal,
    // journal_ stays null and nextSequence_ stays 1.
    openJournal();
}

// Before any log is enqueued: what an earlier run left decides where the
// sequences of this run begin.
void DAVChannelUnitDefault::openJournal() {
    if (!storage_ || !configuration_) return;
    const std::string group = configuration_->groupId();
    auto path = storage_->journalPathForGroupId(group);
    if (!path) return;
    auto journal = std::make_unique<DAVLogJournal>(*path);
    if (!journal->isOpen()) return;
    std::size_t skipped = 0;
    // Records cut off at the end of the file are not returned; their byte count comes back in
    // `skipped` and is only logged.
    std::vector<DAVLogJournal::Record> records = journal->readRecords(&skipped);
    const std::uint64_t folded = storage_->foldedJournalSequence(group);
    std::uint64_t top = folded;
    for (DAVLogJournal::Record& record : records) {
        top = std::max(top, record.sequence);
        // Records at or below the folded sequence are already in the store and are dropped.
        // Example: folded 5, records 3, 6 and 7 keep 6 and 7 as recovered, and nextSequence_
        // becomes 8.
        if (record.sequence > folded) recovered_.push_back(std::move(record));
    }
    if (skipped > 0)
        DAVLogWarning(kTag, "The log journal of group Id %s ends with %zu byte(s) of an unfinished record; ignored.",
                      group.c_str(), skipped);
    // The next sequence starts above every sequence seen, folded or not, so new records never
    // reuse a number an earlier run wrote.
    nextSequence_ = top + 1;
    journal_ = std::move(journal);
}

std::size_t DAVChannelUnitDefault::foldRecoveredJournal() {
    std::vector<DAVLogJournal::Record> records;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (recovered_.empty()) return 0;
        // The records are copied under the lock and stored outside it, so the store's transaction
        // never holds stateLock_; recovered_ stays filled until the commit is known to have folded
        // them.
        records = recovered_;
    }
    std::vector<DAVLogToStore> request;
    std::uint64_t top = 0;
    for (const DAVLogJournal::Record& record : records) {
        request.push_back({record.log, record.flags});
        // The highest sequence among the records goes with the commit as `top`.
        top = std::max(top, record.sequence);
    }
    const std::string group = groupId();
    std::vector<DAVEvictedLog> evicted;
    bool folded = false;
    const std::vector<bool> saved = storage_->saveJournaledLogs(request, group, &evicted, top, &folded);
    // Logs the store evicted to make room are reported as failed before sending, whether or not
    // the fold itself succeeded.
    for (const DAVEvictedLog& entry : evicted) notifyFailureBeforeSendingForItem(entry.log, DAVLogEvictedError());
    // On a failed fold recovered_ is left as it was, so a later call tries the same records again,
    // and 0 is returned.
    if (!folded) {
        // One line for the whole time the store cannot take them.
        if (storeFailed())
            DAVLogError(kTag,
                        "The %zu log(s) left in the journal of group Id %s could not be stored; tried again later.",
                        records.size(), group.c_str());
        return 0;
    }
    // `saved` holds one flag per record in request order; only the true ones count as stored.
    const auto stored = static_cast<std::size_t>(std::count(saved.begin(), saved.end(), true));
    DAVLogInfo(kTag, "Stored %zu of %zu log(s) an earlier run left in the journal of group Id %s.", stored,
               records.size(), group.c_str());
    std::lock_guard<std::mutex> guard(stateLock_);
    recovered_.clear();
    storeFailing_ = false;
    storeRetryWait_ = kFirstRetryBackoff;
    // journal_ cannot be null here, since recovered_ is only filled after the journal opened. The
    // journal is emptied only when no enqueued log still waits for a store task, because those
    // logs have records in it too.
    if (logsToStore_.empty()) journal_->truncate();
    return stored;
}

std::optional<Foundation::Error> DAVChannelUnitDefault::lastError() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return lastError_;
}

std::size_t DAVChannelUnitDefault::recoveredJournalRecords() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return recovered_.size();
}

// --- accessors ------------------------------------------------------------------

std::shared_ptr<DAVChannelUnitConfiguration> DAVChannelUnitDefault::configuration() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return configuration_;
}

void DAVChannelUnitDefault::setConfiguration(std::shared_ptr<DAVChannelUnitConfiguration> configuration) {
    std::lock_guard<std::mutex> guard(stateLock_);
    configuration_ = std::move(configuration);
}

std::shared_ptr<Foundation::DispatchQueue> DAVChannelUnitDefault::logsDispatchQueue() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return logsDispatchQueue_;
}

void DAVChannelUnitDefault::setLogsDispatchQueue(std::shared_ptr<Foundation::DispatchQueue> queue) {
    std::lock_guard<std::mutex> guard(stateLock_);
    logsDispatchQueue_ = std::move(queue);
}

// The configuration is taken under the lock and asked for its group id outside it.
std::string DAVChannelUnitDefault::groupId() const { return configuration()->groupId(); }

bool DAVChannelUnitDefault::isTimerRunning() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    // The timer counts as running while a due time is set, whatever wake-ups remain scheduled on
    // the queue.
    return timerDue_.has_value();
}

std::vector<std::string> DAVChannelUnitDefault::pendingBatchIds() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return pendingBatchIds_;
}

std::set<std::string> DAVChannelUnitDefault::pausedTargetKeys() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    return pausedTargetKeys_;
}

// --- delegates --------------------------------------------------------------------

void DAVChannelUnitDefault::addDelegate(const std::shared_ptr<DAVChannelDelegate>& delegate) {
    delegates_.add(delegate);
}

void DAVChannelUnitDefault::removeDelegate(const std::shared_ptr<DAVChannelDelegate>& delegate) {
    delegates_.remove(delegate);
}

void DAVChannelUnitDefault::enumerateDelegatesWithBlock(const std::function<void(DAVChannelDelegate&)>& block) {
    delegates_.forEach(block);
}

void DAVChannelUnitDefault::notifyFailureBeforeSendingForItem(const std::shared_ptr<DAVLog>& item,
                                                              const std::optional<Foundation::Error>& error) {
    // Needs the unit to be owned by a shared_ptr; the same pointer is handed to every delegate.
    auto self = shared_from_this();
    enumerateDelegatesWithBlock([&](DAVChannelDelegate& delegate) {
        // Each delegate gets willSend and then didFail for the item before the next delegate is
        // called.
        delegate.channelWillSendLog(self, item);
        delegate.channelDidFailSendingLog(self, item, error);
    });
}

// --- enabling, pausing, deleting -------------------------------------------------

void DAVChannelUnitDefault::setEnabled(bool isEnabled, bool deleteDataOnDisabled) {
    auto self = shared_from_this();
    // The task holds `self`, so the unit outlives the call until the queue runs it.
    logsDispatchQueue()->async(
        [self, isEnabled, deleteDataOnDisabled] { self->setEnabledSync(isEnabled, deleteDataOnDisabled); });
}

void DAVChannelUnitDefault::setEnabledSync(bool isEnabled, bool deleteDataOnDisabled) {
    auto self = shared_from_this();
    // Disabling pauses with the unit itself as the pauser, so enabling again resumes only when no
    // other pauser is left. Repeating the current value skips pausing and resuming.
    if (enabled_ != isEnabled) {
        enabled_ = isEnabled;
        if (isEnabled) {
            resumeWithIdentifyingObjectSync(self);
        } else {
            pauseWithIdentifyingObjectSync(self);
        }
    }
    // Deletion happens only when disabling with the flag set, and it runs on each such call, even
    // when the unit was already disabled.
    if (!isEnabled && deleteDataOnDisabled) {
        DAVLogDebug(kTag, "Delete all logs for group Id %s", groupId().c_str());
        deleteAllLogsWithErrorSync(DAVCanceledWithLogDeletionError());
        itemsCount_ = 0;
        // Counters, the pending-queue flag, any deferred flush, the retry wait and the stored
        // start time are reset along with the logs, so nothing scheduled later acts on logs that
        // are gone.
        availableBatchFromStorage_ = false;
        pendingBatchQueueFull_ = false;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            flushDeferred_ = false;
            retryAt_.reset();
            nextBackoff_ = kFirstRetryBackoff;
        }
        removeStartTime();
        // Stays set until the next setEnabled call that is not a disable with deletion; a disable
        // without deletion clears it too.
        discardLogs_ = true;
    } else {
        discardLogs_ = false;
    }
    // Delegates are told on every call, even when neither state nor data changed.
    enumerateDelegatesWithBlock(
        [&](DAVChannelDelegate& delegate) { delegate.channelDidSetEnabled(self, isEnabled, deleteDataOnDisabled); });
}

void DAVChannelUnitDefault::deleteAllLogsWithError(const Foundation::Error& error) {
    auto self = shared_from_this();
    logsDispatchQueue()->async([self, error] { self->deleteAllLogsWithErrorSync(error); });
}

void DAVChannelUnitDefault::deleteAllLogsWithErrorSync(const Foundation::Error& error) {
    const std::string group = groupId();
    std::vector<std::string> pending;
    std::map<std::string, std::shared_ptr<DAVLogContainer>> inFlight;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        // The containers are swapped out under the lock, so the store deletions and delegate calls
        // below run without holding it.
        pending.swap(pendingBatchIds_);
        inFlight.swap(inFlight_);
        // Batches not yet on the wire never leave; the one out is answered and ignored.
        waitingToSend_.clear();
        lastError_ = error;
        // Nothing is in flight any more: a full pending queue would otherwise
        // hold the unit back for good, since the late answers are ignored.
        pendingBatchQueueFull_ = false;
    }
    // Logs in flight were told they are being sent: now they hear of their failure.
    auto self = shared_from_this();
    for (const std::string& batchId : pending) {
        // The logs of every handed-out batch are deleted. Only those whose container was still in
        // flight get a per-log didFail, since they already had their willSend.
        storage_->deleteLogsWithBatchId(batchId, group);
        auto container = inFlight.find(batchId);
        if (container == inFlight.end()) continue;
        enumerateDelegatesWithBlock([&](DAVChannelDelegate& delegate) {
            for (const auto& log : container->second->logs) delegate.channelDidFailSendingLog(self, log, error);
        });
    }
    // The rest of the group's stored logs never got a willSend, so each gets both calls.
    for (const auto& log : storage_->deleteLogsWithGroupId(group)) notifyFailureBeforeSendingForItem(log, error);
    // Logs kept in the journal after a failed commit go with the rest.
    std::vector<DAVLogJournal::Record> kept;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        kept.swap(recovered_);
        storeFailing_ = false;
        storeRetryWait_ = kFirstRetryBackoff;
        // The journal is emptied only when there were kept records and no enqueued log still has
        // its record in it.
        if (!kept.empty() && logsToStore_.empty() && journal_) journal_->truncate();
    }
    // Kept records are reported after the lock is released, so delegates never run under
    // stateLock_.
    for (const DAVLogJournal::Record& record : kept) notifyFailureBeforeSendingForItem(record.log, error);
}

void DAVChannelUnitDefault::pauseWithIdentifyingObject(const DAVIdentifyingObject& identifyingObject) {
    auto self = shared_from_this();
    logsDispatchQueue()->async([self, identifyingObject] { self->pauseWithIdentifyingObjectSync(identifyingObject); });
}

void DAVChannelUnitDefault::resumeWithIdentifyingObject(const DAVIdentifyingObject& identifyingObject) {
    auto self = shared_from_this();
    logsDispatchQueue()->async([self, identifyingObject] { self->resumeWithIdentifyingObjectSync(identifyingObject); });
}

void DAVChannelUnitDefault::pauseWithIdentifyingObjectSync(const DAVIdentifyingObject& identifyingObject) {
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        const bool held = std::any_of(pausedIdentifyingObjects_.begin(), pausedIdentifyingObjects_.end(),
                                      [&](const std::weak_ptr<void>& pauser) {
                                          // Expired entries never count as holding the pause; a
                                          // live match leaves the list unchanged, so pausing twice
                                          // with one object needs only one resume.
                                          return !pauser.expired() && sameObject(pauser, identifyingObject);
                                      });
        if (!held) pausedIdentifyingObjects_.push_back(identifyingObject);
    }
    DAVLogVerbose(kTag, "Identifying object %p added to pause lane for channel %s.", identifyingObject.get(),
                  groupId().c_str());
    // Only the first pause resets the timer; later pausers are added to the list and delegates are
    // still told.
    if (!paused_) {
        DAVLogDebug(kTag, "Pause channel %s.", groupId().c_str());
        paused_ = true;
        resetTimer();
    }
    auto self = shared_from_this();
    enumerateDelegatesWithBlock(
        [&](DAVChannelDelegate& delegate) { delegate.channelDidPauseWithIdentifyingObject(self, identifyingObject); });
}

void DAVChannelUnitDefault::resumeWithIdentifyingObjectSync(const DAVIdentifyingObject& identifyingObject) {
    bool empty = false;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        // Released pausers no longer count.
        pausedIdentifyingObjects_.erase(
            std::remove_if(pausedIdentifyingObjects_.begin(), pausedIdentifyingObjects_.end(),
                           [&](const std::weak_ptr<void>& pauser) {
                               // Expired pausers are dropped along the way, so an object released
                               // without resuming no longer keeps the channel paused.
                               return pauser.expired() || sameObject(pauser, identifyingObject);
                           }),
            pausedIdentifyingObjects_.end());
        empty = pausedIdentifyingObjects_.empty();
    }
    DAVLogVerbose(kTag, "Identifying object %p removed from pause lane for channel %s.", identifyingObject.get(),
                  groupId().c_str());
    // The channel resumes only when no pauser is left. Example: A and B pause, A resumes and B
    // remains, so the channel stays paused. A resume by an object that never paused resumes the
    // channel too when the list is empty.
    if (empty) {
        DAVLogDebug(kTag, "Resume channel %s.", groupId().c_str());
        paused_ = false;
        bool deferred = false;
        {
            // A resume starts afresh: failed logs need not wait any longer.
            std::lock_guard<std::mutex> guard(stateLock_);
            // A flush held back, or a retry wait still running, means pending logs are due, so
            // they are flushed at once instead of waiting for the backoff to run out.
            deferred = flushDeferred_ || retryAt_.has_value();
            retryAt_.reset();
            nextBackoff_ = kFirstRetryBackoff;
        }
        if (deferred)
            flushQueue();
        else
            checkPendingLogs();
    }
    auto self = shared_from_this();
    enumerateDelegatesWithBlock(
        [&](DAVChannelDelegate& delegate) { delegate.channelDidResumeWithIdentifyingObject(self, identifyingObject); });
}

void DAVChannelUnitDefault::pauseSendingLogsWithToken(const std::string& token) {
    std::optional<std::string> targetKey = DAVUtility::targetKeyFromTargetToken(token);
    // A token that yields no target key is ignored without a log line or a task.
    if (!targetKey) return;
    auto self = shared_from_this();
    logsDispatchQueue()->async([self, key = *targetKey] {
        DAVLogDebug(kTag, "Pause channel for target key %s.", key.c_str());
        std::lock_guard<std::mutex> guard(self->stateLock_);
        // Pausing only records the key; nothing is counted or rescheduled.
        self->pausedTargetKeys_.insert(key);
    });
}

void DAVChannelUnitDefault::resumeSendingLogsWithToken(const std::string& token) {
    std::optional<std::string> targetKey = DAVUtility::targetKeyFromTargetToken(token);
    if (!targetKey) return;
    auto self = shared_from_this();
    logsDispatchQueue()->async([self, key = *targetKey] {
        DAVLogDebug(kTag, "Resume channel for target key %s.", key.c_str());
        {
            std::lock_guard<std::mutex> guard(self->stateLock_);
            self->pausedTargetKeys_.erase(key);
        }
        // Unlike pausing, resuming refreshes itemsCount_ from the store and runs checkPendingLogs,
        // so held logs can be scheduled without waiting for another enqueue.
        self->itemsCount_ = self->storage_->countLogs();
        self->checkPendingLogs();
    });
}
