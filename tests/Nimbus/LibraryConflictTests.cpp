// Two devices through the cloud: a later add or pick on one device is never
// swallowed by an earlier deletion on the other.

#include <gtest/gtest.h>

#include "Nimbus/SyncFixture.h"
#include "Platform/AppKit/NSColor.h"
#include "picker/Colors/NSColorAdditions.h"
#include "picker/Library/ZNLColorsLibrary.h"

using namespace synctest;

namespace {

// Fixture helpers over the two devices: cutting one off and bringing it back, finding the live
// History folder, naming where a colour lives, and asking the cloud whether it still holds a
// colour record.
class LibraryConflicts : public TwoDevices {
protected:
    // Cuts the device off on both ends at once: its own deaf flag and the server's offline list
    // for its name.
    void goOffline(Device& d) {
        *d.deaf = true;
        server->setOffline(d.name, true);
    }
    void goOnline(Device& d) {
        // Undone in the reverse order, then settled, so whatever the device queued while cut off
        // has gone through before the test reads anything.
        server->setOffline(d.name, false);
        *d.deaf = false;
        settle();
    }

    static std::shared_ptr<ZNLColorFolder> history(Device& d) {
        // Goes by name rather than id, so a History made again under a new id is still found;
        // nullptr when no live folder has that name.
        for (const auto& f : d.realm->objects<ZNLColorFolder>().filter("isDeleted == false").objects())
            if (f->folderName() == "History") return f;
        return nullptr;
    }

    // The live colour of that text and the name of its live folder ("" for none).
    static std::string homeOf(Device& d, const std::string& hex) {
        // Only the first live item with that exact colour text counts, so tests keep their hex
        // values distinct.
        for (const auto& i : d.realm->objects<ZNLColorItem>().filter("isDeleted == false").objects()) {
            if (i->color() != hex) continue;
            auto owner = i->owner();
            // An owner that is missing or marked deleted both read as "<no live folder>".
            return owner && !owner->isDeleted() ? owner->folderName() : "<no live folder>";
        }
        return "<no colour>";
    }

    static bool cloudHolds(CloudServer& server, const std::string& recordName) {
        // A record counts as held unless its isDeleted field equals the integer 1, so a record
        // without that field counts as held.
        for (const auto& r : server.records("user", "ZNLColorItemsZone"))
            if (r.recordID().recordName == recordName && r.objectForKey("isDeleted") != Value(std::int64_t{1}))
                return true;
        return false;
    }
};

TEST_F(LibraryConflicts, AColourSavedIntoAFolderDeletedElsewhereGoesToHistoryOnBothDevices) {
    // History is made by hand under the fixed id, so both devices agree on where a stranded colour
    // lands.
    auto historyA = std::make_shared<ZNLColorFolder>();
    historyA->setId(kHistoryFolderID);
    historyA->setFolderName("History");
    a.write([&](ObjectStore::Realm& r) { r.add(historyA); });
    auto brand = a.addFolder("Brand");
    auto old = a.addColour("#111111", brand);
    launchBoth();
    settle();
    ASSERT_EQ(homeOf(b, "#111111"), "Brand");

    // B is cut off before the deletion, so it still sees Brand as live and saves a colour into it.
    goOffline(b);
    a.write([&](ObjectStore::Realm&) { markDeleted(*a.folder(brand->id())); });
    settle();
    EXPECT_EQ(homeOf(a, "#111111"), "<no colour>");  // deleted with its folder
    EXPECT_FALSE(cloudHolds(*server, old->id()));
    // On B, Brand is still live here, because B heard nothing of A's deletion.
    b.addColour("#222222", b.folder(brand->id()));
    goOnline(b);
    settle();

    for (Device* d : {&a, &b}) {
        SCOPED_TRACE(d->name);
        EXPECT_EQ(homeOf(*d, "#222222"), "History");
        EXPECT_EQ(homeOf(*d, "#111111"), "<no colour>");  // A's deletion holds
        // Brand must be either gone or marked deleted on each device.
        EXPECT_FALSE(d->folder(brand->id()) && !d->folder(brand->id())->isDeleted());
    }
    EXPECT_FALSE(cloudHolds(*server, old->id()));

    // After a relaunch too.
    a.quit();
    b.quit();
    exec->drain();
    launchBoth();
    settle();
    EXPECT_EQ(homeOf(a, "#222222"), "History");
    EXPECT_EQ(homeOf(b, "#222222"), "History");
}

// B picks with the library's own code, on its own store.
void useAsDefaultStore(Device& d) {
    // Points the library's static calls, such as addToHistory, at this device's store; the setting
    // stays until it is reset with {}.
    ObjectStore::Configuration config = d.realm->configuration();
    ObjectStore::Configuration::setDefaultConfiguration(config);
}

TEST_F(LibraryConflicts, AColourPickedAgainAfterHistoryWasClearedElsewhereIsInHistoryAgain) {
    launchBoth();
    useAsDefaultStore(a);
    ZNLColorsLibrary::addToHistory(AppKit::NSColor::colorWithRed(1, 0, 0, 1));
    ZNLColorsLibrary::addToHistory(AppKit::NSColor::colorWithRed(0, 1, 0, 1));
    settle();
    // Colours saved through addToHistory carry alpha in their text, hence eight hex digits.
    ASSERT_EQ(homeOf(b, "#ff0000ff"), "History");

    goOffline(b);
    // A clears History.
    a.write([&](ObjectStore::Realm& r) {
        // Clearing History here means marking every live colour on A deleted.
        for (const auto& i : r.objects<ZNLColorItem>().filter("isDeleted == false").objects()) markDeleted(*i);
    });
    settle();
    useAsDefaultStore(b);
    // Offline, B still has red live in History, so this pick lands on a colour A has deleted.
    ZNLColorsLibrary::addToHistory(AppKit::NSColor::colorWithRed(1, 0, 0, 1));  // still in B's History
    EXPECT_EQ(homeOf(b, "#ff0000ff"), "History");
    goOnline(b);
    settle();

    for (Device* d : {&a, &b}) {
        SCOPED_TRACE(d->name);
        EXPECT_EQ(homeOf(*d, "#ff0000ff"), "History");
        EXPECT_EQ(homeOf(*d, "#00ff00ff"), "<no colour>");  // cleared, not picked again
        // Only the picked-again red survives; green stays cleared.
        EXPECT_EQ(d->realm->objects<ZNLColorItem>().filter("isDeleted == false").count(), 1u);
    }
    // Reset so later tests do not write into this test's store.
    ObjectStore::Configuration::setDefaultConfiguration({});
}

// History's "Delete", then picks, online and offline: the picks are in a live
// History on both devices, also after a relaunch.
TEST_F(LibraryConflicts, PicksAfterHistoryWasDeletedAreShownAndSyncedOnBothDevices) {
    // The same steps run twice, once online and once offline; each pass launches both devices and
    // ends with both quit.
    for (const bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline" : "online");
        launchBoth();
        useAsDefaultStore(a);
        ZNLColorsLibrary::addToHistory(AppKit::NSColor::colorWithRed(0, 0, 1, 1));
        settle();
        ASSERT_TRUE(history(b));
        if (offline) goOffline(a);
        // This deletes the History folder itself, not only its colours.
        a.write([&](ObjectStore::Realm&) { markDeleted(*history(a)); });
        // Each pass uses its own colours, so homeOf, which takes the first live match, cannot pick
        // up one left by the other pass.
        const std::string first = offline ? "#112233ff" : "#445566ff", second = offline ? "#778899ff" : "#aabbccff";
        for (const auto& hex : {first, second}) ZNLColorsLibrary::addToHistory(colorWithHex(hex));
        if (offline) goOnline(a);
        settle();
        for (Device* d : {&a, &b}) {
            SCOPED_TRACE(d->name);
            EXPECT_EQ(homeOf(*d, first), "History");
            EXPECT_EQ(homeOf(*d, second), "History");
        }
        // Quitting and draining the executor leaves no queued work behind for the relaunch that
        // follows.
        a.quit();
        b.quit();
        exec->drain();
        launchBoth();
        settle();
        EXPECT_EQ(homeOf(a, second), "History");
        EXPECT_EQ(homeOf(b, second), "History");
        a.quit();
        b.quit();
        exec->drain();
    }
    ObjectStore::Configuration::setDefaultConfiguration({});
}

}  // namespace
