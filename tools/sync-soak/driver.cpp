// vexil-sync-driver: one copy of the application for tools/sync-soak. It
// starts the library and its cloud sync the way start-up does, then reads
// commands on standard input and answers each with one JSON line:
//   edit <seed> <count>  random edits through the library facade, as the
//                        application's actions make them; answers what changed
//   sync                 a pull, as on a remote change notice (the push of
//                        pending changes follows it)
//   state                the live library, flagged objects and pending changes
//   quit                 terminates as the application does
// Environment: VEXIL_HOME (this copy's home), VEXIL_CLOUD_URL, VEXIL_CLOUD_TOKEN, VEXIL_CLOUD_USER,
// VEXIL_CLOUD_DEVICE.

#include <cstdio>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Nimbus/Keys.h"
#include "Nimbus/RecordMapping.h"
#include "Nimbus/RecordState.h"
#include "Platform/CloudKit/Wire.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "picker/Colors/NSColorAdditions.h"
#include "picker/Library/ZNLColorsLibrary.h"
#include "picker/LibrarySync/LibrarySync.h"

namespace {

using Json = nlohmann::json;

// The engine returned by startCloudSync in main. Every use checks it for null, state reports
// whether it is set as "engine", and quit resets it before the process ends.
std::shared_ptr<Nimbus::SyncEngine> gEngine;

// Each answer is one JSON object on one line. std::endl flushes the stream, so the controlling
// soak process sees the line at once rather than when the buffer fills.
void reply(const Json& json) { std::cout << json.dump() << std::endl; }

// Gives '#', six random hex digits and a fixed trailing "ff", for example "#3a07c1ff".
std::string randomHex(std::mt19937& rng) {
    static const char* digits = "0123456789abcdef";
    std::string hex = "#";
    // Each digit is one rng draw taken modulo 16. The draws advance the caller's generator, so one
    // seed replays the same sequence of colours.
    for (int i = 0; i < 6; ++i) hex += digits[rng() % 16];
    return hex + "ff";
}

// Gives one of the ten words, a space and a number from 0 to 999, for example "Moss 42". Names can
// repeat across draws.
std::string randomName(std::mt19937& rng) {
    static const char* words[] = {"Dawn", "Dusk", "Moss", "Ink", "Slate", "Fog", "Rust", "Sand", "Plum", "Teal"};
    return std::string(words[rng() % 10]) + " " + std::to_string(rng() % 1000);
}

// Gives only the objects not flagged as deleted. When filter yields nothing the result is an empty
// vector, so callers only need an emptiness check.
template <class T>
std::vector<std::shared_ptr<T>> live(ZNLDataService<T>& service) {
    auto results = service.filter(ObjectStore::Predicate("isDeleted == false"));
    return results ? results->objects() : std::vector<std::shared_ptr<T>>{};
}

// The generator decides every choice, so the same seed on the same library state makes the same
// edits. Each element of the result carries "op" and "id", plus "type" for adds or "field" and
// "value" for sets. The soak tool's Expectations reads exactly those keys.
Json edit(unsigned seed, int count) {
    std::mt19937 rng(seed);
    auto& library = ZNLColorsLibrary::shared();
    Json edits = Json::array();
    // Called only after the facade reports success, so the answer lists what changed rather than
    // what was attempted.
    auto set = [&](const std::string& id, const char* field, const std::string& value) {
        edits.push_back({{"op", "set"}, {"id", id}, {"field", field}, {"value", value}});
    };
    // The live lists are read again on every iteration. An object deleted earlier in this loop
    // cannot be picked again, and objects added earlier can be.
    for (int i = 0; i < count; ++i) {
        auto colours = live(library.colorService());
        auto folders = live(library.folderService());
        // Ten equally likely cases. Adds to History and folder renames each get two of the ten;
        // every other edit gets one.
        switch (rng() % 10) {
            case 0:
            case 1: {  // a picked colour, then the push after a pick
                // This case alone calls pushAll right away, as after a pick in the application.
                // The other cases leave their changes pending until the engine pushes them.
                auto item = library.addColor(randomHex(rng), ZNLColorsLibrary::historyFolder());
                if (item) edits.push_back({{"op", "add"}, {"id", item->id()}, {"type", "ZNLColorItem"}});
                if (gEngine) gEngine->pushAll();
                break;
            }
            case 2: {  // a colour saved into a folder
                // With no live folder this iteration makes no edit, so an answer can list fewer
                // than count edits.
                if (folders.empty()) break;
                auto item = library.addColor(randomHex(rng), folders[rng() % folders.size()]);
                if (item) edits.push_back({{"op", "add"}, {"id", item->id()}, {"type", "ZNLColorItem"}});
                break;
            }
            case 3: {
                if (colours.empty()) break;
                auto item = colours[rng() % colours.size()];
                std::string name = randomName(rng);
                if (library.colorService().renameColor(item, name)) set(item->id(), "colorName", name);
                break;
            }
            case 4: {
                if (colours.empty()) break;
                auto item = colours[rng() % colours.size()];
                // A hex that colorWithHex rejects records nothing. The recorded value is read back
                // from the item after the set, so it is the stored form rather than the random
                // hex.
                auto color = colorWithHex(randomHex(rng));
                if (color && library.colorService().setColorHexWithAlpha(item, *color))
                    set(item->id(), "color", item->color());
                break;
            }
            case 5: {
                if (colours.empty()) break;
                auto item = colours[rng() % colours.size()];
                // Deletion is an update that marks the object, not a removal. The object stays in
                // the store, and state reports it under "flagged".
                if (library.colorService().update(item, [](ZNLColorItem& c) { markDeleted(c); }))
                    edits.push_back({{"op", "delete"}, {"id", item->id()}});
                break;
            }
            case 6: {
                // When no folder number is available the iteration is skipped. The soak tool
                // counts any folder number that appears twice in one library.
                auto number = ZNLColorFolder::nextFolderId();
                if (!number) break;
                auto folder = std::make_shared<ZNLColorFolder>();
                folder->setFolderName(randomName(rng));
                folder->setFolderId(*number);
                // Order is drawn from 0 to 4, so several folders often share an order.
                folder->setOrder(static_cast<std::int64_t>(rng() % 5));
                if (library.folderService().create(folder))
                    edits.push_back({{"op", "add"}, {"id", folder->id()}, {"type", "ZNLColorFolder"}});
                break;
            }
            case 7:
            case 8: {
                if (folders.empty()) break;
                auto folder = folders[rng() % folders.size()];
                std::string name = randomName(rng);
                if (library.folderService().renameFolder(folder, name)) set(folder->id(), "folderName", name);
                break;
            }
            case 9: {
                if (folders.size() < 3) break;
                auto folder = folders[rng() % folders.size()];
                if (folder->folderName() == "History") break;
                // Its live colours are deleted with it.
                std::vector<std::string> colours;
                // The ids are collected before the folder is marked, while its colours are still
                // live. The answer lists them as deletions too, and the soak tool then expects
                // none of them to reappear.
                for (const auto& item : folder->objects().filter("isDeleted == false").objects())
                    colours.push_back(item->id());
                if (library.folderService().update(folder, [](ZNLColorFolder& f) { markDeleted(f); })) {
                    edits.push_back({{"op", "delete"}, {"id", folder->id()}});
                    for (const auto& id : colours) edits.push_back({{"op", "delete"}, {"id", id}});
                }
                break;
            }
        }
    }
    return edits;
}

// Returns a snapshot for the soak tool with five keys: live objects by record name with
// wire-encoded fields, flagged record names, the pending change count, the selected folder and
// whether an engine exists.
Json state() {
    auto& library = ZNLColorsLibrary::shared();
    Json objects = Json::object(), flagged = Json::array();
    auto add = [&](const ObjectStore::Object& object, bool deleted) {
        // Maps each object to its sync record, so these fields compare directly with
        // serverLibrary's encoding of the server's records.
        auto record = Nimbus::recordOf(object);
        if (deleted) {
            flagged.push_back(record.recordID().recordName);
            return;
        }
        Json fields = Json::object();
        // Each field goes through CloudKit wire encoding, the same encoding the soak tool applies
        // to server records.
        for (const auto& key : record.allKeys()) fields[key] = CloudKit::wire::encodeValue(record.objectForKey(key));
        objects[record.recordID().recordName] = fields;
    };
    if (auto all = library.folderService().all())
        for (const auto& f : all->objects()) add(*f, f->isDeleted());
    if (auto all = library.colorService().all())
        for (const auto& c : all->objects()) add(*c, c->isDeleted());
    std::size_t pending = 0;
    // Pending counts records to save plus record ids to delete, summed over all sync objects. It
    // stays 0 when there is no engine.
    if (gEngine)
        for (const auto& o : gEngine->syncObjects()) {
            auto p = o->pendingChanges();
            pending += p.recordsToSave.size() + p.recordIDsToDelete.size();
        }
    // A missing selection is reported as an empty string, so the "selected" key is always present.
    auto selected = Foundation::UserDefaults::standard().stringForKey("selectedFolder");
    return Json{{"objects", objects},
                {"flagged", flagged},
                {"pending", pending},
                {"selected", selected ? *selected : std::string()},
                {"engine", gEngine != nullptr}};
}

// Runs on the main queue, because the reader thread posts each line there. Commands therefore
// execute one at a time, in input order.
void handle(const std::string& line) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "edit") {
        // If the numbers are missing or malformed, extraction leaves count at 0 and edit returns
        // an empty array.
        unsigned seed = 0;
        int count = 0;
        in >> seed >> count;
        reply(Json{{"edits", edit(seed, count)}});
    } else if (command == "sync") {
        // The answer is ok whether or not an engine exists. The soak tool learns the outcome only
        // from later state answers.
        if (gEngine) gEngine->pull();
        reply(Json{{"ok", true}});
    } else if (command == "state") {
        reply(state());
    } else if (command == "explain") {  // what this copy knows of one record
        std::string type, id;
        in >> type >> id;
        // The local record's fields go under "local". Nimbus's bookkeeping for the record goes
        // under tombstone, deletePending and the base record. Each key is absent when this copy
        // has no object, or no record state, for that id.
        Json out = Json::object();
        auto realm = ObjectStore::Realm::open();
        if (auto object = realm->object(type, Foundation::Value(id))) {
            auto record = Nimbus::recordOf(*object);
            for (const auto& key : record.allKeys())
                out["local"][key] = CloudKit::wire::encodeValue(record.objectForKey(key));
        }
        if (auto state = Nimbus::recordState(*realm, type, id)) {
            out["tombstone"] = state->tombstone();
            out["deletePending"] = state->deletePending();
            if (auto base = state->record()) out["base"] = CloudKit::wire::encodeRecord(*base);
        }
        reply(out);
    } else if (command == "quit") {
        // Posts the application's termination notification while the engine still exists, then
        // drops the engine as shutdown would.
        Foundation::NotificationCenter::defaultCenter().post(Nimbus::kApplicationWillTerminateNotification);
        gEngine.reset();
        reply(Json{{"ok", true}});
        // std::_Exit skips destructors, atexit handlers and stdio flushing. Every stream is
        // therefore flushed first, so the ok reply and any library output reach the pipe.
        std::fflush(nullptr);
        std::_Exit(0);
    } else {
        // Unknown commands, including an empty line, get an error answer and the driver keeps
        // running.
        reply(Json{{"error", "unknown command " + command}});
    }
}

}  // namespace

int main() {
    // Same order as application start-up: the library is prepared before cloud sync starts.
    librarysync::prepareLibraryAtLaunch();
    auto container = CloudKit::CKContainer::defaultContainer();
    container->registerForRemoteNotifications([](const CloudKit::Dictionary& userInfo) {
        auto notification = CloudKit::CKNotification::fromRemoteNotificationDictionary(userInfo);
        // Only notices for Nimbus's own subscription are turned into the local data-changed
        // notification; notices for other subscriptions are ignored.
        if (notification && notification->subscriptionID == Nimbus::NimbusConstant::subscriptionID)
            Foundation::NotificationCenter::defaultCenter().post(
                Nimbus::name(Nimbus::Notifications::cloudKitDataDidChangeRemotely));
    });
    gEngine = librarysync::startCloudSync(container);

    // Reading standard input on its own thread keeps the main run loop free. Each line is copied
    // into a main-queue task.
    std::thread reader([] {
        std::string line;
        while (std::getline(std::cin, line)) Foundation::DispatchQueue::main()->async([line] { handle(line); });
        // At end of input, for example when the soak process closes the pipe or dies, a quit is
        // queued, so the copy does not outlive its controller.
        Foundation::DispatchQueue::main()->async([] { handle("quit"); });
    });
    // Detached because the process only ends through _Exit in quit, never by returning from main.
    reader.detach();
    // Copy::start waits up to 60 s for this line. It is sent after sync has started and before any
    // command is read.
    reply(Json{{"ready", true}});
    // Runs the main queue until quit ends the process, so the return below is never reached.
    Foundation::RunLoop::main().run();
    return 0;
}
