#include "picker/LibrarySync/LibrarySync.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "Nimbus/Keys.h"
#include "Nimbus/RecordState.h"
#include "Platform/ObjectStore/Predicate.h"
#include "picker/Library/LibraryStore.h"
#include "picker/Library/ZNLDataService.h"
#include "picker/Library/ZNLColorsLibrary.h"

namespace librarysync {

void prepareLibraryAtLaunch(Foundation::UserDefaults& defaults) {
    defaults.removeObjectForKey(Nimbus::value(Nimbus::NimbusKey::subscriptionIsLocallyCachedKey));
    defaults.set("ZNLColorFoldernimbus.keys.hasCustomZoneCreatedKey", false);
    defaults.set("ZNLColorItemnimbus.keys.hasCustomZoneCreatedKey", false);
    if (defaults.objectForKey("useCloudKit").isNull()) defaults.set("useCloudKit", true);
    configureLibraryStore();
    repairItemOwners();
    ZNLColorsLibrary::createDefaultFolder();
}

void keepFolderNumbersUnique(ObjectStore::Realm& realm, ZNLColorFolder& arrived,
                             const std::optional<std::int64_t>& previousNumber, Foundation::UserDefaults& defaults) {
    auto selected = [&]() -> std::optional<std::int64_t> {
        auto text = defaults.stringForKey("selectedFolder");
        if (!text) return std::nullopt;
        try {
            std::size_t used = 0;
            long long number = std::stoll(*text, &used);
            if (used != text->size()) return std::nullopt;
            return static_cast<std::int64_t>(number);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    // The arrived folder's own number changed (another device moved it).
    if (previousNumber && *previousNumber != arrived.folderId() && selected() == *previousNumber) {
        bool otherHasIt = false;
        for (const auto& f : realm.objects<ZNLColorFolder>().filter("isDeleted == false").objects())
            if (f->id() != arrived.id() && f->folderId() == *previousNumber) otherHasIt = true;
        if (!otherHasIt) defaults.set("selectedFolder", std::to_string(arrived.folderId()));
    }
    if (arrived.isDeleted()) return;
    std::shared_ptr<ZNLColorFolder> other;
    std::int64_t largest = std::numeric_limits<std::int64_t>::min();
    for (const auto& f : realm.objects<ZNLColorFolder>().objects()) {
        largest = std::max(largest, f->folderId());
        if (f->id() != arrived.id() && !f->isDeleted() && f->folderId() == arrived.folderId() && !other) other = f;
    }
    if (!other || largest == std::numeric_limits<std::int64_t>::max()) return;
    const std::int64_t number = arrived.folderId();
    const std::int64_t next = largest + 1;
    if (other->id() > arrived.id()) {
        other->setFolderId(next);
        // The selected number named the folder that was here before.
        if (selected() == number) defaults.set("selectedFolder", std::to_string(next));
    } else {
        arrived.setFolderId(next);
    }
}

void mergeHistoryFolders(ObjectStore::Realm& realm, const std::shared_ptr<ZNLColorFolder>& arrived,
                         Foundation::UserDefaults& defaults) {
    if (!arrived || arrived->isDeleted() || arrived->folderName() != "History") return;
    // The winner is the same on every device: the shared id, else the id
    // that sorts first.
    std::vector<std::shared_ptr<ZNLColorFolder>> histories;
    for (const auto& f : realm.objects<ZNLColorFolder>().filter("isDeleted == false").objects())
        if (f->folderName() == "History") histories.push_back(f);
    if (histories.size() < 2) return;
    auto winner = histories[0];
    for (const auto& f : histories) {
        const bool shared = f->id() == kHistoryFolderID, winnerShared = winner->id() == kHistoryFolderID;
        if ((shared && !winnerShared) || (shared == winnerShared && f->id() < winner->id())) winner = f;
    }
    const auto selected = defaults.stringForKey("selectedFolder");
    for (const auto& other : histories) {
        if (other->id() == winner->id()) continue;
        std::vector<std::shared_ptr<ZNLColorItem>> colours;
        for (const auto& item : realm.objects<ZNLColorItem>().objects()) {
            auto owner = item->owner();
            if (owner && owner->id() == other->id()) colours.push_back(item);
        }
        for (const auto& item : colours) libraryservice::placeInFolder(winner, *item);
        other->setIsDeleted(true);
        if (selected && *selected == std::to_string(other->folderId()))
            defaults.set("selectedFolder", std::to_string(winner->folderId()));
    }
}

namespace {

// History has the same id on every device, so a device that made its own and
// never had it acknowledged sends it as new, named "History". That default
// name never replaces this device's rename: one the cloud never acknowledged
// (renamed before it first synced), nor one acknowledged by a database since
// lost, where the default copy would win for being saved later on the new
// server. The kept name goes up as a change. A rename sent with the record
// ("History" chosen on its device since its copy), or a copy of the lost
// database newer than this device's, is left to the engine's rules.
bool keepsRenameOfHistory(const CloudKit::CKRecord& arrived, const std::optional<CloudKit::CKRecord>& acknowledged) {
    if (acknowledged && acknowledged->recordChangeTag()) return false;  // the server's own history
    if (const auto* edits = arrived.objectForKey(Nimbus::kRestoredEditsField).arrayOrNull())
        for (const auto& e : *edits)
            if (e == Foundation::Value("folderName")) return false;
    const Foundation::Value from = arrived.objectForKey(Nimbus::kRestoredFromField);
    if (from.isDate() && acknowledged && acknowledged->modificationDate() &&
        *acknowledged->modificationDate() < from.asDate())
        return false;
    return true;
}

void keepRenameOfHistory(ZNLColorFolder& folder, const std::optional<CloudKit::CKRecord>& previous,
                         const std::optional<CloudKit::CKRecord>& acknowledged, const CloudKit::CKRecord& arrived) {
    if (folder.id() != kHistoryFolderID || folder.isDeleted() || folder.folderName() != "History" || !previous) return;
    const Foundation::Value mine = previous->objectForKey("folderName");
    if (!mine.isString() || mine.asString().empty() || mine.asString() == "History") return;
    if (keepsRenameOfHistory(arrived, acknowledged)) folder.setFolderName(mine.asString());
}

bool tombstoned(ObjectStore::Realm& realm, const std::string& className, const std::string& id) {
    try {
        auto state = realm.object("NimbusRecordState", Foundation::Value(className + "/" + id));
        return state && state->valueForKey("tombstone") == Foundation::Value(true);
    } catch (const std::exception&) {
        return false;  // a store without sync state
    }
}

// Whether the colour's folder link waits for a folder that can still come.
bool waitsForFolder(ObjectStore::Realm& realm, const Foundation::Array& book, const std::string& colourId) {
    for (const auto& e : book) {
        if (e["sourceClass"] != Foundation::Value("ZNLColorItem") || e["sourceKey"] != Foundation::Value(colourId) ||
            e["property"] != Foundation::Value("owner"))
            continue;
        const auto* target = e["targetKey"].stringOrNull();
        if (!target) continue;
        auto folder = realm.object<ZNLColorFolder>(Foundation::Value(*target));
        if (folder) return !folder->isDeleted();
        if (!tombstoned(realm, "ZNLColorFolder", *target)) return true;
    }
    return false;
}

// The folder the server last had for the colour, when it had one.
std::optional<std::string> acknowledgedFolder(ObjectStore::Realm& realm, const std::string& colourId) {
    std::shared_ptr<Nimbus::NimbusRecordState> state;
    try {
        state = Nimbus::recordState(realm, "ZNLColorItem", colourId);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto record = state ? state->record() : std::nullopt;
    if (!record) return std::nullopt;
    auto reference = CloudKit::CKReference::from(record->objectForKey("owner"));
    if (!reference) return std::nullopt;
    return reference->recordID().recordName;
}

// The folder is deleted here: flagged, or known to be deleted on the server.
bool folderDeleted(ObjectStore::Realm& realm, const std::string& folderId) {
    auto folder = realm.object<ZNLColorFolder>(Foundation::Value(folderId));
    return folder ? folder->isDeleted() : tombstoned(realm, "ZNLColorFolder", folderId);
}

}  // namespace

namespace {
// `failed`: the move could not be written (tried again after a later fetch).
std::size_t rehome(ObjectStore::Realm& realm, Foundation::UserDefaults& defaults, bool& failed) {
    failed = false;
    std::vector<std::shared_ptr<ZNLColorItem>> homeless;
    const auto book = defaults.arrayForKey(Nimbus::kUnresolvedLinksKey).value_or(Foundation::Array{});
    for (const auto& item : realm.objects<ZNLColorItem>().filter("isDeleted == false").objects()) {
        auto owner = item->owner();
        if (owner && !owner->isDeleted()) continue;
        // Only a colour that had a folder which is deleted now: a colour
        // without any (never given one) stays as it is.
        if (!owner) {
            if (waitsForFolder(realm, book, item->id())) continue;
            bool lost = false;
            for (const auto& e : book)
                if (e["sourceKey"] == Foundation::Value(item->id()) && e["property"] == Foundation::Value("owner"))
                    lost = true;
            if (!lost) {
                auto folder = acknowledgedFolder(realm, item->id());
                lost = folder && folderDeleted(realm, *folder);
            }
            if (!lost) continue;
        }
        homeless.push_back(item);
    }
    if (homeless.empty()) return 0;
    try {
        realm.write([&] {
            auto history = ZNLColorsLibrary::historyFolderIn(realm, true);
            if (!history) return;
            for (const auto& item : homeless) libraryservice::placeInFolder(history, *item);
        });
    } catch (const std::exception&) {
        if (realm.isInWriteTransaction()) realm.cancelWrite();
        failed = true;
        return 0;
    }
    return homeless.size();
}
}  // namespace

std::size_t rehomeHomelessColours(ObjectStore::Realm& realm, Foundation::UserDefaults& defaults) {
    bool failed = false;
    return rehome(realm, defaults, failed);
}

SyncObjects makeSyncObjects(const std::shared_ptr<ObjectStore::Realm>& realm, Nimbus::SyncEnvironment environment) {
    SyncObjects objects;
    objects.folders = Nimbus::SyncObject<ZNLColorFolder>::make(realm, environment);
    objects.items = Nimbus::SyncObject<ZNLColorItem>::make(realm, environment);
    // A colour is made under a new UUID: a pick's state goes in the pick's own write.
    objects.items->setStatesWrittenWithObjects(true);
    auto defaults = objects.folders->environment().defaults;
    objects.folders->setAppliedRecordHook(
        [defaults](ObjectStore::Realm& store, const std::shared_ptr<ObjectStore::Object>& object,
                   const std::optional<CloudKit::CKRecord>& previous,
                   const std::optional<CloudKit::CKRecord>& acknowledged, const CloudKit::CKRecord& arrived) {
            auto folder = std::dynamic_pointer_cast<ZNLColorFolder>(object);
            if (!folder) folder = store.object<ZNLColorFolder>(object->value("id"));
            if (!folder) return;
            keepRenameOfHistory(*folder, previous, acknowledged, arrived);
            std::optional<std::int64_t> previousNumber;
            if (previous) {
                auto v = previous->objectForKey("folderId");
                if (v.isInt()) previousNumber = v.asInt();
            }
            keepFolderNumbersUnique(store, *folder, previousNumber, *defaults);
            mergeHistoryFolders(store, folder, *defaults);
        });
    // After each fetched zone's writes, on the main queue. The observer lives
    // with the centre, and does nothing once these sync objects are gone.
    if (auto center = objects.items->environment().notificationCenter) {
        std::weak_ptr<Nimbus::SyncObject<ZNLColorItem>> items = objects.items;
        std::weak_ptr<Nimbus::SyncObject<ZNLColorFolder>> folders = objects.folders;
        std::weak_ptr<ObjectStore::Realm> store = realm;
        // After the colours' zone was fetched (its token moved), so that the
        // colours deleted with a folder have gone before the others move.
        // Only colours and folders that came from the cloud (applied writes)
        // can leave a colour homeless: a fetch that applied nothing, such as
        // the one after each pick's push, does not read every colour again.
        struct Seen {
            std::string token;
            std::optional<std::uint64_t> writes;  // none: to run at the next fetch
        };
        auto seen = std::make_shared<Seen>();
        center->addObserver(Nimbus::name(Nimbus::Notifications::cloudKitNewData),
                            [items, folders, store, defaults, seen](const Foundation::Notification&) {
                                auto alive = items.lock();
                                auto folderSync = folders.lock();
                                auto realm = store.lock();
                                if (!alive || !realm || !defaults) return;
                                auto token = alive->zoneChangesToken();
                                const std::string now = token ? token->opaque() : std::string();
                                if (now == seen->token) return;
                                seen->token = now;
                                const std::uint64_t writes =
                                    alive->unheardWriteCount() + (folderSync ? folderSync->unheardWriteCount() : 0);
                                if (seen->writes == writes) return;
                                bool failed = false;
                                rehome(*realm, *defaults, failed);
                                if (failed)
                                    seen->writes.reset();
                                else
                                    seen->writes = writes;
                            });
    }
    return objects;
}

std::shared_ptr<Nimbus::SyncEngine> startCloudSync(std::shared_ptr<CloudKit::CKContainer> container,
                                                   Nimbus::SyncEnvironment environment) {
    auto& defaults = environment.defaults ? *environment.defaults : Foundation::UserDefaults::standard();
    if (!defaults.boolForKey("useCloudKit")) return nullptr;
    std::shared_ptr<ObjectStore::Realm> realm;
    try {
        realm = ObjectStore::Realm::open();
    } catch (const ObjectStore::RealmError&) {
        return nullptr;
    }
    // Nothing fetched could be kept.
    if (realm->isReadOnly()) return nullptr;
    if (!container) container = CloudKit::CKContainer::defaultContainer();
    auto objects = makeSyncObjects(realm, environment);
    auto engine = Nimbus::SyncEngine::make({objects.folders, objects.items}, container, realm, environment);
    engine->start();
    return engine;
}

}  // namespace librarysync
