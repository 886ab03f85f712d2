#pragma once
// Internal: the changes a commit makes, and the notifiers of result sets.
// Not for use outside Platform/ObjectStore; included through detail/Core.h.

#include <unordered_set>

#include "Platform/ObjectStore/detail/Query.h"

namespace ObjectStore::detail {

class RealmCore;

// The rows one commit (or one reload) added, removed and changed in a class.
struct ClassChanges {
    std::vector<std::int64_t> inserted, removed, modified;
};
struct ChangeSet {
    std::unordered_map<std::string, ClassChanges> classes;
    // Rows were read again from the file: what changed is not known row by row.
    bool reloaded = false;
};

// The classes whose rows a result set reads (its own, those its filters and
// sort reach through links, a linking-objects target's).
std::vector<std::string> classesRead(const Query& query);

struct Notifier {
    std::shared_ptr<AnyResults> results;
    std::function<void(const AnyCollectionChange&)> block;
    std::shared_ptr<Foundation::DispatchQueue> queue;
    bool initialDelivered = false;
    bool dirty = false;
    bool dead = false;
    bool delivering = false;
    std::vector<std::int64_t> baseline;         // keys as last delivered
    std::unordered_set<std::int64_t> modified;  // keys changed since
    std::vector<std::string> reads;             // classes whose changes can change the result
    // Every object of a class, unsorted: the result is the keys in ascending
    // order, so a change follows from the rows added and removed, without
    // reading the whole result again. Since the baseline, `inserted` were
    // added and `removed` (all in the baseline) went; `rebuild` when that is
    // not known row by row.
    bool wholeClass = false;
    bool rebuild = false;
    std::unordered_set<std::int64_t> inserted, removed;
    // A whole class whose keys were not read yet when it was delivered: the
    // baseline is read at the first change (the keys then, less `inserted`,
    // with `removed`), so a launch that observes the class reads no key.
    bool baselineDeferred = false;

    std::vector<std::int64_t> currentKeys() const;
    // Reads a deferred baseline (before a reload changes the keys).
    void settleBaseline();
    void deliverInitial();
    // Delivers the change since the baseline, when there is one.
    void deliverUpdate();
    void deliverError(const Foundation::Error& error);
    // Takes in a commit's changes: reported at the next delivery, or (for a
    // commit that skips this observer) made part of the baseline unreported.
    // True when a delivery is due.
    bool record(const ChangeSet& changes, bool skipped);
    // A skipping commit while earlier changes wait for delivery (the
    // observer's queue has not run, it is inside its own callback, or a
    // reload came at the write's start): those must still reach it.
    bool recordSkippedWhilePending(const ClassChanges* own, bool reloaded);
    // The change since the baseline; the baseline then becomes the current keys.
    void takeChange(AnyCollectionChange& change);
};

}  // namespace ObjectStore::detail
