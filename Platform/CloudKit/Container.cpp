/*
 * Runs cloud requests for a container on one serial queue. ClientCore sends each call through the
 * transport and hands any database identity in a reply to a settable sink. CKContainer owns the
 * transport, the core and the queue, and every request (operations, account status, long-lived
 * operations, push registration) runs on that queue against the core; completions are called there
 * too. Push notices and the push channel's connection are passed on to handlers on the main queue.
 * The default container is made on first use, with a transport chosen from the environment, the
 * paired account or no cloud.
 */
#include "Platform/CloudKit/Container.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "Platform/CloudKit/Pairing.h"
#include "Platform/Foundation/Directories.h"
#include "Platform/Foundation/FileWriting.h"
#include "Platform/Foundation/Text.h"

namespace CloudKit {

using wire::Json;
namespace fs = std::filesystem;

ClientCore::ClientCore(std::shared_ptr<CKTransport> transport, std::string assetDirectory)
    : transport_(std::move(transport)) {
    // Each asset goes into a new file named by a fresh UUID, and the function returns that file's
    // path; the folder is created on every call.
    assets_ = [dir = std::move(assetDirectory)](const Data& bytes) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        std::string path = dir + "/" + Foundation::makeUUIDString();
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    };
}

std::optional<Json> ClientCore::call(const std::string& methodName, Json body) {
    Json reply = transport_->send(methodName, std::move(body));
    // A reply marked dropped gives none, and the callers below then call no completion at all.
    if (reply.is_object() && reply.value("dropped", false)) return std::nullopt;
    if (reply.is_object()) {
        auto it = reply.find("database");
        if (it != reply.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            // The sink is copied under the lock and called outside it, so a sink that calls
            // setDatabaseIdentitySink does not block on the same mutex.
            std::shared_ptr<DatabaseIdentitySink> sink;
            {
                std::lock_guard lock(sinkMutex_);
                sink = identitySink_;
            }
            if (sink && *sink) (*sink)(it->get<std::string>());
        }
    }
    return reply;
}

void ClientCore::setDatabaseIdentitySink(DatabaseIdentitySink sink) {
    std::lock_guard lock(sinkMutex_);
    // Held through a shared pointer so a call in progress keeps the sink it copied while a new one
    // is set.
    identitySink_ = std::make_shared<DatabaseIdentitySink>(std::move(sink));
}

void CKContainer::setDatabaseIdentityHandler(ClientCore::DatabaseIdentitySink handler) {
    core_->setDatabaseIdentitySink(std::move(handler));
}

void CKDatabase::add(std::shared_ptr<CKOperation> operation) {
    // The database holds its container weakly; once the container is gone, added operations are
    // dropped unrun.
    if (auto container = container_.lock()) container->add(std::move(operation));
}

namespace {

std::mutex defaultMutex;
std::shared_ptr<CKContainer> defaultInstance;

}  // namespace

std::shared_ptr<CKContainer> CKContainer::make(std::shared_ptr<CKTransport> transport, std::string identifier) {
    // The database is made after the container because it is built from the container's shared
    // pointer.
    std::shared_ptr<CKContainer> container(new CKContainer(std::move(transport), std::move(identifier)));
    container->privateDatabase_ = std::shared_ptr<CKDatabase>(new CKDatabase(container));
    return container;
}

std::shared_ptr<CKContainer> CKContainer::defaultContainer() {
    std::lock_guard lock(defaultMutex);
    if (!defaultInstance) {
        std::shared_ptr<CKTransport> transport;
        // The paired account, unless the environment names another server.
        std::optional<CloudAccount> account = loadCloudAccount();
        const char* url = std::getenv(kCloudURLVariable);
        // The environment's URL wins only when it is set, non-empty, and differs from the paired
        // account's URL. An account whose URL equals the environment's is used with its own user,
        // device and token.
        if (url && *url && (!account || account->url != url)) {
            const char* user = std::getenv(kCloudUserVariable);
            const char* token = std::getenv(kCloudTokenVariable);
            HTTPTransport::Options options;
            // No token is set when the variable is absent.
            if (token) options.token = token;
            transport = std::make_shared<HTTPTransport>(url, user && *user ? user : "local-user",
                                                        persistedCloudDeviceId(), options);
        } else if (account) {
            transport = std::make_shared<HTTPTransport>(
                account->url, account->user, account->device.empty() ? persistedCloudDeviceId() : account->device,
                HTTPTransport::Options{account->token, {}});
        } else {
            transport = std::make_shared<NoCloudTransport>();
        }
        // Made once; later calls return this same container until setDefaultContainer replaces it.
        defaultInstance = make(std::move(transport));
    }
    return defaultInstance;
}

namespace {
// Downloaded assets, in the application's own cache folder; older versions
// used "CloudKit" directly in the cache base, which is left once emptied.
std::string assetCacheDirectory() {
    // The move runs on each call, so the old folder is moved into the new place the first time a
    // container is made.
    const std::string directory = Foundation::cachesDirectory() + "/CloudKit/Assets";
    const std::string old = Foundation::sharedCachesBase() + "/CloudKit";
    Foundation::moveOldFolder(old + "/Assets", directory);
    std::error_code ec;
    std::filesystem::remove(old, ec);  // only when empty
    return directory;
}
}  // namespace

void CKContainer::setDefaultContainer(std::shared_ptr<CKContainer> container) {
    std::lock_guard lock(defaultMutex);
    defaultInstance = std::move(container);
}

CKContainer::CKContainer(std::shared_ptr<CKTransport> transport, std::string identifier)
    : identifier_(std::move(identifier)),
      transport_(std::move(transport)),
      core_(std::make_shared<ClientCore>(transport_, assetCacheDirectory())),
      queue_(Foundation::DispatchQueue::makeSerial("CloudKit " + transport_->deviceId())) {}

CKContainer::~CKContainer() {
    // Clearing both sinks means the transport keeps no callbacks from this container once it is
    // destroyed.
    transport_->setPushSink({});
    transport_->setConnectedSink({});
}

void CKContainer::enqueue(std::function<void(ClientCore&)> work) {
    // The work holds the core by shared pointer, so queued work can still run after the container
    // itself is gone.
    queue_->async([core = core_, work = std::move(work)] { work(*core); });
}

void CKContainer::add(std::shared_ptr<CKOperation> operation) {
    // A null operation is ignored.
    if (!operation) return;
    enqueue([operation](ClientCore& core) { operation->run(core); });
}

void CKContainer::accountStatus(std::function<void(CKAccountStatus, const OptionalError&)> completion) {
    enqueue([completion = std::move(completion)](ClientCore& core) {
        auto reply = core.call("accountStatus", Json::object());
        // With no reply or no completion, nothing is reported.
        if (!reply || !completion) return;
        if (reply->contains("error")) {
            OptionalError error;
            try {
                error = wire::decodeError((*reply)["error"]);
            } catch (const std::exception& e) {
                // An error that cannot be decoded is reported as a rejected request carrying the
                // decoder's message.
                error = makeCKError(CKErrorServerRejectedRequest, e.what());
            }
            completion(CKAccountStatus::couldNotDetermine, error);
            return;
        }
        int status = reply->value("status", 0);
        // Status values outside 0 to 4 become 0; for example, 7 is reported as status 0.
        if (status < 0 || status > 4) status = 0;
        completion(static_cast<CKAccountStatus>(status), std::nullopt);
    });
}

void CKContainer::fetchAllLongLivedOperationIDs(
    std::function<void(const std::optional<std::vector<std::string>>&, const OptionalError&)> completion) {
    enqueue([completion = std::move(completion)](ClientCore& core) {
        auto reply = core.call("longLivedIDs", Json::object());
        if (!reply || !completion) return;
        try {
            if (reply->contains("error")) {
                completion(std::nullopt, wire::decodeError((*reply)["error"]));
                return;
            }
            std::vector<std::string> ids;
            // Any id that is not a string throws, and the catch below reports the request as
            // rejected.
            for (const auto& id : wire::member(*reply, "ids")) ids.push_back(id.get<std::string>());
            completion(ids, std::nullopt);
        } catch (const std::exception& e) {
            completion(std::nullopt, makeCKError(CKErrorServerRejectedRequest, e.what()));
        }
    });
}

void CKContainer::fetchLongLivedOperation(
    const std::string& operationID,
    std::function<void(std::shared_ptr<CKOperation>, const OptionalError&)> completion) {
    enqueue([operationID, completion = std::move(completion)](ClientCore& core) {
        auto reply = core.call("longLivedOperation", Json{{"id", operationID}});
        if (!reply || !completion) return;
        try {
            if (reply->contains("error")) {
                completion(nullptr, wire::decodeError((*reply)["error"]));
                return;
            }
            const Json& request = wire::member(*reply, "request");
            std::vector<CKRecord> save;
            std::vector<CKRecordID> remove;
            if (request.contains("save"))
                for (const auto& r : request["save"]) save.push_back(wire::decodeRecord(r, core.assetStore()));
            if (request.contains("delete"))
                for (const auto& id : request["delete"]) remove.push_back(wire::decodeRecordID(id));
            int policy = request.value("policy", 0);
            auto op = CKModifyRecordsOperation::resumed(
                operationID, std::move(save), std::move(remove),
                static_cast<CKSavePolicy>(policy < 0 || policy > 2 ? 0 : policy), request.value("atomic", true));
            completion(op, std::nullopt);
        } catch (const std::exception& e) {
            completion(nullptr, makeCKError(CKErrorServerRejectedRequest, e.what()));
        }
    });
}

void CKContainer::registerForRemoteNotifications(RemoteNotificationHandler handler) {
    {
        std::lock_guard lock(handlerMutex_);
        // Setting a handler replaces any earlier one.
        handler_ = std::make_shared<RemoteNotificationHandler>(std::move(handler));
    }
    std::weak_ptr<CKContainer> weak = weak_from_this();
    // The sink holds the container only weakly. It copies the handler under the lock and runs it
    // on the main queue, so the handler never runs on the transport's thread.
    transport_->setPushSink([weak](const Dictionary& userInfo) {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<RemoteNotificationHandler> handler;
        {
            std::lock_guard lock(self->handlerMutex_);
            handler = self->handler_;
        }
        if (!handler) return;
        Foundation::DispatchQueue::main()->async([handler, userInfo] {
            if (*handler) (*handler)(userInfo);
        });
    });
    transport_->setConnectedSink([weak] {
        if (auto self = weak.lock()) self->pushChannelConnected();
    });
    registerForPushes();
}

void CKContainer::registerForPushes() {
    // Without a cloud the registration can only fail: asking again every few
    // seconds would wake an idle program for nothing.
    if (!transport_->reachesCloud()) return;
    std::weak_ptr<CKContainer> weak = weak_from_this();
    enqueue([weak](ClientCore& core) {
        auto reply = core.call("registerForPushes", Json::object());
        auto self = weak.lock();
        if (!self) return;
        // Success marks the channel connected; an error or no reply tries again after 5 seconds on
        // the container's queue.
        if (reply && !reply->contains("error")) {
            self->pushChannelConnected();
            return;
        }
        // Unregistered, this device hears no notice at all: ask again.
        self->queue_->after(5.0, [weak] {
            auto later = weak.lock();
            if (!later) return;
            std::lock_guard lock(later->handlerMutex_);
            // Retries stop once unregisterForRemoteNotifications has cleared the handler, or once
            // the container is gone.
            if (later->handler_) later->registerForPushes();
        });
    });
}

void CKContainer::pushChannelConnected() {
    std::shared_ptr<std::function<void()>> handler;
    {
        std::lock_guard lock(handlerMutex_);
        // The flag is never cleared here, so a connected handler set later still hears of this
        // connection.
        channelConnected_ = true;
        handler = connectedHandler_;
    }
    if (!handler) return;
    Foundation::DispatchQueue::main()->async([handler] {
        if (*handler) (*handler)();
    });
}

void CKContainer::setPushChannelConnectedHandler(std::function<void()> handler) {
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    bool connected = false;
    {
        std::lock_guard lock(handlerMutex_);
        connectedHandler_ = shared;
        connected = channelConnected_;
    }
    // A handler set after the channel has connected is called once at once, on the main queue.
    if (connected)
        Foundation::DispatchQueue::main()->async([shared] {
            if (*shared) (*shared)();
        });
}

void CKContainer::unregisterForRemoteNotifications() {
    // Only the sinks and the notification handler are cleared; the connected flag and the
    // connected handler stay as they are.
    transport_->setPushSink({});
    transport_->setConnectedSink({});
    std::lock_guard lock(handlerMutex_);
    handler_.reset();
}

}  // namespace CloudKit
