/*
 * Runs the server's request path and holds its settings. Each `handle` call first works under the
 * state mutex: it registers the device, rejects a broken database, a device of another user or a
 * device over its rate, and finds the user's slot. The rest runs under that slot's lock: it opens
 * or reads the user's data, dispatches the method, and stores what changed, turning a failed store
 * into "service unavailable". After that it logs the request, may drop the reply, and sends pushes
 * and failure reasons once its locks are let go. Requests on storage that is not shared also hold
 * one writer mutex from start to end.
 */
#include "CloudServer/Server.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "CloudServer/detail/ServerState.h"

// A request's path: locks, limits, the method, storage, the reply; and the
// server's settings.

namespace CloudKit {

using namespace detail;

void CloudServer::State::storageFailed(const std::string& reason) {
    // The callback is copied under the mutex and called after the lock is released, so it never
    // runs while holding the server's mutex.
    std::function<void(const std::string&)> log;
    {
        std::lock_guard lock(mutex);
        log = failureLog;
    }
    if (log) log(reason);
}

// --- limits ------------------------------------------------------------------

bool CloudServer::State::overRate(Device& d) {
    // Token bucket: `allowance` refills at requestsPerSecond up to the burst, and each request
    // spends 1. With rate 2 and burst 5, a device idle for 0.5 s regains 1, never more than 5. A
    // rate of 0 or less turns limiting off.
    if (limits.requestsPerSecond <= 0) return false;
    auto now = std::chrono::steady_clock::now();
    // The burst is at least 1, so a positive rate with burst 0 still lets requests through.
    const double burst = std::max(1.0, limits.requestBurst);
    // A negative allowance marks a device not yet counted, which starts with a full burst.
    if (d.allowance < 0) {
        d.allowance = burst;
    } else {
        double elapsed = std::chrono::duration<double>(now - d.lastRequest).count();
        d.allowance = std::min(burst, d.allowance + elapsed * limits.requestsPerSecond);
    }
    d.lastRequest = now;
    if (d.allowance < 1) return true;
    d.allowance -= 1;
    return false;
}

CloudServer::CloudServer() : CloudServer(std::make_unique<MemoryStorage>()) {}

CloudServer::CloudServer(std::unique_ptr<CloudStorage> storage) : s_(std::make_unique<State>()) {
    s_->storage = std::move(storage);
    // `loadFromStorage` returns true when the storage held nothing. Errors other than StorageError
    // are rethrown as StorageError, so callers catch one type.
    bool empty = false;
    try {
        empty = s_->loadFromStorage();
    } catch (const StorageError&) {
        throw;
    } catch (const std::exception& e) {
        throw StorageError(std::string("the stored database cannot be read: ") + e.what());
    }
    s_->shared = s_->storage->shared();
    if (s_->shared) {
        // Other daemons' changes: followed here, pushed to this daemon's devices.
        State* state = s_.get();
        // The watcher holds a raw State pointer. The destructor unregisters it before State goes,
        // and shared storage never writes the meta record here.
        s_->storage->watch([state](const StorageNotice& notice) {
            State::Deliveries deliveries;
            state->remoteChange(notice, deliveries);
            deliveries.deliver();
        });
        return;
    }
    // A new storage gets its server identity written at once.
    State::Request rq;
    // The meta record is written only when storage was empty, so an existing identity is kept. If
    // this commit fails, the constructor throws.
    rq.dirty.meta = empty;
    if (!s_->commitDirty(rq, nullptr)) throw StorageError("cannot write to " + s_->storage->describe());
}

CloudServer::~CloudServer() {
    // No notice may arrive while the server goes.
    if (s_->shared) s_->storage->watch(nullptr);
}

wire::Json CloudServer::handle(const std::string& userId, const std::string& deviceId, const std::string& methodName,
                               const Json& body) {
    return handle(userId, deviceId, methodName, body, nullptr);
}

wire::Json CloudServer::handle(const std::string& userId, const std::string& deviceId, const std::string& methodName,
                               Json&& body) {
    // Passing the body's address as `owned` lets dispatch keep the moved body instead of copying
    // it.
    return handle(userId, deviceId, methodName, body, &body);
}

wire::Json CloudServer::handle(const std::string& userId, const std::string& deviceId, const std::string& methodName,
                               const Json& body, Json* owned) {
    State::Deliveries deliveries;
    Json reply;
    RequestLogEntry entry;
    entry.userId = userId;
    entry.deviceId = deviceId;
    entry.method = methodName;
    State::Request rq;
    std::unique_lock writer(s_->writer, std::defer_lock);
    if (!s_->shared) writer.lock();
    Device* device = nullptr;
    State::UserSlot* slot = nullptr;
    {
        std::lock_guard lock(s_->mutex);
        // `operator[]` creates the device on first sight, and its first request's user claims it.
        device = &s_->devices[deviceId];
        if (device->userId.empty()) device->userId = userId;
        // The request keeps its own copy of the limits, so a concurrent `setLimits` does not
        // change them midway.
        rq.limits = s_->limits;
        try {
            if (s_->broken)
                throw RequestFailure{makeCKError(CKErrorServiceUnavailable, "the database cannot be read", 30.0)};
            if (device->userId != userId) fail(CKErrorPermissionFailure, "device belongs to another user");
            // A fetch that continues from a token reads only what changed and
            // is not counted: a large library's first fetch (hundreds of
            // batches, started over when interrupted) must always finish.
            const bool continuing =
                (methodName == method::fetchZoneChanges || methodName == method::fetchDatabaseChanges) &&
                body.is_object() && body.contains("token") && !body["token"].is_null();
            // The retry-after is 1/rate rounded up, at least 1: rate 0.25 gives 4 s, rate 10 gives
            // 1 s.
            if (!continuing && s_->overRate(*device)) {
                const double rate = s_->limits.requestsPerSecond;
                throw RequestFailure{
                    makeCKError(CKErrorRequestRateLimited, "too many requests", std::max(1.0, std::ceil(1.0 / rate)))};
            }
            // `slot` is set only when every check passed. A null slot skips the whole user phase,
            // and the reply is the error already set.
            slot = &s_->slot(userId);
        } catch (const RequestFailure& f) {
            reply = errorReply(f.error);
        }
    }
    if (slot) {
        // The rest under the user's lock only: other users' requests go on.
        std::lock_guard userLock(slot->mutex);
        std::string identity;
        bool opened = false, unreachable = false, readOnly = false, began = false;
        try {
            if (s_->shared) {
                // On shared storage, a read-only method that can read without the storage lock
                // skips opening the user.
                readOnly = State::readsOnly(methodName) && s_->readWithoutLock(userId, *slot);
                if (!readOnly) {
                    s_->openUser(rq, userId, *slot);
                    opened = true;
                }
            }
            // Once `began` is set, a storage failure abandons the user's picture. A failure before
            // it only drops the transaction.
            began = true;
            // Forgetting expired operations is a write: left to the next one.
            if (!readOnly) s_->dropExpiredLongLived(rq, deviceId, *device);
            identity = s_->ensureDatabase(rq, userId).identity;
            reply = s_->dispatch(rq, userId, deviceId, *device, methodName, body, owned, entry);
        } catch (const StorageError& e) {
            // The shared database cannot be reached (or failed midway).
            rq.failure = e.what();
            unreachable = true;
        } catch (const RequestFailure& f) {
            reply = errorReply(f.error);
        } catch (const wire::UnsendableError& e) {
            reply = errorReply(makeCKError(e.code, e.what()));
        } catch (const wire::MalformedError& e) {
            reply = errorReply(makeCKError(CKErrorInvalidArguments, e.what()));
        } catch (const nlohmann::json::exception& e) {
            reply = errorReply(makeCKError(CKErrorInvalidArguments, e.what()));
        }
        bool stored = true;
        if (unreachable) {
            // A picture the request never touched stays as it was read.
            if (s_->shared && began) {
                s_->abandonUser(rq, userId, *slot);
            } else {
                rq.tx.reset();
            }
            stored = false;
        } else if (readOnly) {
            // Nothing to store; a picture changed without a transaction would
            // be unstored, so it is read again instead.
            if (rq.dirty.any()) {
                s_->abandonUser(rq, userId, *slot);
                stored = false;
            }
        } else if (s_->shared) {
            // A request that failed before opening has nothing to commit and counts as stored.
            stored = !opened || s_->commitUser(rq, userId, *slot, deviceId);
        } else {
            stored = s_->commitDirty(rq, slot);
        }
        // A failed store replaces any reply, error replies included.
        if (!stored) {
            // Nothing of the request is kept: the client sends it again.
            reply = errorReply(makeCKError(CKErrorServiceUnavailable, "the database cannot be written", 5.0));
        } else if (rq.databaseChanged) {
            // Pushes go out once the change is stored.
            std::lock_guard lock(s_->mutex);
            s_->notifyChange(userId, deviceId, deliveries);
        }
        if (!identity.empty() && reply.is_object()) reply["database"] = identity;
    }
    // A missing "code" logs 0, the value for no error.
    if (reply.is_object() && reply.contains("error") && reply["error"].is_object())
        entry.errorCode = reply["error"].value("code", 0L);
    {
        std::lock_guard lock(s_->mutex);
        // Rejected requests are logged too, so `requestCount` includes them. The oldest entries
        // are dropped past the limit, and a limit of 0 turns the log off.
        if (s_->limits.requestLogLimit) {
            s_->log.push_back(entry);
            while (s_->log.size() > s_->limits.requestLogLimit) s_->log.pop_front();
        }
        // A dropped reply's request has still run and been stored, and its log entry keeps the
        // real error code.
        if (FaultRules* rules = s_->faults.load(std::memory_order_acquire);
            rules && rules->dropsReply(methodName, deviceId))
            reply = Json{{"dropped", true}};
    }
    // The writer lock is released before pushes go out, so sinks and waiters run without server
    // locks. The failure reason is reported last.
    if (writer.owns_lock()) writer.unlock();
    deliveries.deliver();
    rq.out.deliver();
    if (rq.failure) s_->storageFailed(*rq.failure);
    return reply;
}

void CloudServer::setFailureLog(std::function<void(const std::string& reason)> log) {
    std::lock_guard lock(s_->mutex);
    s_->failureLog = std::move(log);
}

void CloudServer::setLimits(const Limits& limits) {
    std::lock_guard lock(s_->mutex);
    s_->limits = limits;
}

// A limit of 0 is raised to 1, so a fetch batch always holds at least one item.
void CloudServer::setBatchLimit(std::size_t limit) { s_->batchLimit = std::max<std::size_t>(1, limit); }

std::vector<CloudServer::RequestLogEntry> CloudServer::requestLog() const {
    std::lock_guard lock(s_->mutex);
    // Returns a copy, so the caller can read it while new requests append.
    return {s_->log.begin(), s_->log.end()};
}

std::size_t CloudServer::requestCount(const std::string& methodName, const std::string& deviceId) const {
    std::lock_guard lock(s_->mutex);
    return static_cast<std::size_t>(std::count_if(s_->log.begin(), s_->log.end(), [&](const RequestLogEntry& e) {
        // An empty deviceId matches every device.
        return e.method == methodName && (deviceId.empty() || e.deviceId == deviceId);
    }));
}

void CloudServer::clearRequestLog() {
    std::lock_guard lock(s_->mutex);
    s_->log.clear();
}

}  // namespace CloudKit
