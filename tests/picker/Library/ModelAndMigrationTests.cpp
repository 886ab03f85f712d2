/*
 * Tests the model's defaults and display name, the library's configuration, and the migration of
 * older store forms to schema version 15. Each migration fixture is written by opening the file
 * with an explicit older schema and version. The test then reopens it with the default
 * configuration, which runs the migration block. The later tests cover repairItemOwners, which
 * sets each colour's owner from the folders' items lists. When a colour is in two lists, the later
 * folder wins. The repair shows one alert per failed commit and rescans only the lists of folders
 * whose rows have changed.
 */
#include <gmock/gmock.h>
#include <sqlite3.h>

#include <set>

#include "LibraryTestSupport.h"
#include "Platform/Foundation/Text.h"

namespace librarytest {
namespace {

using namespace ObjectStore;
using Foundation::Value;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Ids are 36-character UUID strings and are fresh for each object; "created" comes from the test
// executor's clock, so it equals now() exactly.
TEST_F(LibraryTest, NewObjectsHaveTheModelDefaults) {
    ZNLColorItem item;
    EXPECT_EQ(item.color(), "#ffffff");
    EXPECT_EQ(item.selectedShade(), "#ffffff");
    EXPECT_EQ(item.colorName(), "");
    EXPECT_EQ(item.owner(), nullptr);
    EXPECT_EQ(item.order(), 0);
    EXPECT_FALSE(item.isDeleted());
    EXPECT_TRUE(Foundation::isUUIDString(item.id()));
    EXPECT_EQ(item.id().size(), 36u);
    EXPECT_EQ(item.created().secondsSince1970, executor->now());
    EXPECT_NE(ZNLColorItem().id(), item.id());

    ZNLColorFolder folder;
    EXPECT_EQ(folder.formatId(), 1);
    EXPECT_EQ(folder.order(), 1);
    EXPECT_EQ(folder.folderId(), 0);
    EXPECT_EQ(folder.color(), std::nullopt);
    EXPECT_EQ(folder.folderName(), "");
    EXPECT_FALSE(folder.isDefault());
    EXPECT_FALSE(folder.isDeleted());
    EXPECT_EQ(folder.items().count(), 0u);
    EXPECT_TRUE(Foundation::isUUIDString(folder.id()));
}

// A non-empty colorName wins even when it is only a space, which shows it is not trimmed. An empty
// name falls back to the nearest table name, so "#000000ff" gives "Black".
TEST_F(LibraryTest, DisplayNameIsTheUsersNameElseTheNearestTableName) {
    ZNLColorItem item;
    item.setColor("#000000ff");
    EXPECT_EQ(item.displayName(), "Black");
    item.setColorName(" ");
    EXPECT_EQ(item.displayName(), " ");
    item.setColorName("Night");
    EXPECT_EQ(item.displayName(), "Night");
}

// configureLibraryStore puts the path in application support, and objectTypes is unset, so the
// store is not limited to an explicit list of types. useStoreAt moves the path back to dir before
// the open, and reading the file afterwards shows that version 15 was written.
TEST_F(LibraryTest, ConfigurationIsDefaultRealmAtSchemaVersion15) {
    configureLibraryStore();
    auto c = Configuration::defaultConfiguration();
    EXPECT_EQ(c.path, Foundation::applicationSupportDirectory() + "/default.realm");
    EXPECT_EQ(c.schemaVersion, 15u);
    EXPECT_TRUE(c.migrationBlock);
    EXPECT_FALSE(c.objectTypes);
    useStoreAt(dir + "/default.realm");
    auto realm = Realm::open();
    EXPECT_EQ(Realm::schemaVersionAtPath(dir + "/default.realm"), 15u);
    EXPECT_TRUE(realm->objectSchema("ZNLColorItem"));
    EXPECT_TRUE(realm->objectSchema("ZNLColorFolder"));
}

// --- the older forms of the store, as this program wrote them ---

SchemaRef schemaOf(std::string name, std::string primaryKey, std::vector<Property> properties) {
    auto s = std::make_shared<ObjectSchema>();
    s->className = std::move(name);
    s->primaryKey = std::move(primaryKey);
    s->properties = std::move(properties);
    return s;
}

Property stringProp(const char* n) { return Property::make(n, PropertyType::String); }
Property intProp(const char* n) { return Property::make(n, PropertyType::Int); }
Property boolProp(const char* n) { return Property::make(n, PropertyType::Bool); }

// Up to version 7: no identifiers, "creationDate", no order of items.
Schema schemaV7() {
    // In this form a colour's folder is known only from the folder's items list, and selectedShade
    // may be absent.
    return {
        schemaOf("ZNLColorItem", "",
                 {stringProp("color"), Property::makeOptional("selectedShade", PropertyType::String),
                  Property::make("creationDate", PropertyType::Date), stringProp("colorName"), boolProp("isDeleted")}),
        schemaOf("ZNLColorFolder", "",
                 {stringProp("folderName"), intProp("formatId"), boolProp("isDefault"), intProp("folderId"),
                  Property::makeOptional("color", PropertyType::String), intProp("order"), boolProp("isDeleted"),
                  Property::makeList("items", PropertyType::Object, "ZNLColorItem")})};
}

// Versions 10 to 14: identifiers and "created", folders hold their colours in "items".
Schema schemaV12() {
    // Both classes are keyed by "id", and colours are still placed through the folders' items
    // lists.
    return {schemaOf("ZNLColorItem", "id",
                     {stringProp("id"), stringProp("color"), stringProp("selectedShade"),
                      Property::make("created", PropertyType::Date), stringProp("colorName"), boolProp("isDeleted"),
                      intProp("order")}),
            schemaOf("ZNLColorFolder", "id",
                     {stringProp("id"), stringProp("folderName"), intProp("formatId"), boolProp("isDefault"),
                      intProp("folderId"), Property::makeOptional("color", PropertyType::String), intProp("order"),
                      boolProp("isDeleted"), Property::makeList("items", PropertyType::Object, "ZNLColorItem")})};
}

// The migration fixtures are built at dir's default.realm, the same path the default configuration
// opens.
class LibraryMigrationTest : public LibraryTest {
protected:
    // The fixture is opened with its own Configuration instead of the default one, so the file is
    // written at the given older version and schema without being migrated.
    void makeFixture(std::uint64_t version, Schema schema, const std::function<void(Realm&)>& fill) {
        Configuration c;
        c.path = dir + "/default.realm";
        c.schemaVersion = version;
        c.objectTypes = std::move(schema);
        auto realm = Realm::open(c);
        realm->write([&] { fill(*realm); });
    }
    // Wraps the created object in a Value so it can be placed in a folder's items Array.
    static Value item(Realm& r, Foundation::Dictionary values) { return Value(r.create("ZNLColorItem", values)); }
};

// Only the first folder named exactly "History" gets the id "history". The lowercase one, the
// second "History" and "HISTORY" each get a distinct UUID, so the set holds three.
TEST_F(LibraryMigrationTest, FromVersion7) {
    makeFixture(7, schemaV7(), [](Realm& r) {
        auto red = item(r, {{"color", "#ff0000ff"}, {"creationDate", Foundation::Date{1000}}});
        auto green = item(r, {{"color", "#00ff00ff"}, {"creationDate", Foundation::Date{2000}}});
        auto blue = item(r, {{"color", "#0000ffff"}, {"creationDate", Foundation::Date{3000}}});
        r.create("ZNLColorFolder", {{"folderName", "History"}, {"order", 0}, {"items", Foundation::Array{red, green}}});
        r.create("ZNLColorFolder", {{"folderName", "history"}, {"items", Foundation::Array{blue}}});
        r.create("ZNLColorFolder", {{"folderName", "History"}});  // a second History
        r.create("ZNLColorFolder", {{"folderName", "HISTORY"}});
    });
    auto realm = Realm::open();
    // The checks below index folders and colours in the order they were created in the fixture.
    auto folders = realm->objects<ZNLColorFolder>().objects();
    ASSERT_EQ(folders.size(), 4u);
    EXPECT_EQ(folders[0]->id(), "history");
    std::set<std::string> ids;
    for (std::size_t i = 1; i < folders.size(); ++i) {
        EXPECT_TRUE(Foundation::isUUIDString(folders[i]->id())) << folders[i]->folderName();
        ids.insert(folders[i]->id());
    }
    EXPECT_EQ(ids.size(), 3u);
    auto items = realm->objects<ZNLColorItem>().objects();
    ASSERT_EQ(items.size(), 3u);
    for (std::size_t i = 0; i < items.size(); ++i) {
        EXPECT_TRUE(Foundation::isUUIDString(items[i]->id()));
        // The old creationDate becomes "created": item 0 gives 1000, item 1 gives 2000 and item 2
        // gives 3000. Order is numbered 0, 1, 2 in store order.
        EXPECT_EQ(items[i]->created().secondsSince1970, 1000.0 * static_cast<double>(i + 1));
        EXPECT_EQ(items[i]->order(), static_cast<std::int64_t>(i));
        EXPECT_EQ(items[i]->selectedShade(), "#ffffff");  // none before: the default
        EXPECT_EQ(items[i]->owner(), nullptr);
    }
    EXPECT_NE(items[0]->id(), items[1]->id());

    // The migration leaves every owner unset; the repair reads the lists, so red and green go to
    // "History" and blue goes to "history".
    repairItemOwners();
    EXPECT_EQ(folders[0]->objects().count(), 2u);
    ASSERT_EQ(folders[1]->objects().count(), 1u);
    EXPECT_EQ(folders[1]->objects().first()->color(), "#0000ffff");
    EXPECT_THAT(alerts->messages(), ::testing::IsEmpty());
}

// Ids and created times are kept, but orders 5, 9, 1 become 0, 1, 2 in store order, so C, which
// had the lowest order, ends last.
TEST_F(LibraryMigrationTest, FromVersion12RenumbersOrderOnly) {
    makeFixture(12, schemaV12(), [](Realm& r) {
        item(r, {{"id", "A"}, {"created", Foundation::Date{10}}, {"order", 5}});
        item(r, {{"id", "B"}, {"created", Foundation::Date{20}}, {"order", 9}});
        item(r, {{"id", "C"}, {"created", Foundation::Date{30}}, {"order", 1}});
        r.create("ZNLColorFolder", {{"id", "F"}, {"folderName", "History"}});
    });
    auto realm = Realm::open();
    std::vector<std::tuple<std::string, double, std::int64_t>> got;
    for (auto& i : realm->objects<ZNLColorItem>().objects())
        got.emplace_back(i->id(), i->created().secondsSince1970, i->order());
    EXPECT_THAT(
        got, ElementsAre(std::make_tuple("A", 10.0, 0), std::make_tuple("B", 20.0, 1), std::make_tuple("C", 30.0, 2)));
    EXPECT_EQ(realm->objects<ZNLColorFolder>().first()->id(), "F");
}

// At version 14 the orders 5 and 9 are kept, and A has no owner even though F's list holds it,
// because no repair is run here.
TEST_F(LibraryMigrationTest, FromVersion14ChangesNothing) {
    makeFixture(14, schemaV12(), [](Realm& r) {
        auto a = item(r, {{"id", "A"}, {"color", "#123456"}, {"created", Foundation::Date{10}}, {"order", 5}});
        item(r, {{"id", "B"}, {"created", Foundation::Date{20}}, {"order", 9}});
        r.create("ZNLColorFolder",
                 {{"id", "F"}, {"folderName", "Mine"}, {"folderId", 3}, {"items", Foundation::Array{a}}});
    });
    auto realm = Realm::open();
    auto items = realm->objects<ZNLColorItem>().objects();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]->id(), "A");
    EXPECT_EQ(items[0]->color(), "#123456");
    EXPECT_EQ(items[0]->order(), 5);
    EXPECT_EQ(items[1]->order(), 9);
    EXPECT_EQ(items[0]->owner(), nullptr);
    auto folder = realm->object<ZNLColorFolder>("F");
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->folderId(), 3);
    EXPECT_EQ(folder->items().count(), 1u);
}

// a starts owned by "Second" but is only in First's list, so it moves to First. b is in both lists
// and goes to Second, the later folder. c goes to Second. The lists themselves are not cleared.
TEST_F(LibraryTest, OwnerRepairMovesItemsListsOntoOwnersLaterFolderWinning) {
    auto first = addFolder("First", 1);
    auto second = addFolder("Second", 2);
    auto a = addItem(second, "#aaaaaa", 1);  // owned elsewhere before
    auto b = addItem(nullptr, "#bbbbbb", 2);
    auto c = addItem(nullptr, "#cccccc", 3);
    auto realm = Realm::open();
    realm->write([&] {
        first->items().append(Value(a));
        first->items().append(Value(b));
        second->items().append(Value(b));
        second->items().append(Value(c));
    });
    repairItemOwners();
    auto colours = [](const std::shared_ptr<ZNLColorFolder>& f) {
        std::vector<std::string> out;
        for (auto& i : f->objects().objects()) out.push_back(i->color());
        return out;
    };
    EXPECT_THAT(colours(first), UnorderedElementsAre("#aaaaaa"));
    EXPECT_THAT(colours(second), UnorderedElementsAre("#bbbbbb", "#cccccc"));
    EXPECT_EQ(first->items().count(), 2u);  // the lists stay as they were
    EXPECT_EQ(second->items().count(), 2u);
}

// With one commit armed to fail, the first colour's write fails, which gives one alert and leaves
// a without an owner; the repair still goes on and places b.
TEST_F(LibraryTest, OwnerRepairShowsOneAlertPerFailedColourAndGoesOn) {
    auto folder = addFolder("F", 1);
    auto a = addItem(nullptr, "#aaaaaa", 1);
    auto b = addItem(nullptr, "#bbbbbb", 2);
    Realm::open()->write([&] {
        folder->items().append(Value(a));
        folder->items().append(Value(b));
    });
    ObjectStore::testing::failNextCommits(1);
    repairItemOwners();
    EXPECT_EQ(alerts->shown().size(), 1u);
    EXPECT_EQ(a->owner(), nullptr);
    ASSERT_TRUE(b->owner());
    EXPECT_TRUE(b->owner()->isSameObject(*folder));
}

// After the first repair, a move of a and a rename of Second must cause no list scan, so a stays
// where the user moved it.
TEST_F(LibraryTest, OwnerRepairReadsNoListUntilAFolderChangesSoAMovedColourStays) {
    // The repair used to read every list at each launch, and so moved a
    // colour the user had moved to another folder back into its old list's.
    auto first = addFolder("First", 1);
    auto second = addFolder("Second", 2);
    auto a = addItem(nullptr, "#aaaaaa", 1);
    auto b = addItem(nullptr, "#bbbbbb", 2);
    Realm::open()->write([&] {
        first->items().append(Value(a));
        first->items().append(Value(b));
    });
    repairItemOwners();
    ASSERT_TRUE(a->owner() && a->owner()->isSameObject(*first));
    library().colorService().update(a, [&](ZNLColorItem& i) { i.setOwner(second); });
    // A folder without a list changing (as a new one is made at each first
    // launch) has nothing to repair either.
    library().folderService().update(second, [&](ZNLColorFolder& f) { f.setFolderName("Renamed"); });

    // The counter taken before and after the repair shows that no list was read.
    const auto scans = ObjectStore::testing::listScans();
    repairItemOwners();
    EXPECT_EQ(ObjectStore::testing::listScans(), scans);
    EXPECT_TRUE(a->owner()->isSameObject(*second));

    // Another program (an older version) puts a colour into a folder's list:
    // the folder's row is written with it, and the next repair places it.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Configuration::defaultConfiguration().path.c_str(), &db), SQLITE_OK);
        // objectKey gives the row keys used in the raw list and folder tables.
        const std::string folder = std::to_string(Realm::objectKey(*second));
        const std::string sql = "INSERT INTO list_ZNLColorFolder_items(owner, position, value) VALUES (" + folder +
                                ", 0, " + std::to_string(Realm::objectKey(*b)) +
                                "); UPDATE class_ZNLColorFolder SET folderName=folderName WHERE _key=" + folder;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    // b had no owner until now; it now gets Second, the folder whose row changed.
    repairItemOwners();
    ASSERT_TRUE(b->owner());
    EXPECT_TRUE(b->owner()->isSameObject(*second));
    EXPECT_THAT(alerts->messages(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace librarytest
