/*
 * Test doubles shared by the channel suites: builders for a plain log and for a log whose Common
 * Schema form carries a fixed name and data, a delegate that records every callback, and a storage
 * wrapper. The wrapper forwards to a real store unless public flags make saves or commits fail or
 * loads come back empty. Tests set the ScriptedStorage flags, drive a channel, then read its
 * counters and the delegate's recorded events. RecordingDelegate guards its list with a mutex, so
 * events can be queried while other threads are still recording.
 */
#pragma once
// Shared pieces of the channel, ingestion and SDK entry suites: logs,
// a delegate that records what it hears, a store that can be told to fail.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "DerAvedur/DerAvedur/Shared/Channel/DAVChannelDelegate.h"
#include "DerAvedur/DerAvedur/Shared/Channel/DAVChannelUnitProtocol.h"
#include "DerAvedur/DerAvedur/Shared/Model/DAVCommonSchemaLog.h"
#include "DerAvedur/DerAvedur/Shared/Model/DAVLogWithProperties.h"
#include "DerAvedur/DerAvedur/Internals/Storage/DAVStorage.h"
#include "DerAvedurTestSupport.h"

namespace DAVTest {

// The index is stored as a string property, so makeLog(7) carries "7"; tests read this back to
// tell which logs were sent, failed or evicted.
inline std::shared_ptr<DAVLogWithProperties> makeLog(int index = 0) {
    auto log = std::make_shared<DAVLogWithProperties>();
    log->setType("colorPicked");
    log->setDevice(makeDevice());
    log->properties.set("index", Foundation::Value(std::to_string(index)));
    return log;
}

// A log the collector takes: its Common Schema form has a name and data.
class CollectorEventLog : public DAVLogWithProperties {
public:
    std::string className() const override { return "DAVLogWithProperties"; }
    // Starts from the base conversion and then overwrites name and data, so every converted log
    // carries the same name and colour property whatever the token.
    std::shared_ptr<DAVCommonSchemaLog> toCommonSchemaLogForTargetToken(const std::string& token,
                                                                        DAVFlags flags) const override {
        auto csLog = DAVLogWithProperties::toCommonSchemaLogForTargetToken(token, flags);
        csLog->name = "Vexil.ColorPicked";
        csLog->data = std::make_shared<DAVCSData>();
        csLog->data->properties["colour"] = "#FF8800";
        return csLog;
    }
};

// Unlike makeLog, this adds the token as a transmission target and sets no index property.
inline std::shared_ptr<CollectorEventLog> makeCollectorLog(const std::string& token) {
    auto log = std::make_shared<CollectorEventLog>();
    log->setType("colorPicked");
    log->setDevice(makeDevice());
    log->addTransmissionTargetToken(token);
    return log;
}

// One recorded callback. The error is filled only for "failed", and enabled and deleteData only
// for "setEnabled"; otherwise they keep their defaults.
struct DelegateEvent {
    std::string kind;
    const DAVChannelProtocol* channel = nullptr;  // identity only: a delegate must not keep units alive
    std::shared_ptr<DAVLog> log;
    std::optional<Foundation::Error> error;
    bool enabled = false;
    bool deleteData = false;
};

// Records every call, from any thread; filters logs when told to.
class RecordingDelegate : public DAVChannelDelegate {
public:
    // Left empty by default, in which case channelUnitShouldFilterLog returns false and no log is
    // filtered out.
    std::function<bool(const std::shared_ptr<DAVLog>&)> filter;

    // Returns a copy taken under the lock, in arrival order, so callers can iterate while other
    // threads keep recording. An empty kind returns every event.
    std::vector<DelegateEvent> events(const std::string& kind = {}) const {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<DelegateEvent> out;
        for (const auto& event : events_)
            if (kind.empty() || event.kind == kind) out.push_back(event);
        return out;
    }
    // Builds a full filtered copy on each call, so a count reflects a single snapshot.
    std::size_t count(const std::string& kind) const { return events(kind).size(); }
    // Gives the whole call sequence, which tests compare against an exact expected order of
    // callbacks.
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& event : events()) out.push_back(event.kind);
        return out;
    }

    void channelPrepareLog(const std::shared_ptr<DAVChannelProtocol>& channel,
                           const std::shared_ptr<DAVLog>& log) override {
        record("prepare", channel, log);
    }
    void channelDidPrepareLog(const std::shared_ptr<DAVChannelProtocol>& channel, const std::shared_ptr<DAVLog>& log,
                              const std::string&, DAVFlags) override {
        record("didPrepare", channel, log);
    }
    void channelDidCompleteEnqueueingLog(const std::shared_ptr<DAVChannelProtocol>& channel,
                                         const std::shared_ptr<DAVLog>& log, const std::string&) override {
        record("complete", channel, log);
    }
    void channelWillSendLog(const std::shared_ptr<DAVChannelProtocol>& channel,
                            const std::shared_ptr<DAVLog>& log) override {
        record("willSend", channel, log);
    }
    void channelDidSucceedSendingLog(const std::shared_ptr<DAVChannelProtocol>& channel,
                                     const std::shared_ptr<DAVLog>& log) override {
        record("succeeded", channel, log);
    }
    void channelDidFailSendingLog(const std::shared_ptr<DAVChannelProtocol>& channel,
                                  const std::shared_ptr<DAVLog>& log,
                                  const std::optional<Foundation::Error>& error) override {
        record("failed", channel, log, error);
    }
    void channelDidSetEnabled(const std::shared_ptr<DAVChannelProtocol>& channel, bool enabled,
                              bool deleteData) override {
        // A setEnabled event has no log, only the two flags.
        record("setEnabled", channel, nullptr, std::nullopt, enabled, deleteData);
    }
    void channelDidPauseWithIdentifyingObject(const std::shared_ptr<DAVChannelProtocol>& channel,
                                              const DAVIdentifyingObject&) override {
        record("pause", channel);
    }
    void channelDidResumeWithIdentifyingObject(const std::shared_ptr<DAVChannelProtocol>& channel,
                                               const DAVIdentifyingObject&) override {
        record("resume", channel);
    }
    bool channelUnitShouldFilterLog(const std::shared_ptr<DAVChannelUnitProtocol>& unit,
                                    const std::shared_ptr<DAVLog>& log) override {
        // The query is recorded before the answer is computed, so "filter?" appears in kinds()
        // even when no filter is set.
        record("filter?", unit, log);
        return filter && filter(log);
    }

private:
    // Only the raw channel pointer is kept; the shared_ptr parameter is released when record
    // returns, so recording never extends a unit's lifetime.
    void record(std::string kind, std::shared_ptr<DAVChannelProtocol> channel, std::shared_ptr<DAVLog> log = nullptr,
                std::optional<Foundation::Error> error = std::nullopt, bool enabled = false, bool deleteData = false) {
        std::lock_guard<std::mutex> guard(lock_);
        events_.push_back({std::move(kind), channel.get(), std::move(log), std::move(error), enabled, deleteData});
    }
    mutable std::mutex lock_;
    std::vector<DelegateEvent> events_;
};

// Wraps a real store; saves can be refused and loads can claim more than
// they return.
class ScriptedStorage : public DAVStorage {
public:
    explicit ScriptedStorage(std::shared_ptr<DAVStorage> inner) : inner_(std::move(inner)) {}

    // When set, every save path reports each log as not saved.
    bool refuseSaves = false;
    // Affects only the batch and journaled paths; saveLog ignores it.
    bool failCommits = false;
    // Makes loads deliver nothing while still returning true.
    bool emptyLoadsClaimMore = false;
    // Counts every load call, including the faked empty ones.
    std::size_t loads = 0;

    bool saveLog(const std::shared_ptr<DAVLog>& log, const std::string& groupId, DAVFlags flags) override {
        // Short-circuits when refusing, so the inner store never receives the log.
        return !refuseSaves && inner_->saveLog(log, groupId, flags);
    }
    std::vector<bool> saveLogs(const std::vector<DAVLogToStore>& logs, const std::string& groupId,
                               std::vector<DAVEvictedLog>* evicted) override {
        // Counts refused and failed calls too, so tests can see how many commits were attempted.
        ++saveCalls;
        if (refuseSaves || failCommits) return std::vector<bool>(logs.size(), false);
        return inner_->saveLogs(logs, groupId, evicted);
    }
    std::vector<bool> saveJournaledLogs(const std::vector<DAVLogToStore>& logs, const std::string& groupId,
                                        std::vector<DAVEvictedLog>* evicted, std::uint64_t sequence,
                                        bool* folded) override {
        // A journaled call with no logs is not counted, so saveCalls tracks only commits that
        // carried logs.
        if (!logs.empty()) ++saveCalls;
        // Each log refused in a transaction that commits (their journal
        // records with it), or the whole commit failing (a full disk).
        if (refuseSaves) {
            // Here folded is left for the inner store to set, unlike the failCommits branch below.
            inner_->saveJournaledLogs({}, groupId, evicted, sequence, folded);
            return std::vector<bool>(logs.size(), false);
        }
        if (failCommits) {
            // The inner store never sees this sequence, so the journal is not folded and the
            // caller is told so.
            if (folded) *folded = false;
            return std::vector<bool>(logs.size(), false);
        }
        return inner_->saveJournaledLogs(logs, groupId, evicted, sequence, folded);
    }
    std::optional<std::string> journalPathForGroupId(const std::string& groupId) override {
        return inner_->journalPathForGroupId(groupId);
    }
    std::uint64_t foldedJournalSequence(const std::string& groupId) override {
        return inner_->foldedJournalSequence(groupId);
    }
    // Shared by saveLogs and saveJournaledLogs.
    std::size_t saveCalls = 0;
    bool loadLogsWithGroupId(const std::string& groupId, std::size_t limit,
                             const std::optional<std::vector<std::string>>& excludedTargetKeys,
                             const DAVLoadDataCompletionHandler& completionHandler) override {
        ++loads;
        if (emptyLoadsClaimMore) {
            // The completion gets no logs and no batch id, yet the return of true still claims
            // stored logs exist; a caller that loads again on true would loop, which tests check
            // does not happen.
            completionHandler({}, std::nullopt);
            return true;
        }
        return inner_->loadLogsWithGroupId(groupId, limit, excludedTargetKeys, completionHandler);
    }
    void deleteLogsWithBatchId(const std::string& batchId, const std::string& groupId) override {
        inner_->deleteLogsWithBatchId(batchId, groupId);
    }
    std::vector<std::shared_ptr<DAVLog>> deleteLogsWithGroupId(const std::string& groupId) override {
        return inner_->deleteLogsWithGroupId(groupId);
    }
    void releaseLogsWithBatchId(const std::string& batchId, const std::string& groupId) override {
        inner_->releaseLogsWithBatchId(batchId, groupId);
    }
    std::size_t countLogs() override { return inner_->countLogs(); }
    std::size_t countLogsWithGroupId(const std::string& groupId) override {
        return inner_->countLogsWithGroupId(groupId);
    }
    void setMaxStorageSize(std::int64_t size, const std::function<void(bool)>& completion) override {
        inner_->setMaxStorageSize(size, completion);
    }

private:
    // Every call that is not scripted is forwarded here unchanged.
    std::shared_ptr<DAVStorage> inner_;
};

}  // namespace DAVTest
