#include "picker/Library/LibraryStore.h"

#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/Foundation/Text.h"
#include "picker/Library/ZNLColorsLibrary.h"

void configureLibraryStore() {
    ObjectStore::Configuration config;
    config.path = ObjectStore::Configuration::defaultPath("default.realm");
    config.schemaVersion = kLibrarySchemaVersion;
    config.migrationBlock = libraryMigration;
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

void repairItemOwners() {
    auto folders = ZNLColorsLibrary::allFolders();
    if (!folders) return;
    // Each colour goes to the last folder whose list holds it; only those
    // not there yet are written, so a repaired library costs one read of
    // each list at launch and no commit.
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
    auto& service = ZNLColorsLibrary::shared().colorService();
    for (auto& move : moves) {
        // Not a structured binding: clang 14 cannot capture one in a lambda.
        auto& item = move.first;
        auto& folder = move.second;
        auto owner = item->owner();
        if (owner && owner->isSameObject(*folder)) continue;
        service.update(item, [&](ZNLColorItem& i) { i.setOwner(folder); });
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
