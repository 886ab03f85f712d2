// The channel unit: enqueueing logs, storing them, and folding the
// journal of logs not yet stored.

#include "DerAvedur/DerAvedur/Internals/Channel/DAVChannelUnitDefault.h"

#include <algorithm>

#include "DerAvedur/DerAvedur/DAVErrors.h"
#include "DerAvedur/DerAvedur/Shared/Context/DAVDeviceTracker.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVLogger.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "Platform/Foundation/Text.h"

namespace {

constexpr const char* kTag = kDAVDerAvedurLogTag;

std::string typeText(const std::shared_ptr<DAVLog>& log) { return log->type().value_or(""); }

}  // namespace

void DAVChannelUnitDefault::enqueueItem(const std::shared_ptr<DAVLog>& item, DAVFlags flags) {
    if (!item) {
        DAVLogWarning(kTag, "Log is not valid.");
        return;
    }
    if (!item->timestamp()) item->setTimestamp(Foundation::Date{Foundation::clock().now()});
    if (!item->device()) item->setDevice(dependencies_.deviceTracker->device());
    if (!item->isValid()) {
        DAVLogWarning(kTag, "Log is not valid.");
        return;
    }
    const std::string internalId = Foundation::makeUUIDString();
    auto self = shared_from_this();
    enumerateDelegatesWithBlock([&](DAVChannelDelegate& delegate) { delegate.channelPrepareLog(self, item); });
    enumerateDelegatesWithBlock(
        [&](DAVChannelDelegate& delegate) { delegate.channelDidPrepareLog(self, item, internalId, flags); });
    // The log is archived once, here, after the prepare delegates (analytics
    // cuts long names there): the journal record and the store's row are
    // made of that archive. Filtering delegates on the queue only decide.
    std::optional<DAVLogJournal::Encoded> encoded;
    if (journal_) encoded = journal_->encode(item);
    bool schedule = false;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        std::uint64_t sequence = 0;
        // Appended under the lock, in the order of the list: the store task
        // empties the journal only when the list is empty.
        if (encoded) {
            sequence = nextSequence_++;
            if (!journal_->append(DAVLogJournal::frame(sequence, flags, *encoded))) sequence = 0;
        }
        logsToStore_.push_back(
            {item, internalId, flags, sequence,
             encoded ? std::make_shared<const Foundation::Data>(std::move(encoded->archive)) : nullptr});
        schedule = !storeScheduled_;
        storeScheduled_ = true;
    }
    if (schedule) logsDispatchQueue()->async([self] { self->storePendingLogs(); });
}

void DAVChannelUnitDefault::storePendingLogs() {
    // While the store refuses commits only its retry tries again.
    bool failing = false;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        failing = storeFailing_;
    }
    if (!failing) storeRecovered();
    std::vector<EnqueuedLog> logs;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        const std::size_t count = std::min(logsToStore_.size(), kMaxLogsPerCommit);
        logs.assign(std::make_move_iterator(logsToStore_.begin()),
                    std::make_move_iterator(logsToStore_.begin() + static_cast<long>(count)));
        logsToStore_.erase(logsToStore_.begin(), logsToStore_.begin() + static_cast<long>(count));
    }
    const bool folded = storeLogs(std::move(logs));
    // Logs that came meanwhile get a task of their own, behind the answers
    // and other work queued during this one.
    bool more = false;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        more = !logsToStore_.empty();
        storeScheduled_ = more;
        // Every record in the journal is now in the store.
        if (folded && !more && recovered_.empty()) journal_->truncate();
    }
    if (more) {
        auto self = shared_from_this();
        logsDispatchQueue()->async([self] { self->storePendingLogs(); });
    }
}

bool DAVChannelUnitDefault::storeLogs(std::vector<EnqueuedLog> logs) {
    auto self = shared_from_this();
    std::uint64_t sequence = 0;
    for (const EnqueuedLog& entry : logs) sequence = std::max(sequence, entry.sequence);
    // Folded in only after what an earlier run left: the store must never
    // count those records as folded before they are.
    bool journaled = false;
    if (sequence > 0 && storage_) {
        std::lock_guard<std::mutex> guard(stateLock_);
        journaled = recovered_.empty();
    }
    auto completeEnqueueing = [&](const EnqueuedLog& entry) {
        enumerateDelegatesWithBlock([&](DAVChannelDelegate& delegate) {
            delegate.channelDidCompleteEnqueueingLog(self, entry.log, entry.internalId);
        });
    };
    std::vector<EnqueuedLog> toSave;
    for (EnqueuedLog& entry : logs) {
        const auto& item = entry.log;
        bool filtered = false;
        enumerateDelegatesWithBlock([&](DAVChannelDelegate& delegate) {
            if (!filtered) filtered = delegate.channelUnitShouldFilterLog(self, item);
        });
        if (filtered) {
            DAVLogDebug(kTag, "Log of type '%s' was filtered out by delegate(s)", typeText(item).c_str());
            completeEnqueueing(entry);
        } else if (!ingestion_ || !ingestion_->isReadyToSend()) {
            DAVLogDebug(kTag,
                        "Log of type '%s' was not filtered out by delegate(s) but ingestion is not ready to send it.",
                        typeText(item).c_str());
            completeEnqueueing(entry);
        } else if (discardLogs_) {
            DAVLogWarning(kTag, "Channel %s disabled in log discarding mode, discard this log.", groupId().c_str());
            notifyFailureBeforeSendingForItem(item, DAVCanceledWithLogDeletionError());
            completeEnqueueing(entry);
        } else {
            DAVLogDebug(kTag, "Saving log, type: %s, flags: %u.", typeText(item).c_str(),
                        static_cast<unsigned>(entry.flags));
            toSave.push_back(std::move(entry));
        }
    }
    // While records of this run wait to be folded (a commit failed), logs
    // with a record join them: stored apart, they would be folded twice.
    std::vector<DAVLogJournal::Record> keep;
    if (!journaled && sequence > 0) {
        std::vector<EnqueuedLog> rest;
        for (EnqueuedLog& entry : toSave) {
            if (entry.sequence > 0) {
                keep.push_back({entry.sequence, entry.flags, entry.log});
                completeEnqueueing(entry);
            } else {
                rest.push_back(std::move(entry));
            }
        }
        toSave = std::move(rest);
    }
    if (toSave.empty() && !journaled) {
        keepInJournal(std::move(keep));
        return false;
    }

    std::vector<DAVLogToStore> request;
    request.reserve(toSave.size());
    for (const EnqueuedLog& entry : toSave) request.push_back({entry.log, entry.flags, entry.archive});
    std::vector<DAVEvictedLog> evicted;
    bool folded = false;
    std::vector<bool> saved;
    if (journaled)
        saved = storage_->saveJournaledLogs(request, groupId(), &evicted, sequence, &folded);
    else if (storage_ && !request.empty())
        saved = storage_->saveLogs(request, groupId(), &evicted);
    saved.resize(toSave.size(), false);
    // Logs deleted to make room are lost: their delegates hear so.
    for (const DAVEvictedLog& entry : evicted) notifyFailureBeforeSendingForItem(entry.log, DAVLogEvictedError());
    // A commit that failed as a whole (a full disk) stored nothing and
    // marked nothing folded: logs with a journal record stay there and are
    // stored later, never reported failed. Only a log refused in a commit
    // that went through, or one without a record, is lost.
    const bool commitFailed = journaled && !folded;
    std::size_t stored = 0;
    for (std::size_t i = 0; i < toSave.size(); ++i) {
        if (!saved[i] && commitFailed && toSave[i].sequence > 0)
            keep.push_back({toSave[i].sequence, toSave[i].flags, toSave[i].log});
        else if (!saved[i])
            notifyFailureBeforeSendingForItem(toSave[i].log, DAVLogNotStoredError());
        completeEnqueueing(toSave[i]);
        stored += saved[i] ? 1 : 0;
    }
    keepInJournal(std::move(keep));
    if (stored > 0) {
        itemsCount_ += stored;
        checkPendingLogs(true);
    }
    return folded;
}

void DAVChannelUnitDefault::keepInJournal(std::vector<DAVLogJournal::Record> records) {
    if (records.empty()) return;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        for (DAVLogJournal::Record& record : records) recovered_.push_back(std::move(record));
        std::sort(
            recovered_.begin(), recovered_.end(),
            [](const DAVLogJournal::Record& a, const DAVLogJournal::Record& b) { return a.sequence < b.sequence; });
    }
    if (storeFailed())
        DAVLogError(kTag,
                    "Logs of group Id %s could not be stored; they are kept in the journal and stored once the "
                    "store takes them again.",
                    groupId().c_str());
}

bool DAVChannelUnitDefault::storeFailed() {
    bool first = false;
    double wait = 0;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        first = !storeFailing_;
        storeFailing_ = true;
        if (storeRetryScheduled_) return first;
        storeRetryScheduled_ = true;
        wait = storeRetryWait_;
        storeRetryWait_ = std::min(storeRetryWait_ * 2, kMaxRetryBackoff);
    }
    std::weak_ptr<DAVChannelUnitDefault> weak = weak_from_this();
    logsDispatchQueue()->after(wait, [weak] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard<std::mutex> guard(self->stateLock_);
            self->storeRetryScheduled_ = false;
        }
        self->storeRecovered();
    });
    return first;
}

// Folds what waits in the journal; the logs stored count as pending.
void DAVChannelUnitDefault::storeRecovered() {
    if (const std::size_t folded = foldRecoveredJournal()) {
        itemsCount_ += folded;
        checkPendingLogs();
    }
}

void DAVChannelUnitDefault::checkStoredLogs() {
    if (storage_) foldRecoveredJournal();
    const std::size_t stored = storage_ ? storage_->countLogsWithGroupId(groupId()) : 0;
    if (stored == 0) return;
    DAVLogDebug(kTag, "Found %zu stored log(s) of group Id %s.", stored, groupId().c_str());
    itemsCount_ += stored;
    checkPendingLogs();
}
