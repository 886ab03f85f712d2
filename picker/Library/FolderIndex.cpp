/*
 * Keeps per-folder data about colour items: how many colours hold each order, live colours keyed
 * by case-folded text, and live colours sorted newest first, all maintained as a class observer on
 * one store's colour items. Each query first calls need, which builds only the parts it lacks by
 * visiting every colour once. After that, willChange and didChange keep the built parts current by
 * removing an object under its old values and adding it back under its new ones. reset drops
 * everything, so the next query rebuilds. newestColors can skip building by asking the store file
 * for a sorted, limited key list.
 */
#include "picker/Library/FolderIndex.h"

#include <limits>

#include "Platform/Foundation/Text.h"
#include "picker/Library/ZNLColorFolder.h"
#include "picker/Library/ZNLColorItem.h"

namespace libraryservice {

std::shared_ptr<FolderIndex> FolderIndex::of(const ZNLColorFolder& folder) {
    // Unmanaged or invalidated folders, and folders with no realm, have no index.
    if (!folder.isManaged() || folder.isInvalidated()) return nullptr;
    auto realm = folder.realm();
    if (!realm) return nullptr;
    // The observer is registered under a fixed name for the colour class, and the lambda builds
    // the index over the realm's core, held only weakly. The cast relies on whatever is registered
    // under this name being a FolderIndex.
    auto observer = realm->classObserver(ZNLColorItem::objectSchema()->className, "libraryservice.FolderIndex", [&] {
        return std::shared_ptr<ObjectStore::ClassObserver>(new FolderIndex(realm->core()));
    });
    return std::static_pointer_cast<FolderIndex>(observer);
}

std::string FolderIndex::key(std::string_view text) {
    // ASCII letters are folded in place. At the first byte of 0x80 or above, the partial copy is
    // discarded and the whole original text goes through Foundation::lowercase; "#FF00aa" stays on
    // the ASCII path and gives "#ff00aa".
    std::string out(text);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) return Foundation::lowercase(text);
        if (u >= 'A' && u <= 'Z') c = static_cast<char>(u + ('a' - 'A'));
    }
    return out;
}

void FolderIndex::apply(const ObjectStore::StoredValues& object, bool add, unsigned parts) {
    const Foundation::Value owner = object.value(ZNLColorItem::kOwner);
    if (!owner.isInt()) return;
    // operator[] creates the owner's entry on first sight, even when nothing is then recorded for
    // it.
    Folder& folder = folders_[owner.asInt()];
    // Orders are counted as a multiset, deleted colours included, because this block runs before
    // the deletion check. An order leaves the map only when its count reaches 0, so two colours at
    // order 5 need two removals.
    if (parts & kOrders) {
        const Foundation::Value order = object.value(ZNLColorItem::kOrder);
        if (order.isInt()) {
            if (add) {
                ++folder.orders[order.asInt()];
            } else if (auto it = folder.orders.find(order.asInt()); it != folder.orders.end() && --it->second == 0) {
                folder.orders.erase(it);
            }
        }
    }
    const Foundation::Value deleted = object.value(ZNLColorItem::kIsDeleted);
    // Flagged-deleted colours are kept out of dates and texts. Since removal uses the old values
    // and addition the new, flipping isDeleted moves a colour in or out.
    if (deleted.isBool() && deleted.asBool()) return;
    if (parts & kDates) {
        // A colour without a date sorts after every dated one.
        const Foundation::Value created = object.value(ZNLColorItem::kCreated);
        // -infinity, together with the Newer comparator, places undated colours after every dated
        // one; the object key breaks ties and makes each entry unique.
        const std::pair<double, std::int64_t> dated{
            created.isDate() ? created.asDate().secondsSince1970 : -std::numeric_limits<double>::infinity(),
            object.key()};
        if (add)
            folder.byDate.insert(dated);
        else
            folder.byDate.erase(dated);
    }
    if (!(parts & kTexts)) return;
    auto text = object.text(ZNLColorItem::kColor);
    if (!text) return;
    if (add) {
        // A text key maps to every live colour with that text, so texts differing only in case
        // share one set; a set left empty is erased.
        folder.live[key(*text)].insert(object.key());
    } else if (auto it = folder.live.find(key(*text)); it != folder.live.end()) {
        it->second.erase(object.key());
        if (it->second.empty()) folder.live.erase(it);
    }
}

void FolderIndex::need(unsigned parts) {
    // Only unbuilt parts are computed: need(kOrders | kTexts) with orders already built visits
    // every colour for texts alone.
    const unsigned missing = parts & ~built_;
    if (!missing) return;
    auto core = core_.lock();
    // Without the store nothing is built and built_ stays as it was, so a later call tries again.
    if (!core) return;
    ObjectStore::Realm(core).visit(ZNLColorItem::objectSchema()->className,
                                   [&](const ObjectStore::StoredValues& object) { apply(object, true, missing); });
    built_ |= missing;
}

// A negative property means the change isn't tied to one property, so it counts as mattering.
bool FolderIndex::matters(int property) {
    return property < 0 || property == ZNLColorItem::kOwner || property == ZNLColorItem::kOrder ||
           property == ZNLColorItem::kIsDeleted || property == ZNLColorItem::kColor ||
           property == ZNLColorItem::kCreated;
}

void FolderIndex::willChange(const ObjectStore::StoredValues& object, int property) {
    // Nothing is maintained before the first build, and only built parts are touched. The two
    // calls must bracket one change with the same property, removing under old values and
    // re-adding under new.
    if (built_ && matters(property)) apply(object, false, built_);
}

void FolderIndex::didChange(const ObjectStore::StoredValues& object, int property) {
    if (built_ && matters(property)) apply(object, true, built_);
}

void FolderIndex::reset() {
    folders_.clear();
    built_ = 0;
}

std::optional<std::int64_t> FolderIndex::largestOrder(const ZNLColorFolder& folder) {
    need(kOrders);
    auto it = folders_.find(ObjectStore::Realm::objectKey(folder));
    if (it == folders_.end() || it->second.orders.empty()) return std::nullopt;
    // orders is sorted ascending, so its last key is the largest.
    return it->second.orders.rbegin()->first;
}

std::shared_ptr<ZNLColorItem> FolderIndex::liveColor(const ZNLColorFolder& folder, std::string_view text) {
    need(kTexts);
    auto it = folders_.find(ObjectStore::Realm::objectKey(folder));
    if (it == folders_.end()) return nullptr;
    auto same = it->second.live.find(key(text));
    // The set's first element is the smallest object key among the matches.
    if (same == it->second.live.end() || same->second.empty()) return nullptr;
    auto core = core_.lock();
    if (!core) return nullptr;
    return std::dynamic_pointer_cast<ZNLColorItem>(
        ObjectStore::Realm(core).objectWithKey(ZNLColorItem::objectSchema()->className, *same->second.begin()));
}

std::vector<std::shared_ptr<ZNLColorItem>> FolderIndex::newestColors(const ZNLColorFolder& folder, std::size_t count) {
    std::vector<std::shared_ptr<ZNLColorItem>> out;
    auto core = core_.lock();
    if (!core) return out;
    ObjectStore::Realm realm(core);
    const std::string& className = ZNLColorItem::objectSchema()->className;
    // Until the dates are built (a pick builds the other parts anyway), the
    // file finds the newest by its index: launch reads no other colour.
    if (!(built_ & kDates)) {
        // The file query asks for the folder's non-deleted colours, sorted by created descending
        // and capped at count; when no key list comes back, the code falls through and builds the
        // dates part.
        ObjectStore::Realm::FileQuery query;
        query.className = className;
        query.equal = {{"owner", Foundation::Value(ObjectStore::Realm::objectKey(folder))},
                       {"isDeleted", Foundation::Value(false)}};
        query.sortedBy = "created";
        query.descending = true;
        query.limit = count;
        if (auto keys = realm.keysFromFile(query)) {
            // Keys whose object doesn't load as a ZNLColorItem are skipped, so fewer than count
            // colours may come back.
            for (std::int64_t key : *keys)
                if (auto item = std::dynamic_pointer_cast<ZNLColorItem>(realm.objectWithKey(className, key)))
                    out.push_back(std::move(item));
            return out;
        }
    }
    need(kDates);
    auto it = folders_.find(ObjectStore::Realm::objectKey(folder));
    if (it == folders_.end()) return out;
    // byDate is already newest first, so the walk stops once count colours are gathered; a count
    // of 0 returns an empty list.
    for (const auto& [date, key] : it->second.byDate) {
        if (out.size() == count) break;
        if (auto item = std::dynamic_pointer_cast<ZNLColorItem>(realm.objectWithKey(className, key)))
            out.push_back(std::move(item));
    }
    return out;
}

}  // namespace libraryservice
