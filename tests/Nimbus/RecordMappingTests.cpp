/*
 * Tests the mapping between store objects and cloud records in both directions. recordOf and
 * CKRecordConvertible turn a stored object into a record with fields in schema order.
 * objectFromRecord and CKRecordRecoverable rebuild objects from records, resolving owner links
 * against the realm or reporting them as UnresolvedLink, mending text that is not UTF-8, and
 * keeping defaults for fields of the wrong kind. Gadget covers integer keys, lists, a float and an
 * asset link, which the library's models lack. The fixture gives each test its own home directory,
 * a test executor and a realm opened with the library schema and migration.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>

#include "Nimbus/NimbusAsset.h"
#include "Nimbus/RecordMapping.h"
#include "Platform/Foundation/Directories.h"
#include "Platform/Foundation/Dispatch.h"
#include "picker/Library/LibraryStore.h"
#include "picker/Library/ZNLColorFolder.h"
#include "picker/Library/ZNLColorItem.h"
#include "support/InvalidUTF8.h"

using namespace Nimbus;
using CloudKit::CKAsset;
using CloudKit::CKReference;
using Foundation::Value;
using ObjectStore::Property;
using ObjectStore::PropertyType;

namespace {

// A type of our own with what the library's models lack: an integer key,
// lists, a float and an asset.
class Gadget : public ObjectStore::Object {
public:
    // The schema is built once, in a function-local static, and shared by every Gadget; "number"
    // is both an Int and the primary key, which is what the record-name tests below depend on.
    static ObjectStore::SchemaRef objectSchema() {
        static ObjectStore::SchemaRef schema = [] {
            auto s = std::make_shared<ObjectStore::ObjectSchema>();
            s->className = "Gadget";
            s->primaryKey = "number";
            s->properties = {
                Property::make("number", PropertyType::Int),          Property::make("ratio", PropertyType::Float),
                Property::makeOptional("note", PropertyType::String), Property::makeList("tags", PropertyType::String),
                Property::makeList("stamps", PropertyType::Date),     Property::makeLink("photo", "NimbusAsset"),
                Property::make("isDeleted", PropertyType::Bool)};
            return s;
        }();
        return schema;
    }
    // A standalone object built from the schema; the Binding constructor is for objects bound to a
    // store.
    Gadget() : Object(objectSchema()) {}
    explicit Gadget(ObjectStore::Binding b) : Object(std::move(b)) {}
};
// Registers Gadget as an object type, which objectFromRecord("Gadget", …) below relies on.
ObjectStore::ObjectTypeRegistration<Gadget> gadgetRegistration;

class RecordMapping : public ::testing::Test {
protected:
    // Asset files live in the home's data folder: each test has a home of its
    // own, so files another test left never show up here.
    struct OwnHome {
        // Keeps the previous value, or "" when none was set, so that the destructor can put it
        // back once the test ends.
        std::string saved = std::getenv("VEXIL_HOME") ? std::getenv("VEXIL_HOME") : "";
        OwnHome() { setenv("VEXIL_HOME", Foundation::temporaryDirectory().c_str(), 1); }
        ~OwnHome() { setenv("VEXIL_HOME", saved.c_str(), 1); }
    } home;
    // Members initialise in declaration order: home first, then the executor, then the realm.
    std::unique_ptr<Foundation::TestExecutor> exec = Foundation::TestExecutor::install();
    std::shared_ptr<ObjectStore::Realm> realm = [] {
        ObjectStore::Configuration config;
        config.path = Foundation::temporaryDirectory() + "/default.realm";
        config.schemaVersion = kLibrarySchemaVersion;
        config.migrationBlock = libraryMigration;
        // Opened with the library's schema version and migration, as the app opens its own store.
        return ObjectStore::Realm::open(config);
    }();

    std::shared_ptr<ZNLColorFolder> storedFolder(const std::string& name) {
        auto folder = std::make_shared<ZNLColorFolder>();
        folder->setFolderName(name);
        // Stored inside a write, so the folder is in the realm that owner links are resolved
        // against.
        realm->write([&] { realm->add(folder); });
        return folder;
    }
};

}  // namespace

TEST_F(RecordMapping, ColourAndFolderRecordsCarryTheirFieldsInSchemaOrder) {
    auto folder = storedFolder("Web");
    auto colour = std::make_shared<ZNLColorItem>();
    colour->setColor("#12ab34");
    colour->setColorName("Leaf");
    colour->setOrder(7);
    colour->setOwner(folder);
    realm->write([&] { realm->add(colour); });

    // record() and recordOf are both used in this test; each produces a record for the same
    // object.
    CKRecord r = CKRecordConvertible<ZNLColorItem>::record(*colour);
    EXPECT_EQ(r.recordType(), "ZNLColorItem");
    EXPECT_EQ(r.recordID(), CKRecordID(colour->id(), CKRecordZoneID("ZNLColorItemsZone")));
    EXPECT_EQ(r.allKeys(), (std::vector<std::string>{"id", "color", "selectedShade", "created", "colorName",
                                                     "isDeleted", "owner", "order"}));
    // A Boolean goes out as the integer 0.
    EXPECT_EQ(r.objectForKey("isDeleted"), Value(0));
    EXPECT_EQ(r.objectForKey("order"), Value(7));
    auto owner = CKReference::from(r.objectForKey("owner"));
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->recordID(), CKRecordID(folder->id(), CKRecordZoneID("ZNLColorFoldersZone")));
    EXPECT_EQ(owner->action(), CloudKit::CKReferenceAction::none);

    // No folder: no owner field, but the key is named so the server drops an old one.
    realm->write([&] { colour->setOwner(nullptr); });
    CKRecord loose = recordOf(*colour);
    EXPECT_FALSE(loose.fields().contains("owner"));
    EXPECT_NE(std::find(loose.changedKeys().begin(), loose.changedKeys().end(), "owner"), loose.changedKeys().end());

    CKRecord f = recordOf(*folder);
    EXPECT_EQ(f.allKeys(), (std::vector<std::string>{"id", "folderName", "formatId", "isDefault", "folderId", "order",
                                                     "isDeleted"}));  // no colour yet, no items, no objects
    EXPECT_EQ(CKRecordConvertible<ZNLColorFolder>::zoneID(), CKRecordZoneID("ZNLColorFoldersZone"));
}

TEST_F(RecordMapping, ReadingBackResolvesOwnersOrReportsThemMissing) {
    auto folder = storedFolder("Web");
    auto colour = std::make_shared<ZNLColorItem>();
    colour->setColor("#12ab34");
    colour->setOwner(folder);
    CKRecord r = recordOf(*colour);

    std::vector<UnresolvedLink> unresolved;
    // Links that could not be resolved are appended to unresolved.
    auto back = CKRecordRecoverable<ZNLColorItem>::objectFromRecord(r, realm, &unresolved);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id(), colour->id());
    EXPECT_EQ(back->color(), "#12ab34");
    EXPECT_EQ(back->created(), colour->created());
    ASSERT_TRUE(back->owner());
    EXPECT_EQ(back->owner()->id(), folder->id());
    EXPECT_TRUE(unresolved.empty());

    // The folder has not arrived: no owner, and the wait is reported.
    CKRecord early = r;
    early.setObject("owner", CKReference::make(CKRecordID("F-LATER", CKRecordZoneID("ZNLColorFoldersZone"))));
    // unresolved is reused; it is still empty from the first read, so a size of 1 counts only this
    // record.
    auto orphan = CKRecordRecoverable<ZNLColorItem>::objectFromRecord(early, realm, &unresolved);
    EXPECT_FALSE(orphan->owner());
    ASSERT_EQ(unresolved.size(), 1u);
    EXPECT_EQ(unresolved[0].property, "owner");
    EXPECT_EQ(unresolved[0].targetClass, "ZNLColorFolder");
    EXPECT_EQ(unresolved[0].targetKey, Value("F-LATER"));
}

// Names that are not valid UTF-8 (an older version stored them) are mended
// as they are read for sending and as they arrive; the key is never touched.
TEST_F(RecordMapping, TextThatIsNotUTF8IsMendedBothWays) {
    for (const auto& form : testsupport::invalidUTF8Forms()) {
        SCOPED_TRACE(form.what);
        auto colour = std::make_shared<ZNLColorItem>();
        // setValue stores the bytes unmended, as the older version did.
        colour->setValue("colorName", Value(form.bytes));  // as stored without mending
        CKRecord sent = recordOf(*colour);
        EXPECT_EQ(sent.objectForKey("colorName"), Value(form.mended));
        // Only the text is mended; the record name stays the id as it is.
        EXPECT_EQ(sent.recordID().recordName, colour->id());

        // A folder record built by hand, so the invalid bytes arrive exactly as given.
        CKRecord arriving("ZNLColorFolder", CKRecordID("F", CKRecordZoneID("ZNLColorFoldersZone")));
        arriving.setObject("id", "F");
        arriving.setObject("folderName", form.bytes);
        auto folder = CKRecordRecoverable<ZNLColorFolder>::objectFromRecord(arriving, realm);
        ASSERT_TRUE(folder);
        EXPECT_EQ(folder->folderName(), form.mended);
    }
    auto plain = std::make_shared<ZNLColorItem>();
    // The length is given explicitly, so the embedded NUL is kept: "nul \0 tab \t" is 11 bytes
    // counted up to the tab.
    const std::string controls("nul \0 tab \t", 11);
    plain->setValue("colorName", Value(controls));
    EXPECT_EQ(recordOf(*plain).objectForKey("colorName"), Value(controls));  // valid text as it is
}

TEST_F(RecordMapping, WrongKindsAndMissingFieldsKeepDefaults) {
    // Every field below has the wrong kind, and there is no "id" field at all.
    CKRecord r("ZNLColorItem", CKRecordID("REC", CKRecordZoneID("ZNLColorItemsZone")));
    r.setObject("order", "three");
    r.setObject("isDeleted", 2);  // not a Boolean
    r.setObject("color", 5);
    auto item = CKRecordRecoverable<ZNLColorItem>::objectFromRecord(r, realm);
    EXPECT_EQ(item->order(), 0);
    EXPECT_FALSE(item->isDeleted());
    // A number in "color" is ignored, and the model default "#ffffff" remains.
    EXPECT_EQ(item->color(), "#ffffff");
    EXPECT_NE(item->id(), "REC");  // no "id" field: a fresh id, not the record name
    // 36 characters is the length of a fresh id, not of "REC".
    EXPECT_EQ(item->id().size(), 36u);

    CKRecord f("ZNLColorFolder", CKRecordID("F", CKRecordZoneID("ZNLColorFoldersZone")));
    f.setObject("order", "first");
    f.setObject("color", 3);
    f.setObject("isDefault", 1);
    auto folder = CKRecordRecoverable<ZNLColorFolder>::objectFromRecord(f, realm);
    // A folder's order defaults to 1, not 0 as an item's does.
    EXPECT_EQ(folder->order(), 1);
    EXPECT_FALSE(folder->color());  // optional: none
    EXPECT_TRUE(folder->isDefault());
    EXPECT_EQ(folder->items().count(), 0u);
}

TEST_F(RecordMapping, IntegerKeysListsAndAssets) {
    auto gadget = std::make_shared<Gadget>();
    gadget->setValue("number", 42);
    gadget->setValue("ratio", 0.5);
    gadget->setValue("stamps", Foundation::Array{Value(Foundation::Date{1.0})});
    // The asset is keyed by object "42" and name "photo", which become the file name 42_photo.
    gadget->setValue("photo", Value(NimbusAsset::create("42", "photo", Foundation::Data{7, 8, 9})));
    CKRecord r = recordOf(*gadget);
    EXPECT_EQ(r.recordID().recordName, "42");
    EXPECT_FALSE(r.fields().contains("tags"));  // an empty list writes no field
    EXPECT_TRUE(r.fields().contains("stamps"));
    auto asset = CKAsset::from(r.objectForKey("photo"));
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->fileURL(), NimbusAsset::assetDirectory() + "/42_photo");

    // tags is set straight on the record to see how a list is read back.
    r.setObject("tags", Foundation::Array{Value("a")});
    auto back = objectFromRecord("Gadget", r, realm);
    EXPECT_EQ(back->value("number"), Value(42));
    EXPECT_EQ(back->value("ratio"), Value(0.5));
    EXPECT_EQ(back->value("tags"), Value(Foundation::Array{Value("a")}));
    EXPECT_EQ(back->value("stamps"), Value(Foundation::Array{}));  // lists of dates are not read back
    auto photo = std::dynamic_pointer_cast<NimbusAsset>(back->linkedObject("photo"));
    ASSERT_TRUE(photo);
    EXPECT_EQ(photo->readData(), (Foundation::Data{7, 8, 9}));

    // A single element of the wrong kind empties the whole list; no partial list is kept.
    r.setObject("tags", Foundation::Array{Value("a"), Value(3)});  // one element of the wrong kind
    EXPECT_EQ(objectFromRecord("Gadget", r, realm)->value("tags"), Value(Foundation::Array{}));

    // Record names resolve by the key type of the class they name.
    CKRecordID name42("42", CKRecordZoneID("GadgetsZone"));
    // The same name "42" becomes an integer for Gadget and stays a string for a colour, whose key
    // is text.
    EXPECT_EQ(primaryKeyFromRecordName(name42, *Gadget::objectSchema()), Value(42));
    EXPECT_EQ(primaryKeyFromRecordName(name42, *ZNLColorItem::objectSchema()), Value("42"));
    // Trailing characters, a value too large for an integer, and a class with no primary key all
    // give no key.
    EXPECT_FALSE(primaryKeyFromRecordName(CKRecordID("4x", {}), *Gadget::objectSchema()));
    EXPECT_FALSE(primaryKeyFromRecordName(CKRecordID("99999999999999999999", {}), *Gadget::objectSchema()));
    EXPECT_FALSE(primaryKeyFromRecordName(CKRecordID("x", {}), *NimbusAsset::objectSchema()));  // no key
}

TEST_F(RecordMapping, AssetFilesOfAnObjectAreRemovedBySubstring) {
    NimbusAsset::create("A1", "photo", Foundation::Data{1});
    // "XA1" contains "A1", so its file goes too when the files of A1 are deleted.
    NimbusAsset::create("XA1", "other", Foundation::Data{2});
    NimbusAsset::create("B2", "photo", Foundation::Data{3}, /*overwrite*/ false);
    // With overwrite off, an existing file keeps its first data, {3}, and the new data is ignored.
    auto kept = NimbusAsset::create("B2", "photo", Foundation::Data{4}, /*overwrite*/ false);
    EXPECT_EQ(kept->readData(), (Foundation::Data{3}));
    NimbusAsset::deleteFilesOfObject("A1");
    auto names = NimbusAsset::assetFileNames();
    EXPECT_EQ(names, (std::vector<std::string>{"B2_photo"}));
    // A source file that does not exist yields no asset.
    EXPECT_FALSE(NimbusAsset::createFromFile("C3", "photo", "/no/such/file"));
}
