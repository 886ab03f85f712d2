/*
 * Defines the stored shape of colours and folders, and the folder work done on them. A colour
 * points to its folder through `owner`, and a folder reaches its colours back through the linking
 * property `objects`, which includes flagged ones. Folder numbers are worked out from all stored
 * folders. `moveItems` rewrites colour orders inside one write transaction. `colorList` turns a
 * folder's live colours into a colour list whose names are all distinct, and `writeColorList`
 * saves it.
 */
#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Text.h"
#include "Platform/ObjectStore/Realm.h"
#include "picker/Colors/CNColorNames.h"
#include "picker/Colors/NSColorAdditions.h"
#include "picker/Library/ZNLColorFolder.h"
#include "picker/Library/ZNLErrorHandler.h"

using Property = ObjectStore::Property;
using ObjectStore::PropertyType;

namespace {
// Namespace-scope objects are constructed during static initialization, before `main` runs.
ObjectStore::ObjectTypeRegistration<ZNLColorItem> itemRegistration;
ObjectStore::ObjectTypeRegistration<ZNLColorFolder> folderRegistration;
}  // namespace

// --- ZNLColorItem -------------------------------------------------------------------

ObjectStore::SchemaRef ZNLColorItem::objectSchema() {
    // Built once on first call; C++ makes this static's initialization thread-safe, and every
    // instance shares the result.
    static ObjectStore::SchemaRef schema = [] {
        auto s = std::make_shared<ObjectStore::ObjectSchema>();
        s->className = "ZNLColorItem";
        s->primaryKey = "id";
        s->properties = {Property::make("id", PropertyType::String),
                         Property::make("color", PropertyType::String, "#ffffff"),
                         Property::make("selectedShade", PropertyType::String, "#ffffff"),
                         Property::make("created", PropertyType::Date),
                         Property::make("colorName", PropertyType::String),
                         Property::make("isDeleted", PropertyType::Bool),
                         Property::makeLink("owner", "ZNLColorFolder"),
                         Property::make("order", PropertyType::Int)};
        return s;
    }();
    return schema;
}

// Each new colour gets a fresh UUID as its primary key and the current time as its creation date.
ZNLColorItem::ZNLColorItem() : Object(objectSchema()) {
    set(kId, Foundation::makeUUIDString());
    set(kCreated, Foundation::Date{Foundation::clock().now()});
}

std::shared_ptr<ZNLColorFolder> ZNLColorItem::owner() const {
    // Null when the link is empty or its target is not a ZNLColorFolder.
    return std::dynamic_pointer_cast<ZNLColorFolder>(getLink(kOwner));
}

void ZNLColorItem::setOwner(const std::shared_ptr<ZNLColorFolder>& folder) { setLink(kOwner, folder); }

std::string ZNLColorItem::displayName() const {
    // A stored name wins. Otherwise the name comes from the shared colour names; text that is not
    // valid hex, or a colour with no name, gives an empty string.
    std::string name = colorName();
    if (!name.empty()) return name;
    auto color = colorWithHex(this->color());
    return color ? sharedColorNames().nameForColor(*color).value_or("") : std::string();
}

// --- ZNLColorFolder -------------------------------------------------------------------

ObjectStore::SchemaRef ZNLColorFolder::objectSchema() {
    static ObjectStore::SchemaRef schema = [] {
        auto s = std::make_shared<ObjectStore::ObjectSchema>();
        s->className = "ZNLColorFolder";
        s->primaryKey = "id";
        s->properties = {Property::make("id", PropertyType::String),
                         Property::make("folderName", PropertyType::String),
                         Property::make("formatId", PropertyType::Int, std::int64_t{1}),
                         Property::make("isDefault", PropertyType::Bool),
                         Property::make("folderId", PropertyType::Int),
                         Property::makeOptional("color", PropertyType::String),
                         Property::make("order", PropertyType::Int, std::int64_t{1}),
                         Property::make("isDeleted", PropertyType::Bool),
                         Property::makeList("items", PropertyType::Object, "ZNLColorItem"),
                         Property::makeLinkingObjects("objects", "ZNLColorItem", "owner")};
        return s;
    }();
    return schema;
}

// Only the UUID key is set here; the folder number is left to the caller, such as through
// `nextFolderId`.
ZNLColorFolder::ZNLColorFolder() : Object(objectSchema()) { set(kId, Foundation::makeUUIDString()); }

ObjectStore::Results<ZNLColorItem> ZNLColorFolder::objects() const {
    return ObjectStore::Results<ZNLColorItem>(getLinkingObjects(kObjects));
}

// Opens the default store itself; when that fails, the alert is shown and no number is returned.
std::optional<std::int64_t> ZNLColorFolder::nextFolderId() {
    std::shared_ptr<ObjectStore::Realm> realm;
    try {
        realm = ObjectStore::Realm::open();
    } catch (const ObjectStore::RealmError& e) {
        ZNLErrorHandler::shared().handle(e.error());
        return std::nullopt;
    }
    return nextFolderId(*realm);
}

// Takes the last stored folder's number plus one, unless that number is in use. Stored numbers 1,
// 2, 5, 3 give 4. Stored numbers 1, 4, 3 give 5, because 4 is taken and 4 is the largest. No
// folders gives 1.
std::optional<std::int64_t> ZNLColorFolder::nextFolderId(const ObjectStore::Realm& realm) {
    auto folders = realm.objects<ZNLColorFolder>().objects();
    if (folders.empty()) return 1;
    std::int64_t last = folders.back()->folderId();
    std::int64_t largest = last;
    bool taken = false;
    for (auto& f : folders) {
        largest = std::max(largest, f->folderId());
        // The `last` limit check keeps `last + 1` from overflowing.
        if (last != std::numeric_limits<std::int64_t>::max() && f->folderId() == last + 1) taken = true;
    }
    // Last plus one keeps numbers growing as folders are added; a number
    // already taken (folders stored out of order) would make two folders
    // answer to it, so then the number after the largest is used.
    std::int64_t base = taken ? largest : last;
    // No number is returned when the next one would exceed the int64 range.
    if (base == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    return base + 1;
}

// The write starts before the colours are read, so reading and rewriting the orders happen in one
// transaction. Failures here return false without an alert.
bool ZNLColorFolder::moveItems(std::int64_t source, std::int64_t destination) {
    std::shared_ptr<ObjectStore::Realm> realm;
    try {
        realm = ObjectStore::Realm::open();
        realm->beginWrite();
    } catch (const ObjectStore::RealmError&) {
        return false;
    }
    // `source` and `destination` are positions in this list of live colours sorted by order, not
    // order values.
    auto sorted = objects().filter("isDeleted == false").sorted("order").objects();
    auto count = static_cast<std::int64_t>(sorted.size());
    if (source < 0 || source >= count || destination < 0 || destination >= count) {
        realm->cancelWrite();
        return false;
    }
    std::vector<std::int64_t> before;
    for (auto& item : sorted) before.push_back(item->order());
    std::vector<std::int64_t> after = before;
    // The existing order values are shuffled among the colours rather than renumbered.
    std::int64_t moved = after[static_cast<std::size_t>(source)];
    after.erase(after.begin() + source);
    after.insert(after.begin() + destination, moved);
    // Maps each colour's current order to the value at its new position. With orders [1, 2, 5] and
    // a move from 0 to 2, `after` is [2, 5, 1], so 2→1, 5→2 and 1→5, and the moved colour ends
    // last.
    std::map<std::int64_t, std::int64_t> mapping;
    for (std::size_t i = 0; i < after.size(); ++i) mapping[after[i]] = before[i];
    try {
        for (auto& item : sorted)
            if (auto it = mapping.find(item->order()); it != mapping.end()) item->setOrder(it->second);
        realm->commitWrite({});
    } catch (const ObjectStore::RealmError&) {
        if (realm->isInWriteTransaction()) realm->cancelWrite();
        return false;
    }
    return true;
}

std::shared_ptr<AppKit::NSColorList> ZNLColorFolder::colorList() const {
    struct Entry {
        AppKit::NSColorRef color;
        std::string name;
    };
    std::vector<Entry> entries;
    std::set<std::string> names;
    // Collects every live colour's base name before naming starts, so a numbered name can avoid
    // one that another colour in the folder uses itself.
    for (auto& item : objects().filter("isDeleted == false").objects()) {
        auto color = colorWithHex(item->color());
        std::string name = item->colorName();
        if (name.empty()) name = sharedColorNames().nameForColor(*color).value_or("");
        names.insert(name);
        entries.push_back({color, std::move(name)});
    }
    // A list holds one colour per name: a repeated name becomes "<name> 2",
    // "<name> 3", ... (skipping names the folder uses itself), so no colour
    // of the folder is lost in the file.
    auto list = std::make_shared<AppKit::NSColorList>();
    std::set<std::string> used;
    for (auto& entry : entries) {
        std::string key = entry.name;
        // A colour's own name is always allowed. Names Red, Red, Red 2 become Red, Red 3 and Red
        // 2: for the second Red, the name Red 2 belongs to another colour.
        for (long n = 2; used.count(key) || (key != entry.name && names.count(key)); ++n)
            key = entry.name + " " + std::to_string(n);
        used.insert(key);
        list->setColor(entry.color, key);
    }
    return list;
}

std::optional<Foundation::Error> ZNLColorFolder::writeColorList(const std::string& path) const {
    Foundation::Error error;
    // `writeToFile` fills `error` when it fails; on success no error is returned.
    if (colorList()->writeToFile(path, &error)) return std::nullopt;
    return error;
}
