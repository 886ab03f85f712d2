#pragma once
// Per folder, what adding a colour needs to know: the largest order of its
// colours (flagged ones counted) and its live colours by text, letter case
// aside. The store keeps it up to date as colours change, so a pick or a
// bulk add costs the same in any folder; each part is built from the colours
// on first use and again after the store says anything may have changed.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Platform/ObjectStore/Realm.h"

class ZNLColorFolder;
class ZNLColorItem;

namespace libraryservice {

class FolderIndex : public ObjectStore::ClassObserver {
public:
    // The index of the folder's store instance (nullptr for an unmanaged folder).
    static std::shared_ptr<FolderIndex> of(const ZNLColorFolder& folder);

    // The largest order among the folder's colours; nothing for an empty folder.
    std::optional<std::int64_t> largestOrder(const ZNLColorFolder& folder);
    // The folder's first live colour (in store order) whose text equals `text`
    // letter case aside; nullptr when there is none.
    std::shared_ptr<ZNLColorItem> liveColor(const ZNLColorFolder& folder, std::string_view text);

    // The folder's newest live colours (by `created`, newest first; ties in
    // store order, a colour without a date last), at most `count`: what the
    // folder's live colours sorted by `created` descending start with,
    // without reading the others.
    std::vector<std::shared_ptr<ZNLColorItem>> newestColors(const ZNLColorFolder& folder, std::size_t count);

    // The text under which colours are compared: Unicode lowering (ASCII
    // folded directly).
    static std::string key(std::string_view text);

    void willChange(const ObjectStore::StoredValues& object, int property) override;
    void didChange(const ObjectStore::StoredValues& object, int property) override;
    void reset() override;

private:
    explicit FolderIndex(std::weak_ptr<ObjectStore::detail::RealmCore> core) : core_(std::move(core)) {}
    struct Folder {
        std::map<std::int64_t, std::size_t> orders;                    // order -> colours with it
        std::unordered_map<std::string, std::set<std::int64_t>> live;  // text key -> object keys
        // Live colours by date, newest first, then by object key.
        struct Newer {
            bool operator()(const std::pair<double, std::int64_t>& a, const std::pair<double, std::int64_t>& b) const {
                return a.first != b.first ? a.first > b.first : a.second < b.second;
            }
        };
        std::set<std::pair<double, std::int64_t>, Newer> byDate;
    };
    // Each part is built from every colour on its first use, then kept up
    // to date (launch builds none: the file finds the newest colours).
    enum Part : unsigned { kOrders = 1, kTexts = 2, kDates = 4 };
    void need(unsigned parts);
    void apply(const ObjectStore::StoredValues& object, bool add, unsigned parts);
    // The change can move the colour in the index.
    static bool matters(int property);

    std::weak_ptr<ObjectStore::detail::RealmCore> core_;
    std::unordered_map<std::int64_t, Folder> folders_;  // by the folder's object key
    unsigned built_ = 0;                                // the parts built
};

}  // namespace libraryservice
