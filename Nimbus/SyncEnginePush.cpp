#include "Nimbus/SyncEngineInternal.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace Nimbus {

std::vector<PushPiece> splitOversizedPush(const std::vector<CKRecord>& save, const std::vector<CKRecordID>& remove) {
    std::vector<PushPiece> pieces;
    if (save.size() > kPushChunkSize) {
        for (std::size_t start = 0; start < save.size(); start += kPushChunkSize) {
            std::size_t end = std::min(save.size(), start + kPushChunkSize);
            pieces.push_back(PushPiece{std::vector<CKRecord>(save.begin() + static_cast<std::ptrdiff_t>(start),
                                                             save.begin() + static_cast<std::ptrdiff_t>(end)),
                                       remove});
        }
        return pieces;
    }
    const std::size_t total = save.size() + remove.size();
    if (total <= 1) return pieces;
    // Halve the items in order, saves first: each half is smaller than the whole.
    const std::size_t firstHalf = (total + 1) / 2;
    PushPiece first, second;
    for (std::size_t i = 0; i < save.size(); ++i) (i < firstHalf ? first : second).recordsToSave.push_back(save[i]);
    for (std::size_t i = 0; i < remove.size(); ++i)
        (save.size() + i < firstHalf ? first : second).recordIDsToDelete.push_back(remove[i]);
    pieces.push_back(std::move(first));
    pieces.push_back(std::move(second));
    return pieces;
}

// --- pushes ------------------------------------------------------------------------------------

// What every type holds unacknowledged goes up in one push. The observation
// has already noted what changed, so this looks only at those objects
// instead of every object of every type (the whole-library scan of
// pushAllLocalObjects, after every pick).
void SyncEngine::pushAll() { schedulePush(); }

void SyncEngine::requestFullScans() {
    for (const auto& o : syncObjects_) o->requestFullScan();
}

void SyncEngine::pushEverythingPending() {
    requestFullScans();
    pushPendingChanges();
}

void SyncEngine::schedulePush() {
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    environment_.mainQueue->async([weak] {
        if (auto self = weak.lock()) self->pushPendingChanges();
    });
}

double SyncEngine::nextRetryDelay(int failures) const {
    return std::min(kLongestRetryDelay, std::pow(2.0, std::min(failures, 16)));
}

void SyncEngine::pushPendingChanges() {
    if (!ready_) return;
    if (pushing_) {
        pushAgain_ = true;
        return;
    }
    PendingChanges all;
    for (const auto& o : syncObjects_) {
        PendingChanges mine = o->changesToPush();
        for (auto& r : mine.recordsToSave) all.recordsToSave.push_back(std::move(r));
        for (auto& id : mine.recordIDsToDelete) all.recordIDsToDelete.push_back(std::move(id));
    }
    pushAgain_ = false;
    if (all.empty()) return;
    for (const auto& o : syncObjects_) o->markSent(all.recordsToSave);
    pushing_ = true;
    outcome_ = PushOutcome{};
    const std::uint64_t generation = ++pushGeneration_;
    outstandingPieces_ = 0;
    sendPushPiece(std::move(all), generation);
    // A reply that never comes (the connection dropped) must not stop pushing.
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    environment_.mainQueue->after(kPushReplyTimeout, [weak, generation] {
        auto self = weak.lock();
        if (!self || !self->pushing_ || self->pushGeneration_ != generation) return;
        self->outcome_.failed = true;
        self->outstandingPieces_ = 0;
        self->finishPush(generation);
    });
}

void SyncEngine::sendPushPiece(PendingChanges piece, std::uint64_t generation) {
    ++outstandingPieces_;
    // The operation holds the piece; its answer reads it there, so the piece
    // is never copied (the marker behind the operation keeps it alive).
    auto op =
        std::make_shared<CKModifyRecordsOperation>(std::move(piece.recordsToSave), std::move(piece.recordIDsToDelete));
    op->configuration.longLived = true;
    // Each save names the change tag it is based on: the server refuses one
    // based on an outdated record instead of overwriting a newer change.
    op->savePolicy = CKSavePolicy::ifServerRecordUnchanged;
    // One refused record must not hold back the others.
    op->atomic = false;
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    auto mainQueue = environment_.mainQueue;
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<CKModifyRecordsOperation> running = op;
    op->modifyRecordsCompletionBlock = [weak, mainQueue, generation, running, answered](std::vector<CKRecord> saved,
                                                                                        std::vector<CKRecordID> deleted,
                                                                                        const OptionalError& error) {
        answered->store(true);
        mainQueue->async(
            [weak, generation, sent = running.lock(), saved = std::move(saved), deleted = std::move(deleted), error] {
                if (auto self = weak.lock(); self && sent)
                    self->pushPieceAnswered(generation, *sent, saved, deleted, error);
            });
    };
    privateDatabase_->add(op);
    // Operations run one after another on the cloud queue: when this runs,
    // the push has ended, and without a reply its answer is lost.
    afterOperation([weak, mainQueue, generation, op, answered] {
        if (answered->load()) return;
        mainQueue->async([weak, generation, op] {
            if (auto self = weak.lock())
                self->pushPieceAnswered(generation, *op, {}, {}, makeCKError(CKErrorServerResponseLost));
        });
    });
}

void SyncEngine::afterOperation(std::function<void()> block) {
    defaultContainer_->cloudQueue()->async(std::move(block));
}

void SyncEngine::pushPieceAnswered(std::uint64_t generation, const CKModifyRecordsOperation& sent,
                                   const std::vector<CKRecord>& saved, const std::vector<CKRecordID>& deleted,
                                   const OptionalError& error) {
    // What the server applied is recorded even from a late reply. Replies of
    // one push come in the order the server committed them, so each zone's
    // token moves forward; a late reply's may be older than one kept since,
    // so it keeps none, and a fetch moves past what it recorded instead.
    const bool current = generation == pushGeneration_ && pushing_;
    bool covered = true;
    for (const auto& o : syncObjects_) {
        CKServerChangeTokenPtr token;
        if (auto it = sent.zoneTokens.find(o->zoneID()); current && it != sent.zoneTokens.end()) token = it->second;
        covered = o->acknowledge(sent.recordsToSave, saved, deleted, token) && covered;
    }
    if (!current) {
        if (!saved.empty() && !covered) fetchZoneChanges(nullptr);
        return;
    }
    if (!saved.empty()) outcome_.saved = true;
    if (!covered) outcome_.uncovered = true;
    auto result = errorHandler_.classify(error);
    switch (result.kind) {
        case Kind::success:
            break;
        case Kind::retry:
            outcome_.failed = true;
            outcome_.retryAfter = std::max(outcome_.retryAfter.value_or(0.0), result.afterSeconds);
            break;
        case Kind::chunk: {
            auto pieces = splitOversizedPush(sent.recordsToSave, sent.recordIDsToDelete);
            if (pieces.empty()) {
                outcome_.failed = true;
                break;
            }
            for (auto& p : pieces)
                sendPushPiece(PendingChanges{std::move(p.recordsToSave), std::move(p.recordIDsToDelete)}, generation);
            break;
        }
        case Kind::recoverableError:
            if (result.reason == Reason::partialFailure && error) {
                for (const auto& [id, itemError] : partialErrors(*error)) {
                    switch (itemError.code) {
                        case CKErrorServerRecordChanged:
                            outcome_.needsFetch = true;  // merge the newer record, then push again
                            break;
                        case CKErrorInvalidArguments:
                            // Refused as it is (text that is not UTF-8, a malformed
                            // record): sent again unchanged it would be refused again.
                            // It stays pending here, and goes with a later push once it
                            // has changed or been mended; the rest of the push went.
                            debugLog("A record was refused: ", itemError.description);
                            break;
                        case CKErrorUnknownItem:
                            // Deleted on the server since: the deletion wins.
                            if (auto object = objectForZone(id.zoneID)) object->deleteRecord(id);
                            break;
                        case CKErrorZoneNotFound:
                        case CKErrorUserDeletedZone:
                            if (auto object = objectForZone(id.zoneID);
                                object && std::find(outcome_.lostZones.begin(), outcome_.lostZones.end(), object) ==
                                              outcome_.lostZones.end())
                                outcome_.lostZones.push_back(object);
                            outcome_.needsZones = true;
                            outcome_.failed = true;
                            break;
                        default:
                            outcome_.failed = true;
                            break;
                    }
                }
                break;
            }
            outcome_.failed = true;
            break;
        default:
            outcome_.failed = true;
            break;
    }
    if (--outstandingPieces_ <= 0) finishPush(generation);
}

void SyncEngine::finishPush(std::uint64_t generation) {
    if (generation != pushGeneration_ || !pushing_) return;
    pushing_ = false;
    ++pushGeneration_;  // later replies of this push only record what they saved
    const PushOutcome outcome = outcome_;
    if (outcome.needsZones) {
        // What the server acknowledged in a zone it no longer has is gone too.
        for (const auto& o : outcome.lostZones) forgetAcknowledgements(*o);
        for (const auto& o : syncObjects_) o->setHasCustomZoneCreated(false);
        createZonesThenPush();
    }
    if (outcome.needsFetch) {
        fetchDatabaseChanges();              // its end pushes what stays pending
        retryPushLater(outcome.retryAfter);  // and a conflict that keeps coming backs off
        return;
    }
    if (outcome.failed) {
        retryPushLater(outcome.retryAfter);
        return;
    }
    pushFailures_ = 0;
    if (!isSubscriptionCached()) subscribeToDatabase();
    if (!firstPushEnded_ || (outcome.saved && outcome.uncovered)) {
        // What others pushed between our first fetch and our first push.
        // And where an acknowledgement was kept without the server's token of
        // its commit (a server that sends none), the zone tokens move past
        // this copy's own records, so a server put back from a copy older
        // than them refuses the tokens, and the records go up again rather
        // than stay lost there.
        // After the first, only the zones' tokens need to move: every zone
        // is fetched whatever the database's changes list, and its token
        // moves with the next full fetch.
        const bool first = !firstPushEnded_;
        firstPushEnded_ = true;
        failing_ = false;
        if (first)
            fetchDatabaseChanges();
        else
            fetchZoneChanges(nullptr);
    } else {
        noteSuccess();
    }
    if (pushAgain_) pushPendingChanges();
}

void SyncEngine::retryPushLater(std::optional<double> seconds) {
    noteFailure();
    double delay = seconds ? *seconds : nextRetryDelay(pushFailures_++);
    if (pushRetryScheduled_) return;
    pushRetryScheduled_ = true;
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    environment_.mainQueue->after(delay, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->pushRetryScheduled_ = false;
        self->pushEverythingPending();
    });
}

void SyncEngine::cleanUp() {
    for (const auto& o : syncObjects_) o->cleanUp();
}

void SyncEngine::modifyRecords(std::vector<CKRecord> recordsToSave, std::vector<CKRecordID> recordIDsToDelete,
                               ErrorCompletion completion) {
    auto op = std::make_shared<CKModifyRecordsOperation>(recordsToSave, recordIDsToDelete);
    op->configuration.longLived = true;
    op->savePolicy = CKSavePolicy::changedKeys;
    op->atomic = true;
    std::weak_ptr<SyncEngine> weak = weak_from_this();
    op->modifyRecordsCompletionBlock = [weak, recordsToSave, recordIDsToDelete, completion](
                                           const auto&, const auto&, const OptionalError& error) {
        auto self = weak.lock();
        if (!self) return;
        auto result = self->errorHandler_.classify(error);
        auto mainQueue = self->environment_.mainQueue;
        switch (result.kind) {
            case Kind::success:
                mainQueue->async([self, completion] {
                    if (completion) completion(std::nullopt);
                    if (!self->isSubscriptionCached()) self->subscribeToDatabase();
                });
                break;
            case Kind::retry:
                self->errorHandler_.scheduleRetry(
                    result.afterSeconds,
                    [self, recordsToSave, recordIDsToDelete, completion] {
                        self->modifyRecords(recordsToSave, recordIDsToDelete, completion);
                    },
                    mainQueue);
                break;
            case Kind::chunk:
                for (auto& piece : splitOversizedPush(recordsToSave, recordIDsToDelete))
                    self->modifyRecords(std::move(piece.recordsToSave), std::move(piece.recordIDsToDelete), completion);
                break;
            default:
                break;
        }
    };
    privateDatabase_->add(op);
}

}  // namespace Nimbus
