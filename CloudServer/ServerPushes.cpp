#include <algorithm>
#include <chrono>

#include "CloudServer/detail/ServerState.h"
#include "Platform/Foundation/Text.h"

// Pushes: queued per device when a user's database changes, delivered to a
// sink or a waiting poll, never under the server's lock.

namespace CloudKit {

using namespace detail;

void CloudServer::State::Deliveries::deliver() {
    for (auto& [sink, pushes] : sinks)
        for (const auto& push : pushes) sink(push);
    for (auto& [waiter, pushes] : waiters) waiter(std::move(pushes));
}

// Ends the device's waiting poll, if any, handing it `pushes`.
void CloudServer::State::endWaiter(Device& d, std::vector<Dictionary> pushes, Deliveries& out) {
    if (!d.waiter) return;
    waitingDevices.erase(d.waiterTicket);
    out.waiters.emplace_back(std::move(d.waiter), std::move(pushes));
    d.waiter = nullptr;
    d.waiterTicket = 0;
}

// Moves a device's deliverable pushes to a sink, or wakes its long poll.
void CloudServer::State::flush(Device& d, Deliveries& out) {
    if (d.pending.empty() || !deliverable(d)) return;
    if (d.sink) {
        d.delivered += d.pending.size();
        out.sinks.emplace_back(d.sink, std::move(d.pending));
        d.pending.clear();
    } else if (d.waiter) {
        d.delivered += d.pending.size();
        std::vector<Dictionary> pushes = std::move(d.pending);
        d.pending.clear();
        endWaiter(d, std::move(pushes), out);
    } else {
        pushReady.notify_all();
    }
}

// One notice per subscription of the user, unless one waits already.
void CloudServer::State::queueNotices(Device& device, const std::vector<CKDatabaseSubscription>& subs) {
    for (const auto& sub : subs) {
        bool waiting = std::any_of(device.pending.begin(), device.pending.end(), [&](const Dictionary& p) {
            auto n = CKNotification::fromRemoteNotificationDictionary(p);
            return n && n->subscriptionID == sub.subscriptionID;
        });
        if (waiting) continue;
        CKNotification n;
        n.subscriptionID = sub.subscriptionID;
        n.notificationID = Foundation::makeUUIDString();
        n.containerIdentifier = kContainerIdentifier;
        device.pending.push_back(n.remoteNotificationDictionary());
    }
}

// The caller holds the user's lock and `mutex`.
void CloudServer::State::notifyChange(const std::string& userId, const std::string& writer, Deliveries& out) {
    auto user = users.find(userId);
    if (user == users.end() || user->second->db.subscriptions.empty()) return;
    const auto& subs = user->second->db.subscriptions;
    for (auto& [id, device] : devices) {
        if (id == writer || device.userId != userId || !device.registered) continue;
        queueNotices(device, subs);
        flush(device, out);
    }
}

// A device registers for pushes (a poll, or the request). Its first
// registration since this server started on its user's stored data gets
// a notice at once: the data may have been put back from a copy or have
// lost a zone, which only the device's fetch finds out (and repairs by
// sending again what the server lacks); waiting for the next change
// would leave the server without it, and a device paired meanwhile
// empty.
// The caller holds `mutex`.
void CloudServer::State::registerDevice(const std::string& userId, Device& d) {
    d.registered = true;
    if (d.toldOfStart || !usersAtStart.count(userId)) return;
    d.toldOfStart = true;
    if (auto user = users.find(userId); user != users.end()) queueNotices(d, user->second->subscriptions);
}

void CloudServer::setPushSink(const std::string& deviceId, PushSink sink) {
    State::Deliveries deliveries;
    {
        std::lock_guard lock(s_->mutex);
        Device& device = s_->devices[deviceId];
        device.sink = std::move(sink);
        s_->flush(device, deliveries);
    }
    deliveries.deliver();
}

std::vector<Dictionary> CloudServer::takePushes(const std::string& userId, const std::string& deviceId,
                                                double waitSeconds) {
    std::unique_lock lock(s_->mutex);
    {
        // A device that polls wants its notices: the poll registers it again,
        // as the registration is not kept when the server restarts.
        Device& d = s_->devices[deviceId];
        if (d.userId.empty()) d.userId = userId;
        if (d.userId != userId) return {};
        s_->registerDevice(userId, d);
    }
    // A poll of a copy that has gone (killed, relaunched) may still wait here:
    // a newer poll of the device ends it, so it never takes pushes nobody reads.
    const std::uint64_t poll = ++s_->devices[deviceId].polls;
    s_->pushReady.notify_all();
    if (s_->devices[deviceId].waiter) {
        State::Deliveries superseded;
        s_->endWaiter(s_->devices[deviceId], {}, superseded);
        lock.unlock();
        superseded.deliver();
        lock.lock();
    }
    auto newest = [&] { return s_->devices[deviceId].polls == poll; };
    auto ready = [&] {
        const Device& d = s_->devices[deviceId];
        return !d.pending.empty() && s_->deliverable(d);
    };
    s_->pushReady.wait_for(lock, std::chrono::duration<double>(std::max(0.0, waitSeconds)),
                           [&] { return s_->stopWaiting || !newest() || ready(); });
    if (!newest() || !ready()) return {};
    Device& d = s_->devices[deviceId];
    std::vector<Dictionary> pushes = std::move(d.pending);
    d.pending.clear();
    d.delivered += pushes.size();
    return pushes;
}

std::uint64_t CloudServer::waitForPushes(const std::string& userId, const std::string& deviceId, PushWaiter done) {
    State::Deliveries deliveries;
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(s_->mutex);
        ticket = ++s_->lastTicket;
        Device& d = s_->devices[deviceId];
        if (d.userId.empty()) d.userId = userId;
        if (d.userId != userId || s_->stopWaiting) {
            deliveries.waiters.emplace_back(std::move(done), std::vector<Dictionary>());
        } else {
            // As takePushes: the poll registers the device, and ends the
            // device's older poll, blocking or not.
            s_->registerDevice(userId, d);
            ++d.polls;
            s_->pushReady.notify_all();
            s_->endWaiter(d, {}, deliveries);
            d.waiter = std::move(done);
            d.waiterTicket = ticket;
            s_->waitingDevices[ticket] = deviceId;
            s_->flush(d, deliveries);
        }
    }
    deliveries.deliver();
    return ticket;
}

void CloudServer::endPushWait(std::uint64_t ticket) {
    State::Deliveries deliveries;
    {
        std::lock_guard lock(s_->mutex);
        auto waiting = s_->waitingDevices.find(ticket);
        if (waiting == s_->waitingDevices.end()) return;
        auto d = s_->devices.find(waiting->second);
        if (d == s_->devices.end() || d->second.waiterTicket != ticket) {
            s_->waitingDevices.erase(waiting);
            return;
        }
        s_->endWaiter(d->second, {}, deliveries);
    }
    deliveries.deliver();
}

void CloudServer::stopWaiting() {
    State::Deliveries deliveries;
    {
        std::lock_guard lock(s_->mutex);
        s_->stopWaiting = true;
        s_->pushReady.notify_all();
        for (auto& [id, device] : s_->devices) s_->endWaiter(device, {}, deliveries);
    }
    deliveries.deliver();
}

}  // namespace CloudKit
