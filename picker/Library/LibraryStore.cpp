#include "picker/Library/LibraryStore.h"

#include <charconv>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Foundation/Text.h"
#include "picker/Library/ZNLColorsLibrary.h"
#include "picker/Library/ZNLDataService.h"

void configureLibraryStore() {
    ObjectStore::Configuration config;
    config.path = ObjectStore::Configuration::defaultPath("default.realm");
    config.schemaVersion = kLibrarySchemaVersion;
    config.migrationBlock = libraryMigration;
    // The menu's newest colours of a folder, read by the file at launch.
    config.indexes = {{"ZNLColorItem", {{"owner", false}, {"created", true}}}};
    ObjectStore::Configuration::setDefaultConfiguration(std::move(config));
}

void libraryMigration(ObjectStore::Migration& migration, std::uint64_t oldSchemaVersion) {
    using ObjectRef = std::shared_ptr<ObjectStore::Object>;
    if (oldSchemaVersion <= 7) {
        migration.enumerateObjects("ZNLColorItem", [](const ObjectRef&, const ObjectRef& newObject) {
            if (newObject) newObject->setValue("id", Foundation::makeUUIDString());
        });
        // Only the first "History" folder gets the fixed id: a second one
        // with it would make the primary key clash and the migration fail.
        bool historyTaken = false;
        migration.enumerateObjects("ZNLColorFolder", [&](const ObjectRef& oldObject, const ObjectRef& newObject) {
            if (!newObject) return;
            auto name = oldObject ? oldObject->valueForKey("folderName") : Foundation::Value();
            if (!historyTaken && name == Foundation::Value("History")) {
                historyTaken = true;
                newObject->setValue("id", "history");
            } else {
                newObject->setValue("id", Foundation::makeUUIDString());
            }
        });
    }
    if (oldSchemaVersion <= 9) {
        migration.enumerateObjects("ZNLColorItem", [](const ObjectRef& oldObject, const ObjectRef& newObject) {
            if (!oldObject || !newObject) return;
            auto created = oldObject->valueForKey("creationDate");
            if (created.isDate()) newObject->setValue("created", created);
        });
    }
    if (oldSchemaVersion <= 13) {
        std::int64_t order = 0;
        migration.enumerateObjects("ZNLColorItem", [&](const ObjectRef&, const ObjectRef& newObject) {
            if (newObject) newObject->setValue("order", order++);
        });
    }
}

namespace {
// The file's change-log mark when the owner repair last found every colour
// of every folder's list in place (kept in the file, so it travels with it).
// Only a write to a folder can change its list, whichever program or version
// made it, and a folder whose list is empty has nothing to repair: until a
// folder with a list changes, the repair has nothing to do and launch reads
// no list.
constexpr const char* kOwnersRepairedAt = "library.ownersRepairedAt";

bool ownersRepairedSinceListsChanged(ObjectStore::Realm& realm) {
    try {
        const auto text = realm.fileValue(kOwnersRepairedAt);
        if (!text) return false;
        std::int64_t mark = 0;
        const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), mark);
        if (ec != std::errc() || end != text->data() + text->size()) return false;
        const std::string& folderClass = ZNLColorFolder::objectSchema()->className;
        const auto changed = realm.changedSince(folderClass, mark);
        if (!changed) return false;
        for (const std::int64_t key : *changed) {
            auto folder = std::dynamic_pointer_cast<ZNLColorFolder>(realm.objectWithKey(folderClass, key));
            if (folder && !folder->items().empty()) return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;  // repaired, as it always was
    }
}
}  // namespace

void repairItemOwners() {
    auto realm = libraryservice::open();
    if (realm && ownersRepairedSinceListsChanged(*realm)) return;
    auto folders = ZNLColorsLibrary::allFolders();
    if (!folders) return;
    // The lists are read in a write that changes nothing: it holds the
    // file's newest version and lock, so the mark taken then covers what
    // is read, and a folder another program changes later has the next
    // launch repair again.
    std::optional<std::int64_t> mark;
    try {
        if (realm && !realm->isReadOnly()) {
            realm->beginWrite();
            mark = realm->changeMark();
        }
    } catch (const std::exception&) {
        mark.reset();
    }
    // Each colour goes to the last folder whose list holds it; only those
    // not there yet are written, so a repaired library costs one read of
    // each list and no commit.
    using Move = std::pair<std::shared_ptr<ZNLColorItem>, std::shared_ptr<ZNLColorFolder>>;
    std::vector<Move> moves;
    std::unordered_map<const ObjectStore::detail::Record*, std::size_t> byItem;
    for (auto& folder : folders->objects()) {
        auto items = folder->items();
        const std::size_t count = items.count();
        for (std::size_t i = 0; i < count; ++i) {
            auto item = items.at<ZNLColorItem>(i);
            if (!item) continue;
            auto [at, added] = byItem.try_emplace(item->record().get(), moves.size());
            if (added)
                moves.emplace_back(std::move(item), folder);
            else
                moves[at->second].second = folder;
        }
    }
    if (realm && realm->isInWriteTransaction()) realm->cancelWrite();
    auto& service = ZNLColorsLibrary::shared().colorService();
    bool allPlaced = true;
    for (auto& move : moves) {
        // Not a structured binding: clang 14 cannot capture one in a lambda.
        auto& item = move.first;
        auto& folder = move.second;
        auto owner = item->owner();
        if (owner && owner->isSameObject(*folder)) continue;
        if (!service.update(item, [&](ZNLColorItem& i) { i.setOwner(folder); })) allPlaced = false;
    }
    // A colour whose write failed is tried again at the next launch.
    if (!allPlaced || !mark) return;
    try {
        realm->write([&] { realm->setFileValue(kOwnersRepairedAt, std::to_string(*mark)); });
    } catch (const std::exception&) {
        // Unmarked, the next launch repairs again: nothing is lost.
    }
}

std::optional<std::string> salvageLibraryStore() {
    const auto config = ObjectStore::Configuration::defaultConfiguration();
    ObjectStore::SalvageResult result;
    try {
        result = ObjectStore::salvageStore(config);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    std::size_t colours = result.objects["ZNLColorItem"], folders = result.objects["ZNLColorFolder"];
    try {
        // Counted as the library shows them: deleted ones left out.
        auto realm = ObjectStore::Realm::open(config);
        colours = realm->objects<ZNLColorItem>().filter("isDeleted == false").count();
        folders = realm->objects<ZNLColorFolder>().filter("isDeleted == false").count();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto counted = [](std::size_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    return "The colour library was damaged. It was set aside unchanged as \"" + result.setAsidePath +
           "\", and a new library holds what could be read from it: " + counted(colours, "colour", "colours") +
           " and " + counted(folders, "folder", "folders") + " came back.";
}
