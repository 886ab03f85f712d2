// The channel unit: deciding when to send (the flush timer) and sending
// batches, with their answers.

#include "DerAvedur/DerAvedur/Internals/Channel/DAVChannelUnitDefault.h"

#include <algorithm>
#include <cmath>

#include "DerAvedur/DerAvedur/DAVErrors.h"
#include "DerAvedur/DerAvedur/Internals/HttpClient/DAVHttpUtil.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVDerAvedurUserDefaults.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVLogger.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "Platform/Foundation/Text.h"

namespace {

constexpr const char* kTag = kDAVDerAvedurLogTag;
constexpr const char* kStartTimerPrefix = "ChannelStartTimer";
// Intervals up to this many seconds restart in full with every stored log.
constexpr unsigned long kDefaultFlushInterval = DAVChannelUnitConfiguration::kDefaultFlushInterval;
// Wake-ups this close to the due time count as due (clock rounding).
constexpr double kTimerTolerance = 1e-6;

}  // namespace

// --- deciding when to send ----------------------------------------------------------

void DAVChannelUnitDefault::checkPendingLogs() { checkPendingLogs(false); }

void DAVChannelUnitDefault::checkPendingLogs(bool justStored) {
    auto config = configuration();
    if (!paused_ && config->flushInterval() == kDefaultFlushInterval && itemsCount_ >= config->batchSizeLimit()) {
        flushQueue(justStored);
        return;
    }
    if (itemsCount_ == 0) return;
    const unsigned long interval = resolveFlushInterval();
    if (paused_) return;
    if (interval > 0) {
        startTimer(interval);
    } else {
        flushQueue();
    }
}

std::string DAVChannelUnitDefault::oldestPendingLogTimestampKey() const {
    return Foundation::format("%s:%s", kStartTimerPrefix, groupId().c_str());
}

void DAVChannelUnitDefault::removeStartTime() {
    dependencies_.defaults->removeObjectForKey(oldestPendingLogTimestampKey());
}

unsigned long DAVChannelUnitDefault::resolveFlushInterval() {
    const unsigned long interval = configuration()->flushInterval();
    if (interval <= kDefaultFlushInterval) return interval;
    const std::string key = oldestPendingLogTimestampKey();
    Foundation::Value stored = dependencies_.defaults->objectForKey(key);
    const double now = Foundation::clock().now();
    if (!stored.isDate() || stored.asDate().secondsSince1970 > now) {
        dependencies_.defaults->setObject(Foundation::Value(Foundation::Date{now}), key);
        return interval;
    }
    const double start = stored.asDate().secondsSince1970;
    if (now > start + static_cast<double>(interval)) {
        dependencies_.defaults->removeObjectForKey(key);
        return 0;
    }
    const auto elapsed = static_cast<unsigned long>(now - start);
    return elapsed >= interval ? 0 : interval - elapsed;
}

void DAVChannelUnitDefault::startTimer(unsigned long seconds) {
    if (!enabled_) return;
    resetTimer();
    const double due = Foundation::clock().uptime() + static_cast<double>(seconds);
    bool schedule = false;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        timerDue_ = due;
        // A wake-up already scheduled at or before the due time will carry
        // the timer on; only an earlier due time needs a new one.
        schedule = scheduledWakes_.empty() || *scheduledWakes_.begin() > due + kTimerTolerance;
        if (schedule) scheduledWakes_.insert(due);
    }
    if (!schedule) return;
    std::weak_ptr<DAVChannelUnitDefault> weak = weak_from_this();
    logsDispatchQueue()->after(static_cast<double>(seconds), [weak, due] {
        if (auto self = weak.lock()) self->timerWake(due);
    });
}

void DAVChannelUnitDefault::timerWake(double wakeTime) {
    const double now = Foundation::clock().uptime();
    std::optional<double> reschedule;
    bool fire = false;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (auto it = scheduledWakes_.find(wakeTime); it != scheduledWakes_.end()) scheduledWakes_.erase(it);
        if (!timerDue_) return;
        if (now + kTimerTolerance >= *timerDue_) {
            fire = true;
        } else if (scheduledWakes_.empty() || *scheduledWakes_.begin() > *timerDue_ + kTimerTolerance) {
            // The timer was restarted for later: carry on until then.
            reschedule = *timerDue_;
            scheduledWakes_.insert(*timerDue_);
        }
    }
    if (reschedule) {
        std::weak_ptr<DAVChannelUnitDefault> weak = weak_from_this();
        const double due = *reschedule;
        logsDispatchQueue()->after(due - now, [weak, due] {
            if (auto self = weak.lock()) self->timerWake(due);
        });
        return;
    }
    if (!fire) return;
    if (itemsCount_ > 0) flushQueue();
    resetTimer();
    removeStartTime();
}

void DAVChannelUnitDefault::resetTimer() {
    std::lock_guard<std::mutex> guard(stateLock_);
    timerDue_.reset();
}

// --- sending --------------------------------------------------------------------

void DAVChannelUnitDefault::flushQueue(bool wholeBatchesOnly) {
    auto config = configuration();
    std::vector<std::string> excludedKeys;
    const std::size_t batch = config->batchSizeLimit();
    // Sent because enough logs were stored (or, in a burst, because an
    // answer made room): only whole batches leave, and the logs stored and
    // not yet sent stay counted; what is left of a batch waits for more logs
    // or the timer (a burst stored in several commits leaves as 50, 50, 21,
    // not 50, 48, 23).
    wholeBatchesOnly = wholeBatchesOnly && batch > 0;
    burstPending_ = false;
    if (wholeBatchesOnly && itemsCount_ < batch) {
        if (itemsCount_ > 0 && enabled_ && !paused_) {
            availableBatchFromStorage_ = false;
            startTimer(resolveFlushInterval());
        }
        return;
    }
    for (;;) {
        if (!ingestion_ || !enabled_ || !ingestion_->isReadyToSend() || batch == 0) return;
        resetTimer();
        // After a failed batch the backoff alone says when logs go again.
        bool backingOff = false;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            backingOff = retryAt_.has_value() && Foundation::clock().uptime() + kTimerTolerance < *retryAt_;
            if (backingOff) flushDeferred_ = true;
        }
        if (backingOff) return;
        if (paused_ || pendingBatchQueueFull_) {
            if (itemsCount_ >= batch) {
                availableBatchFromStorage_ = true;
                // A burst keeps its count for the flush the next answer makes.
                if (wholeBatchesOnly && !paused_)
                    burstPending_ = true;
                else
                    itemsCount_ = 0;
            }
            // Held back, not forgotten: the next answer, resume or retry sends.
            std::lock_guard<std::mutex> guard(stateLock_);
            flushDeferred_ = true;
            return;
        }
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            flushDeferred_ = false;
        }
        const std::size_t owed = itemsCount_;
        itemsCount_ = 0;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            excludedKeys.assign(pausedTargetKeys_.begin(), pausedTargetKeys_.end());
        }
        std::size_t loaded = 0;
        const bool more = storage_->loadLogsWithGroupId(
            config->groupId(), batch, excludedKeys,
            [&](const std::vector<std::shared_ptr<DAVLog>>& logs, const std::optional<std::string>& batchId) {
                loaded = logs.size();
                if (!logs.empty() && batchId) sendLogContainer(std::make_shared<DAVLogContainer>(*batchId, logs));
            });
        // Nothing loaded means nothing to send, whatever the store said: the
        // loop must not spin on it.
        availableBatchFromStorage_ = more && loaded > 0;
        if (!wholeBatchesOnly) {
            if (!availableBatchFromStorage_ || pendingBatchQueueFull_) return;
            continue;
        }
        itemsCount_ = owed > loaded ? owed - loaded : 0;
        if (!availableBatchFromStorage_) {
            itemsCount_ = 0;
            return;
        }
        if (pendingBatchQueueFull_) {
            burstPending_ = itemsCount_ >= batch;
            if (burstPending_) return;
        }
        if (itemsCount_ < batch) {
            // The rest is the timer's, not the next answer's.
            availableBatchFromStorage_ = false;
            if (itemsCount_ > 0) startTimer(resolveFlushInterval());
            return;
        }
    }
}

void DAVChannelUnitDefault::sendLogContainer(const std::shared_ptr<DAVLogContainer>& container) {
    auto config = configuration();
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        pendingBatchIds_.push_back(container->batchId);
        inFlight_[container->batchId] = container;
        if (pendingBatchIds_.size() >= config->pendingBatchesLimit()) pendingBatchQueueFull_ = true;
    }
    if (DAVLogger::currentLogLevel() <= DAVLogLevelDebug) {
        const std::size_t count = container->logs.size();
        for (std::size_t i = 0; i < count; ++i) {
            const auto& log = container->logs[i];
            const std::string payload = log->serializeLogWithPrettyPrinting(true).value_or("");
            DAVLogDebug(kTag, "Sending %zu/%zu log, group Id: %s, batch Id: %s, session Id: %s, payload:\n%s", i + 1,
                        count, config->groupId().c_str(), container->batchId.c_str(), log->sid().value_or("").c_str(),
                        payload.c_str());
        }
    }
    auto self = shared_from_this();
    enumerateDelegatesWithBlock([&](DAVChannelDelegate& delegate) {
        for (const auto& log : container->logs) delegate.channelWillSendLog(self, log);
    });
    // Its body is made now, after the will-send delegates, so that the answer
    // to the batch on the wire is followed by the next request at once.
    if (ingestion_) ingestion_->preparePayload(container);
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        waitingToSend_.push_back(container);
    }
    sendNextBatch();
}

void DAVChannelUnitDefault::sendNextBatch() {
    std::shared_ptr<DAVLogContainer> container;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (onWire_ || waitingToSend_.empty()) return;
        container = waitingToSend_.front();
        waitingToSend_.pop_front();
        onWire_ = container->batchId;
    }
    std::weak_ptr<DAVChannelUnitDefault> weak = weak_from_this();
    std::shared_ptr<Foundation::DispatchQueue> queue = logsDispatchQueue();
    ingestion_->sendAsync(container,
                          [weak, queue, container](const std::string&, const std::optional<DAVHttpResponse>& response,
                                                   const std::optional<Foundation::Data>&,
                                                   const std::optional<Foundation::Error>& error) {
                              queue->async([weak, container, response, error] {
                                  if (auto unit = weak.lock()) unit->handleResponse(container, response, error);
                              });
                          });
}

void DAVChannelUnitDefault::handleResponse(const std::shared_ptr<DAVLogContainer>& container,
                                           const std::optional<DAVHttpResponse>& response,
                                           const std::optional<Foundation::Error>& error) {
    const std::string& batchId = container->batchId;
    auto config = configuration();
    // The wire is free once this answer is recorded; the next batch waits till then.
    auto leaveWire = [&] {
        std::lock_guard<std::mutex> guard(stateLock_);
        if (onWire_ == batchId) onWire_.reset();
    };
    {
        std::unique_lock<std::mutex> guard(stateLock_);
        if (std::find(pendingBatchIds_.begin(), pendingBatchIds_.end(), batchId) == pendingBatchIds_.end()) {
            DAVLogWarning(kTag, "Batch Id %s not expected, ignore.", batchId.c_str());
            guard.unlock();
            leaveWire();
            sendNextBatch();
            return;
        }
    }
    auto self = shared_from_this();
    const long statusCode = response ? response->statusCode : 0;
    if (statusCode == 200) {
        DAVLogDebug(kTag, "Log(s) sent with success, batch Id:%s.", batchId.c_str());
        enumerateDelegatesWithBlock([&](DAVChannelDelegate& delegate) {
            for (const auto& log : container->logs) delegate.channelDidSucceedSendingLog(self, log);
        });
        storage_->deleteLogsWithBatchId(batchId, config->groupId());
        // The server takes logs again: failed ones need not wait any longer.
        std::lock_guard<std::mutex> guard(stateLock_);
        if (retryAt_) flushDeferred_ = true;
        retryAt_.reset();
        nextBackoff_ = kFirstRetryBackoff;
    } else {
        DAVLogError(kTag, "Log(s) sent with failure, batch Id:%s, status code:%ld", batchId.c_str(), statusCode);
        const Foundation::Error failure =
            error ? *error
                  : Foundation::makeError(kDAVHttpErrorDomain, statusCode,
                                          Foundation::format("The server answered with status code %ld.", statusCode));
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            lastError_ = failure;
        }
        enumerateDelegatesWithBlock([&](DAVChannelDelegate& delegate) {
            for (const auto& log : container->logs) delegate.channelDidFailSendingLog(self, log, error);
        });
        if (!DAVHttpUtil::isRecoverableError(statusCode)) {
            DAVLogError(kTag, "Fatal error encountered; shutting down channel unit with group ID %s",
                        config->groupId().c_str());
            // This batch's logs are reported above; the deletion of all logs
            // that follows reports every other one, in flight or stored.
            storage_->deleteLogsWithBatchId(batchId, config->groupId());
            {
                std::lock_guard<std::mutex> guard(stateLock_);
                pendingBatchIds_.erase(std::find(pendingBatchIds_.begin(), pendingBatchIds_.end(), batchId));
                inFlight_.erase(batchId);
                // The batches waiting for the wire are never sent: the deletion reports them.
                waitingToSend_.clear();
            }
            leaveWire();
            setEnabled(false, true);
            return;
        }
        // Every retry of the call is spent: the logs are pending again. They
        // go with the next flush (new logs, a resume, room after a success),
        // and at the latest after a wait that grows with each failure in a row.
        storage_->releaseLogsWithBatchId(batchId, config->groupId());
        availableBatchFromStorage_ = true;
        std::optional<double> wake;
        double backoff = 0;
        {
            std::lock_guard<std::mutex> guard(stateLock_);
            flushDeferred_ = true;
            if (!retryAt_) {
                backoff = nextBackoff_;
                retryAt_ = Foundation::clock().uptime() + backoff;
                wake = retryAt_;
                nextBackoff_ = std::min(nextBackoff_ * 2, kMaxRetryBackoff);
            }
        }
        if (wake) {
            DAVLogWarning(kTag, "Log(s) of group Id %s will be sent again in %.0f second(s).",
                          config->groupId().c_str(), backoff);
            std::weak_ptr<DAVChannelUnitDefault> weak = self;
            const double due = *wake;
            logsDispatchQueue()->after(backoff, [weak, due] {
                if (auto unit = weak.lock()) unit->retryWake(due);
            });
        }
    }
    leaveWire();
    sendNextBatch();
    bool flush = false;
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        pendingBatchIds_.erase(std::find(pendingBatchIds_.begin(), pendingBatchIds_.end(), batchId));
        inFlight_.erase(batchId);
        if (pendingBatchQueueFull_ && pendingBatchIds_.size() < config->pendingBatchesLimit())
            pendingBatchQueueFull_ = false;
        // Room again: what was held back, or is known to wait in the store, leaves now.
        flush = statusCode == 200 && !pendingBatchQueueFull_ && (flushDeferred_ || availableBatchFromStorage_);
    }
    // A burst held back by the full queue goes on in whole batches.
    if (flush) flushQueue(burstPending_);
}

std::optional<double> DAVChannelUnitDefault::retryBackoff() const {
    std::lock_guard<std::mutex> guard(stateLock_);
    if (!retryAt_) return std::nullopt;
    return std::max(0.0, *retryAt_ - Foundation::clock().uptime());
}

void DAVChannelUnitDefault::retryWake(double wakeTime) {
    {
        std::lock_guard<std::mutex> guard(stateLock_);
        // A wait ended early by a success, or replaced by a later one.
        if (!retryAt_ || std::abs(*retryAt_ - wakeTime) > kTimerTolerance) return;
        retryAt_.reset();
    }
    flushQueue();
}
