// Names that are not valid UTF-8 (written through an older version's rename)
// never stop sync, at the push or at the next launch: they go up mended, and
// a record the wire cannot write at all is refused alone, kept here, while
// the rest of the push goes.

#include <gtest/gtest.h>

#include "Nimbus/SyncFixture.h"
#include "picker/Library/ZNLColorsLibrary.h"
#include "support/InvalidUTF8.h"

using namespace synctest;

namespace {

class InvalidTextSync : public TwoDevices {
protected:
    // As the older version stored a name: no mending on the way in.
    template <class T>
    void storeRaw(Device& d, const std::shared_ptr<T>& object, const char* property, const std::string& text) {
        d.write([&](ObjectStore::Realm&) { object->setValue(property, Value(text)); });
    }

    static bool nothingPending(Device& d) {
        return d.folders->pendingChanges().empty() && d.items->pendingChanges().empty();
    }
};

TEST_F(InvalidTextSync, OldNamesThatAreNotUTF8GoUpMendedWithTheRestOfThePush) {
    const auto& forms = testsupport::invalidUTF8Forms();
    std::vector<std::pair<std::shared_ptr<ZNLColorFolder>, std::shared_ptr<ZNLColorItem>>> bad;
    for (const auto& form : forms) {
        auto folder = a.addFolder("");
        auto colour = a.addColour("#101010", folder);
        storeRaw(a, folder, "folderName", form.bytes);
        storeRaw(a, colour, "colorName", form.bytes);
        bad.emplace_back(folder, colour);
    }
    // What already synced fine keeps doing so, byte for byte.
    const std::string controls("tab\there nul \0 bell \x07", 21);
    const std::string longName(10000, 'n');
    auto plain = a.addFolder(controls);
    auto long_ = a.addFolder(longName);
    auto good = a.addColour("#222222", plain);
    launchBoth();
    settle();

    for (std::size_t i = 0; i < forms.size(); ++i) {
        SCOPED_TRACE(forms[i].what);
        auto folder = b.folder(bad[i].first->id());
        auto colour = b.colour(bad[i].second->id());
        ASSERT_TRUE(folder && colour);
        EXPECT_EQ(folder->folderName(), forms[i].mended);
        EXPECT_EQ(colour->colorName(), forms[i].mended);
        EXPECT_EQ(colour->color(), "#101010");
        EXPECT_EQ(a.colour(bad[i].second->id())->color(), "#101010");  // nothing lost here either
    }
    ASSERT_TRUE(b.colour(good->id()));
    EXPECT_EQ(b.folder(plain->id())->folderName(), controls);
    EXPECT_EQ(b.folder(long_->id())->folderName(), longName);
    EXPECT_EQ(b.colourCount(), a.colourCount());
    EXPECT_TRUE(nothingPending(a));  // the mended names are what the server acknowledged

    // The next launch reads the same names again: nothing to send, no crash.
    const std::size_t pushes = a.requests("modifyRecords");
    a.quit();
    exec->drain();
    a.launch();
    settle();
    EXPECT_EQ(a.requests("modifyRecords"), pushes);
    EXPECT_EQ(a.colourCount(), forms.size() + 1);

    // A rename after all goes as it is.
    a.write([&](ObjectStore::Realm&) { a.folder(bad[0].first->id())->setFolderName("Renamed"); });
    settle();
    EXPECT_EQ(b.folder(bad[0].first->id())->folderName(), "Renamed");
}

TEST_F(InvalidTextSync, ARecordTheWireCannotWriteIsRefusedAloneAndKeptHere) {
    // A record name (the colour's key) cannot be mended without making it
    // another colour: the wire refuses it.
    auto folder = a.addFolder("Brand");
    auto stuck = std::make_shared<ZNLColorItem>();
    stuck->setId("colour \xff key");
    stuck->setColor("#333333");
    stuck->setOwner(folder);
    a.write([&](ObjectStore::Realm& r) { r.add(stuck); });
    auto before = a.addColour("#444444", folder);
    launchBoth();
    settle();

    EXPECT_TRUE(b.colour(before->id()));
    EXPECT_TRUE(b.folder(folder->id()));
    EXPECT_FALSE(b.colour("colour \xff key"));
    ASSERT_TRUE(a.colour("colour \xff key"));  // kept, still to be sent
    auto pending = a.items->pendingChanges();
    ASSERT_EQ(pending.recordsToSave.size(), 1u);
    EXPECT_EQ(pending.recordsToSave[0].recordID().recordName, "colour \xff key");

    // No retries that cannot succeed: minutes pass without another request.
    const std::size_t pushes = a.requests("modifyRecords");
    for (int i = 0; i < 10; ++i) exec->advance(SyncEngine::kBackstopFetchInterval);
    exec->drain();
    EXPECT_EQ(a.requests("modifyRecords"), pushes);

    // Later changes still go, beside it.
    auto after = a.addColour("#555555", folder);
    settle();
    EXPECT_TRUE(b.colour(after->id()));
    EXPECT_TRUE(a.colour("colour \xff key"));
}

}  // namespace
