/*
 * Tests of an object store driven through the StoreTest fixture: each test opens a realm on the
 * fixture's file with open(), changes it inside write transactions, and checks what reads back in
 * memory and, after a reopen, from the file. Because two opens of one file on one thread share an
 * instance (last test), tests release every realm and object handle before reopening so the next
 * open() reads what was committed. Test-only switches in ObjectStore::testing make a commit fail,
 * run code right after a commit, or count list scans. Some tests read the SQLite file directly to
 * see what reached disk.
 */
#include <gmock/gmock.h>
#include <sqlite3.h>

#include <functional>
#include <random>

#include "StoreTestSupport.h"

namespace storetest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Covers each property kind the Book schema offers: title, rank, read flag, date, bytes, optional
// text, double and a link, plus both sides of the shelf relation.
TEST_F(StoreTest, CommittedObjectsReadBackWithEveryPropertyKindAfterReopening) {
    // Ids are captured inside the write so the objects can be found by primary key after the realm
    // is closed and opened again.
    std::string bookId, shelfId;
    {
        // Inner scope so this realm and its handles are gone before the reopen below.
        auto realm = open();
        realm->write([&] {
            auto shelf = std::make_shared<Shelf>("kitchen");
            auto book = std::make_shared<Book>("Soup", 7);
            book->setRead(true);
            book->setValue("added", Foundation::Date{1234.5});
            book->setValue("cover", Foundation::Data{0, 1, 255});
            book->setValue("note", "spicy");
            book->setValue("price", 9.25);
            book->setShelf(shelf);  // adds the shelf along with the book
            realm->add(book);
            // The list entry is separate from the shelf link set above; both must survive the
            // reopen.
            shelf->books().append(book);
            bookId = book->id();
            shelfId = shelf->id();
        });
    }
    auto realm = open();
    auto book = realm->object<Book>(bookId);
    ASSERT_TRUE(book);
    EXPECT_EQ(book->title(), "Soup");
    EXPECT_EQ(book->rank(), 7);
    EXPECT_TRUE(book->read());
    EXPECT_EQ(book->value("added"), Value(Foundation::Date{1234.5}));
    EXPECT_EQ(book->value("cover"), Value(Foundation::Data{0, 1, 255}));
    EXPECT_EQ(book->value("note"), Value("spicy"));
    EXPECT_EQ(book->value("price"), Value(9.25));
    ASSERT_TRUE(book->shelf());
    EXPECT_EQ(book->shelf()->name(), "kitchen");
    auto shelf = realm->object<Shelf>(shelfId);
    ASSERT_EQ(shelf->books().count(), 1u);
    EXPECT_TRUE(shelf->books().at<Book>(0)->isSameObject(*book));
    // holds() counts the book whose shelf link names this shelf, apart from the one entry in the
    // books list.
    EXPECT_EQ(shelf->holds().count(), 1u);
}

// An unmanaged Book already reports schema defaults: "untitled" for the title and an empty Value
// for the unset optional note.
TEST_F(StoreTest, NewObjectsTakeSchemaDefaultsAndHandlesOfOneObjectAreLive) {
    auto realm = open();
    auto book = std::make_shared<Book>();
    EXPECT_EQ(book->title(), "untitled");
    EXPECT_EQ(book->value("note"), Value());
    EXPECT_FALSE(book->isManaged());
    realm->write([&] { realm->add(book); });
    EXPECT_TRUE(book->isManaged());
    // A second handle obtained through a query; setting its title must show through the first
    // handle without refetching.
    auto other = realm->objects<Book>().first();
    realm->write([&] { other->setTitle("changed"); });
    EXPECT_EQ(book->title(), "changed");
}

TEST_F(StoreTest, PlainAddOfATakenPrimaryKeyIsAnErrorAndAddsNothing) {
    auto realm = open();
    auto first = addBooks(*realm, {{"a", 1}})[0];
    auto copy = std::make_shared<Book>("b", 2);
    copy->setId(first->id());
    // beginWrite instead of write() so the thrown error can be caught here and the transaction
    // ended by hand.
    realm->beginWrite();
    try {
        realm->add(copy);
        FAIL() << "expected an error";
    } catch (const RealmError& e) {
        EXPECT_EQ(e.code(), ErrorCode::primaryKeyExists);
        // The message must name the key that clashed.
        EXPECT_NE(e.error().description.find(first->id()), std::string::npos);
    }
    // The failed add leaves the transaction open; cancelling it must leave only the first book and
    // the copy unmanaged.
    realm->cancelWrite();
    EXPECT_EQ(realm->objects<Book>().count(), 1u);
    EXPECT_EQ(first->title(), "a");
    EXPECT_FALSE(copy->isManaged());
}

TEST_F(StoreTest, AddOrUpdateOverwritesEveryStoredPropertyOfTheExistingObject) {
    auto realm = open();
    auto stored = addBooks(*realm, {{"old", 1}})[0];
    auto incoming = std::make_shared<Book>("new", 5);
    incoming->setId(stored->id());
    // UpdatePolicy::modified makes add merge into the stored row with the same id instead of
    // refusing it.
    realm->write([&] { realm->add(incoming, UpdatePolicy::modified); });
    EXPECT_EQ(realm->objects<Book>().count(), 1u);
    EXPECT_EQ(stored->title(), "new");
    EXPECT_EQ(stored->rank(), 5);
    // After the merge the incoming handle refers to the stored object rather than a second row.
    EXPECT_TRUE(incoming->isSameObject(*stored));
}

TEST_F(StoreTest, ChangesOutsideAWriteTransactionAreRefused) {
    auto realm = open();
    auto book = addBooks(*realm, {{"a", 1}})[0];
    // Each kind of mutation is checked: setting a property, adding and removing all throw without
    // a transaction.
    EXPECT_THROW(book->setTitle("x"), RealmError);
    EXPECT_THROW(realm->add(std::make_shared<Book>()), RealmError);
    EXPECT_THROW(realm->remove(book), RealmError);
    EXPECT_EQ(book->title(), "a");
}

TEST_F(StoreTest, ACancelledWriteRestoresTheValuesTheLastCommittedWriteLeft) {
    auto realm = open();
    auto books = addBooks(*realm, {{"a", 1}, {"b", 2}, {"c", 3}});
    realm->write([&] {
        books[0]->setTitle("a1");
        books[2]->setTitle("c1");
    });
    // Changed in another order than before, some twice: each goes back to
    // what the committed write left, none to what the one before it had.
    realm->beginWrite();
    // c is changed twice in this write; the cancel must go back to "c1", not to "c2".
    books[2]->setTitle("c2");
    books[1]->setTitle("b2");
    books[0]->setTitle("a2");
    books[2]->setTitle("c3");
    // An object added in the cancelled write must vanish as well: three titles remain.
    realm->add(std::make_shared<Book>("d", 4));
    realm->cancelWrite();
    EXPECT_THAT(titles(realm->objects<Book>()), ElementsAre("a1", "b", "c1"));
    realm->write([&] { books[1]->setTitle("b3"); });
    // Dropping all handles lets the reopen read the file, which must hold the committed "b3" and
    // none of the cancelled titles.
    books.clear();
    realm.reset();
    EXPECT_THAT(titles(open()->objects<Book>()), ElementsAre("a1", "b3", "c1"));
}

TEST_F(StoreTest, CancelledWriteLeavesNoTraceInMemoryOrFile) {
    auto realm = open();
    auto books = addBooks(*realm, {{"keep", 1}, {"gone", 2}});
    realm->beginWrite();
    auto added = std::make_shared<Book>("added", 3);
    realm->add(added);
    books[0]->setTitle("renamed");
    realm->remove(books[1]);
    realm->cancelWrite();

    // An object first added in a cancelled write is invalidated, while the one removed in it comes
    // back valid with its title.
    EXPECT_TRUE(added->isInvalidated());
    EXPECT_EQ(books[0]->title(), "keep");
    EXPECT_FALSE(books[1]->isInvalidated());
    EXPECT_THAT(titles(realm->objects<Book>()), ElementsAre("keep", "gone"));
    books.clear();
    added.reset();
    realm.reset();
    EXPECT_THAT(titles(open()->objects<Book>()), ElementsAre("keep", "gone"));
}

TEST_F(StoreTest, FailedCommitIsRolledBackAndReported) {
    auto realm = open();
    auto book = addBooks(*realm, {{"a", 1}})[0];
    // Makes exactly one following commit fail, so the write below is the one that fails.
    ObjectStore::testing::failNextCommits(1);
    realm->beginWrite();
    book->setTitle("b");
    realm->add(std::make_shared<Book>("c", 2));
    try {
        realm->commitWrite();
        FAIL() << "expected an error";
    } catch (const RealmError& e) {
        EXPECT_EQ(e.code(), ErrorCode::commitFailed);
    }
    // A failed commit also ends the transaction; title and count are back to the last committed
    // state.
    EXPECT_FALSE(realm->isInWriteTransaction());
    EXPECT_EQ(book->title(), "a");
    EXPECT_EQ(realm->objects<Book>().count(), 1u);
    book.reset();
    realm.reset();
    // The file matches: only "a" was ever committed.
    EXPECT_THAT(titles(open()->objects<Book>()), ElementsAre("a"));
}

// What a hook writes for the objects a write added goes into the file in that
// write's own commit; objects changed or added and removed again are not
// handed to it, and a hook that fails costs the write nothing.
TEST_F(StoreTest, AHookOfAddedObjectsWritesInTheSameCommit) {
    auto realm = open();
    auto old = addBooks(*realm, {{"old", 1}})[0];
    std::vector<std::vector<std::int64_t>> handed;
    // The hook named "shelves" receives the internal keys of Books added in the write and adds one
    // Shelf per key while the commit is still under way.
    realm->setAddedObjectsHook("Book", "shelves", [&](const std::vector<std::int64_t>& keys) {
        handed.push_back(keys);
        for (auto key : keys) {
            // objectWithKey looks objects up by internal key, not primary key; the cast yields
            // Book since the hook is registered for that class.
            auto book = std::dynamic_pointer_cast<Book>(realm->objectWithKey("Book", key));
            ASSERT_TRUE(book);
            realm->add(std::make_shared<Shelf>("for " + book->title()));
        }
    });
    // Registered beside the working hook; its throw must stop neither the other hook nor the
    // commit.
    realm->setAddedObjectsHook("Book", "failing",
                               [](const std::vector<std::int64_t>&) { throw std::runtime_error("a hook that fails"); });
    // Counted through a connection of its own right after the commit, before any other.
    std::pair<int, int> inFile{-1, -1};
    // Runs once, right after the next commit, before the test's own connection does anything else.
    ObjectStore::testing::afterNextCommit([&] {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(config.path.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT (SELECT count(*) FROM class_Book), (SELECT count(*) FROM class_Shelf)", -1, &st,
                           nullptr);
        // inFile keeps {-1, -1} if no row comes back, which fails the comparison below.
        if (sqlite3_step(st) == SQLITE_ROW) inFile = {sqlite3_column_int(st, 0), sqlite3_column_int(st, 1)};
        sqlite3_finalize(st);
        sqlite3_close(db);
    });
    std::shared_ptr<Book> kept;
    realm->write([&] {
        old->setTitle("old, changed");
        kept = std::make_shared<Book>("new", 2);
        realm->add(kept);
        auto dropped = std::make_shared<Book>("dropped", 3);
        realm->add(dropped);
        realm->remove(dropped);
    });
    // One call for the one commit, holding only kept: old was changed, not added, and dropped was
    // added and removed in the same write.
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_THAT(handed[0], ElementsAre(Realm::objectKey(*kept)));
    // Two books (old and kept) and the hook's shelf were already in the file at that moment, so
    // the hook's write joined the same commit.
    EXPECT_EQ(inFile, std::make_pair(2, 1));

    // An empty hook takes its name's away.
    realm->setAddedObjectsHook("Book", "shelves", nullptr);
    // The failing hook is still registered, so this commit also passes through a throwing hook;
    // handed must not grow.
    addBooks(*realm, {{"later", 4}});
    EXPECT_EQ(handed.size(), 1u);
    kept.reset();
    old.reset();
    realm.reset();
    auto reopened = open();
    // old, kept and "later" are stored; dropped never reached the file.
    EXPECT_EQ(reopened->objects<Book>().count(), 3u);
    ASSERT_EQ(reopened->objects<Shelf>().count(), 1u);
    // The single shelf is the one the hook made, named after the kept book's title.
    EXPECT_EQ(reopened->objects<Shelf>().objects()[0]->name(), "for new");
}

TEST_F(StoreTest, DeletingAnObjectClearsLinksAndListEntriesToIt) {
    auto realm = open();
    auto shelf = std::make_shared<Shelf>("s");
    auto books = addBooks(*realm, {{"a", 1}, {"b", 2}});
    realm->write([&] {
        realm->add(shelf);
        for (auto& b : books) {
            b->setShelf(shelf);
            shelf->books().append(b);
        }
    });
    // Removing a book drops its entry from the shelf's list and from holds().
    realm->write([&] { realm->remove(books[0]); });
    EXPECT_TRUE(books[0]->isInvalidated());
    EXPECT_EQ(shelf->books().count(), 1u);
    EXPECT_EQ(shelf->holds().count(), 1u);
    // Removing the shelf sets the remaining book's shelf link to null, in memory and, checked
    // after reopen, in the file.
    realm->write([&] { realm->remove(shelf); });
    EXPECT_EQ(books[1]->shelf(), nullptr);
    books.clear();
    shelf.reset();
    realm.reset();
    auto reopened = open();
    EXPECT_EQ(reopened->objects<Book>().first()->shelf(), nullptr);
    EXPECT_EQ(reopened->objects<Shelf>().count(), 0u);
}

TEST_F(StoreTest, AListOfLinksWalkedByIndexIsReadOncePerVersion) {
    // Each index used to map the whole list to objects: a walk was quadratic.
    auto realm = open();
    auto shelf = std::make_shared<Shelf>("s");
    std::vector<std::pair<std::string, std::int64_t>> specs;
    // 200 books titled t0 to t199 with rank equal to their index.
    for (int i = 0; i < 200; ++i) specs.emplace_back("t" + std::to_string(i), i);
    auto books = addBooks(*realm, specs);
    realm->write([&] {
        realm->add(shelf);
        for (auto& b : books) shelf->books().append(b);
    });
    auto walk = [&] {
        std::vector<std::string> out;
        // One list handle per walk; each at() call maps a single index.
        auto list = shelf->books();
        for (std::size_t i = 0; i < list.count(); ++i) out.push_back(list.at<Book>(i)->title());
        return out;
    };
    auto scans = ObjectStore::testing::listScans();
    auto walked = walk();
    ASSERT_EQ(walked.size(), 200u);
    EXPECT_EQ(walked[0], "t0");
    EXPECT_EQ(walked[199], "t199");
    EXPECT_TRUE(shelf->books().at<Book>(7)->isSameObject(*books[7]));
    // 200 at() calls through one handle plus at(7) through a new books() handle cost one scan in
    // total, so the mapped list is reused across handles of the same shelf until the store
    // changes.
    EXPECT_EQ(ObjectStore::testing::listScans() - scans, 1u);
    // A change to the list (or any change of the store) is read, once again.
    realm->write([&] {
        shelf->books().remove(0);
        // Removing index 0 and inserting books[0] at index 1 yields t1, t0, t2 and onward.
        shelf->books().insert(1, books[0]);
    });
    scans = ObjectStore::testing::listScans();
    walked = walk();
    EXPECT_EQ(ObjectStore::testing::listScans() - scans, 1u);
    EXPECT_EQ(walked[0], "t1");
    EXPECT_EQ(walked[1], "t0");
    // Index 200 equals the count of 200, so it is past the end.
    EXPECT_THROW(shelf->books().at(200), std::out_of_range);
    // Two lists read in turns each stay right.
    auto other = std::make_shared<Shelf>("o");
    realm->write([&] {
        realm->add(other);
        other->books().append(books[5]);
    });
    // Alternating between two shelves' lists checks that one list's mapping is never served for
    // the other.
    EXPECT_EQ(other->books().at<Book>(0)->title(), "t5");
    EXPECT_EQ(shelf->books().at<Book>(0)->title(), "t1");
    EXPECT_EQ(other->books().at<Book>(0)->title(), "t5");
}

TEST_F(StoreTest, NaturalOrderIsInsertionOrderAndKeysAreNotReused) {
    auto realm = open();
    auto books = addBooks(*realm, {{"a", 0}, {"b", 0}, {"c", 0}});
    realm->write([&] { realm->remove(books[0]); });
    // "d" goes after "c" even though "a"'s place was freed.
    addBooks(*realm, {{"d", 0}});
    EXPECT_THAT(titles(realm->objects<Book>()), ElementsAre("b", "c", "d"));
    books.clear();
    realm.reset();
    EXPECT_THAT(titles(open()->objects<Book>()), ElementsAre("b", "c", "d"));
}

// The file's next key is written ahead of the keys given out, not at every
// commit: it must still be above every key ever used, also after the newest
// objects are removed and the store opened again, or a new object would take
// a key that a salvaged link or an earlier copy may still name.
TEST_F(StoreTest, KeysOfRemovedNewestObjectsAreNotGivenOutAfterAReopen) {
    // Reads straight from the file: the largest key of any Book row (0 for none) and the next key
    // stored for class Book.
    auto keysInFile = [&] {
        sqlite3* db = nullptr;
        // {-1, -1} remains when opening, preparing or stepping fails, so the checks that follow
        // fail too.
        std::pair<std::int64_t, std::int64_t> out{-1, -1};  // largest key of a row, stored next key
        if (sqlite3_open(config.path.c_str(), &db) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db,
                                   "SELECT (SELECT ifnull(max(_key), 0) FROM class_Book),"
                                   " (SELECT nextKey FROM _vexil_class WHERE name='Book')",
                                   -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                out = {sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1)};
            sqlite3_finalize(st);
        }
        // Called whether or not the open succeeded, since sqlite3_open can hand back a connection
        // even on failure.
        sqlite3_close(db);
        return out;
    };
    std::int64_t largestUsed = 0;
    // Each round reopens the store, so the next key must be recovered from the file every time.
    for (int round = 0; round < 3; ++round) {
        auto realm = open();
        // Adds in several commits, past a block of keys, then the newest go.
        std::vector<std::shared_ptr<Book>> added;
        // Four commits of 400 books each, 1600 per round, added before any are removed.
        for (int commit = 0; commit < 4; ++commit) {
            std::vector<std::pair<std::string, std::int64_t>> items;
            for (int i = 0; i < 400; ++i) items.emplace_back("t" + std::to_string(i), i);
            auto books = addBooks(*realm, items);
            added.insert(added.end(), books.begin(), books.end());
        }
        const auto [largest, stored] = keysInFile();
        // Each round's largest key must exceed the previous round's, which included the ten keys
        // removed at its end.
        ASSERT_GT(largest, largestUsed) << "round " << round;
        largestUsed = largest;
        // The stored next key already stands above every key in use right after the adds.
        EXPECT_GT(stored, largest) << "round " << round;
        realm->write([&] {
            // The ten newest books go, starting at index 1590 of 1600.
            for (std::size_t i = added.size() - 10; i < added.size(); ++i) realm->remove(added[i]);
        });
        // Removing the newest rows must not pull the stored next key back down to the largest
        // remaining key.
        EXPECT_GT(keysInFile().second, largestUsed) << "round " << round;
    }
    auto realm = open();
    addBooks(*realm, {{"after", 0}});
    // After the final reopen a new book gets a key above every key any round used and sits last in
    // natural order.
    EXPECT_GT(keysInFile().first, largestUsed);
    EXPECT_EQ(realm->objects<Book>().last()->title(), "after");
}

TEST_F(StoreTest, OrderAndPrimaryKeysHoldThroughManyDeletionsAndAReopen) {
    std::vector<std::string> kept, removed;
    {
        auto realm = open();
        std::vector<std::pair<std::string, std::int64_t>> items;
        for (int i = 0; i < 150; ++i) items.emplace_back("t" + std::to_string(i), i);
        auto books = addBooks(*realm, items);
        realm->write([&] {
            // Only books whose index is a multiple of three stay: 50 of the 150.
            for (int i = 0; i < 150; ++i)
                if (i % 3 != 0) realm->remove(books[static_cast<std::size_t>(i)]);
        });
        for (int i = 0; i < 150; ++i) (i % 3 ? removed : kept).push_back(books[static_cast<std::size_t>(i)]->id());
        // A cancelled deletion puts the object back in its place.
        realm->beginWrite();
        // Removed inside a transaction the book is not found by id; cancelling brings it back.
        realm->remove(realm->object<Book>(kept[1]));
        EXPECT_EQ(realm->object<Book>(kept[1]), nullptr);
        realm->cancelWrite();
        ASSERT_NE(realm->object<Book>(kept[1]), nullptr);
        addBooks(*realm, {{"last", 999}});
    }
    auto realm = open();
    auto all = realm->objects<Book>();
    // 50 kept books plus "last".
    ASSERT_EQ(all.count(), kept.size() + 1);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(all[i]->id(), kept[i]);
        // The i-th kept book was t(3i), added with rank 3i, so order survives both the deletions
        // and the reopen.
        EXPECT_EQ(all[i]->rank(), static_cast<std::int64_t>(3 * i));
        // Lookup by primary key and position in the results reach the same object.
        EXPECT_TRUE(realm->object<Book>(kept[i])->isSameObject(*all[i]));
    }
    EXPECT_EQ(all.last()->title(), "last");
    for (auto& id : removed) EXPECT_EQ(realm->object<Book>(id), nullptr);
    auto copy = std::make_shared<Book>("copy", 1);
    // kept[2] is still in use after the reopen, so a plain add with it must throw.
    copy->setId(kept[2]);
    realm->beginWrite();
    EXPECT_THROW(realm->add(copy), RealmError);
    realm->cancelWrite();
}

// A predicate format, its substitution arguments, and the titles expected to match, listed in
// natural order.
struct FilterCase {
    const char* format;
    Foundation::Array arguments;
    std::vector<std::string> expected;
};

TEST_F(StoreTest, FiltersMatchThePredicateForms) {
    auto realm = open();
    auto shelf = std::make_shared<Shelf>("top");
    // After the write: History rank 0 unread; history rank 1 read; Atlas rank 2 unread on shelf
    // "top"; Poems rank 3 read with note "n".
    auto books = addBooks(*realm, {{"History", 0}, {"history", 1}, {"Atlas", 2}, {"Poems", 3}});
    realm->write([&] {
        books[1]->setRead(true);
        books[3]->setRead(true);
        books[2]->setShelf(shelf);
        books[3]->setValue("note", "n");
    });
    // The forms include boolean literals and 0/1, == and =, && and AND, operands in either order,
    // nil and NULL, a path through a link, a link compared to an object, and %K naming the
    // property.
    std::vector<FilterCase> cases = {
        {"read == false", {}, {"History", "Atlas"}},
        {"read == NO", {}, {"History", "Atlas"}},
        {"read = 1", {}, {"history", "Poems"}},
        {"title == %@", {"History"}, {"History"}},
        {"title != %@", {"History"}, {"history", "Atlas", "Poems"}},
        {"rank == %d", {2}, {"Atlas"}},
        {"rank >= 1 AND rank < 3", {}, {"history", "Atlas"}},
        {"read == false && rank == %d", {2}, {"Atlas"}},
        {"rank == 0 OR rank == 3", {}, {"History", "Poems"}},
        {"NOT (rank > 0)", {}, {"History"}},
        {"%@ == title", {"Poems"}, {"Poems"}},
        {"2 < rank", {}, {"Poems"}},
        {"note == nil", {}, {"History", "history", "Atlas"}},
        {"note != NULL", {}, {"Poems"}},
        {"shelf.name == 'top'", {}, {"Atlas"}},
        {"shelf == %@", {Value(shelf)}, {"Atlas"}},
        {"price == 0", {}, {"History", "history", "Atlas", "Poems"}},
        {"%K == %d", {"rank", 1}, {"history"}},
    };
    // Results are compared in order, so each filter must also keep natural order; the format is
    // printed when a case fails.
    for (auto& c : cases)
        EXPECT_THAT(titles(realm->objects<Book>().filter(Predicate(c.format, c.arguments))),
                    ElementsAreArray(c.expected))
            << c.format;
}

TEST_F(StoreTest, MalformedOrMismatchedPredicatesAreRefused) {
    auto realm = open();
    for (auto [format, args] : std::vector<std::pair<const char*, Foundation::Array>>{
             {"nope == 1", {}},
             {"title == %@", {}},
             {"title == 3", {}},
             {"rank == %d", {"3"}},
             {"title < 'b'", {}},
             {"rank == ", {}},
             {"(rank == 1", {}},
             {"rank == 1 garbage", {}},
             {"books.title == 'a'", {}},
         })
        EXPECT_THROW(realm->objects<Shelf>().filter(Predicate(format, args)).count(), InvalidPredicate) << format;
}

TEST_F(StoreTest, SortsAreStableInBothDirectionsAndResultsStayLive) {
    auto realm = open();
    addBooks(*realm, {{"b1", 2}, {"a1", 1}, {"b2", 2}, {"c", 3}, {"a2", 1}});
    auto ascending = realm->objects<Book>().sorted("rank");
    auto descending = realm->objects<Book>().sorted("rank", false);
    // Equal ranks keep natural order in both directions: a1 before a2 and b1 before b2 even when
    // descending.
    EXPECT_THAT(titles(ascending), ElementsAre("a1", "a2", "b1", "b2", "c"));
    EXPECT_THAT(titles(descending), ElementsAre("c", "b1", "b2", "a1", "a2"));
    // Created once and reused, so each later check shows whether the results follow changes.
    auto live = realm->objects<Book>().filter("rank == 2").sorted("title", false);
    EXPECT_THAT(titles(live), ElementsAre("b2", "b1"));
    addBooks(*realm, {{"b3", 2}});
    // A committed add with rank 2 and the greatest title appears first in the descending order.
    EXPECT_THAT(titles(live), ElementsAre("b3", "b2", "b1"));
    realm->beginWrite();
    // Moving b2 to rank 9 takes it out of the rank == 2 filter while the write is still open.
    realm->objects<Book>().filter("title == 'b2'").first()->setRank(9);
    EXPECT_THAT(titles(live), ElementsAre("b3", "b1"));  // uncommitted changes show inside the transaction
    realm->cancelWrite();
    // After the cancel, b2 is back in its place.
    EXPECT_THAT(titles(live), ElementsAre("b3", "b2", "b1"));
}

TEST_F(StoreTest, TextSortsOrderByTheBytesWithNoneFirstAndTiesInNaturalOrder) {
    // Texts that share their first eight bytes or are prefixes of others,
    // bytes above 127, an empty one, ties and nones (an optional property).
    const std::vector<std::optional<std::string>> notes = {
        "abcdefghij",        std::nullopt, "abcdefgh", "abcdefghi",  "",          "b",    "abcdefghij",
        "\xc3\xa9t\xc3\xa9", "Zeta",       "abcdefgh", std::nullopt, "abcdefgha", "\x7f", "abcdefgh\x01"};
    auto realm = open();
    realm->write([&] {
        for (std::size_t i = 0; i < notes.size(); ++i) {
            auto book = std::make_shared<Book>("n" + std::to_string(i), 0);
            // Entries without a value leave the optional note unset.
            if (notes[i]) book->setValue("note", *notes[i]);
            realm->add(book);
        }
    });
    for (bool ascending : {true, false}) {
        SCOPED_TRACE(ascending);
        std::vector<std::size_t> order(notes.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Builds the expected order: std::string compares bytes as unsigned, so bytes above 127
        // come after 0x7f, and stable_sort leaves ties in index order, which is the natural order.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            const auto& x = notes[a];
            const auto& y = notes[b];
            // When exactly one side has no value: ascending puts the none first, descending puts
            // it last.
            if (x.has_value() != y.has_value()) return ascending ? !x.has_value() : !y.has_value();
            // Two nones tie and keep their order.
            if (!x) return false;
            return ascending ? *x < *y : *y < *x;
        });
        std::vector<std::string> expected;
        for (std::size_t i : order) expected.push_back("n" + std::to_string(i));
        EXPECT_EQ(titles(realm->objects<Book>().sorted("note", ascending)), expected);
        // The same through a sort on two properties, which compares values.
        auto both = realm->objects<Book>().sorted({{"note", ascending}, {"rank", true}});
        EXPECT_EQ(titles(both), expected);
    }
}

TEST_F(StoreTest, LiveSortedAndFilteredResultsMatchAFreshQueryAfterEveryKindOfChange) {
    // Result sets kept across changes take in the rows that changed instead
    // of reading every row: after each random write (adds, value changes that
    // move rows, ties, nones, removals, links cleared by a removed shelf,
    // cancelled writes, a write large enough to read everything again) each
    // must list what the same query made anew lists.
    auto realm = open();
    // A shelf never removed, so queries through it stay valid throughout.
    auto kept = std::make_shared<Shelf>("Kept");
    realm->write([&] { realm->add(kept); });
    using Make = std::function<Results<Book>()>;
    const std::vector<std::pair<std::string, Make>> queries = {
        {"the kept shelf's unread by rank", [&] { return kept->holds().filter("read == false").sorted("rank"); }},
        {"the kept shelf's", [&] { return kept->holds(); }},
        {"rank", [&] { return realm->objects<Book>().sorted("rank"); }},
        {"unread by rank, descending",
         [&] { return realm->objects<Book>().filter("read == false").sorted("rank", false); }},
        {"note", [&] { return realm->objects<Book>().sorted("note"); }},
        {"note descending, then rank",
         [&] {
             return realm->objects<Book>().sorted({{"note", false}, {"rank", true}});
         }},
        {"rank above 3", [&] { return realm->objects<Book>().filter("rank > 3"); }},
        {"on the top shelf", [&] { return realm->objects<Book>().filter("shelf.name == 'Top'").sorted("rank"); }},
        {"by shelf name",
         [&] {
             return realm->objects<Book>().sorted({{"shelf.name", true}, {"title", false}});
         }},
    };
    std::vector<Results<Book>> live;
    // Each result set is built once here and checked after every step against a fresh result from
    // the same lambda.
    for (auto& [name, make] : queries) live.push_back(make());
    // Fixed seed, so every run follows the same sequence of changes.
    std::mt19937 random(46);
    // Returns a value from 0 to n - 1; every caller passes n of at least 1.
    auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
    std::vector<std::shared_ptr<Shelf>> shelves;
    int made = 0;
    auto change = [&] {
        auto books = realm->objects<Book>().objects();
        // With no books only case 0, which adds one, is taken, since the other cases index into
        // books.
        switch (books.empty() ? 0 : pick(8)) {
            case 0:
            case 1: {
                // Ranks 0 to 7 only, so ties are common.
                auto book = std::make_shared<Book>("b" + std::to_string(made++), std::int64_t(pick(8)));
                realm->add(book);
                break;
            }
            case 2:
                books[pick(books.size())]->setRank(std::int64_t(pick(8)));
                break;
            case 3:
                books[pick(books.size())]->setRead(pick(2) == 0);
                break;
            case 4: {
                auto& book = books[pick(books.size())];
                // One time in three the note is unset; otherwise one or two copies of 'a', 'b' or
                // 'c', giving ties and prefixes.
                if (pick(3) == 0)
                    book->setValue("note", Value());
                else
                    book->setValue("note", std::string(1 + pick(2), static_cast<char>('a' + pick(3))));
                break;
            }
            case 5:
                realm->remove(books[pick(books.size())]);
                break;
            case 6: {
                if (shelves.empty() || pick(4) == 0) {
                    shelves.push_back(std::make_shared<Shelf>(pick(2) == 0 ? "Top" : "Low"));
                    realm->add(shelves.back());
                }
                // One link in three goes to the kept shelf, the rest to a random "Top" or "Low"
                // shelf.
                books[pick(books.size())]->setShelf(pick(3) == 0 ? kept : shelves[pick(shelves.size())]);
                break;
            }
            default:
                // Cases 7 and up remove a shelf, clearing the links of books that pointed to it;
                // kept is never in shelves, so it survives.
                if (!shelves.empty()) {
                    const std::size_t at = pick(shelves.size());
                    realm->remove(shelves[at]);
                    shelves.erase(shelves.begin() + static_cast<std::ptrdiff_t>(at));
                }
        }
    };
    auto check = [&](int step) {
        for (std::size_t q = 0; q < queries.size(); ++q)
            ASSERT_EQ(titles(live[q]), titles(queries[q].second())) << queries[q].first << " after step " << step;
    };
    for (int step = 0; step < 400; ++step) {
        // kind == 1, one step in ten, cancels the write instead of committing.
        const std::size_t kind = pick(10);
        realm->beginWrite();
        // Steps 149 and 299 make 150 changes in one write; the others make one to three.
        const int changes = step % 150 == 149 ? 150 : 1 + static_cast<int>(pick(3));
        for (int i = 0; i < changes; ++i) change();
        if (kind == 1) check(step);  // read inside the write, then thrown away
        if (kind == 1) {
            realm->cancelWrite();
            // A cancelled write can undo shelf adds and removals, so the shelf list is rebuilt
            // from the store, minus Kept.
            shelves = realm->objects<Shelf>().filter("name != 'Kept'").objects();
        } else {
            realm->commitWrite();
        }
        // Checked again after commit or cancel.
        check(step);
        // An ASSERT inside check only leaves that lambda, so the loop is stopped here at the first
        // mismatch.
        if (HasFatalFailure()) return;
    }
}

TEST_F(StoreTest, ValueForKeyReadsAPropertyOfEveryObjectInTheResultsOrder) {
    auto realm = open();
    auto books = addBooks(*realm, {{"b", 2}, {"a", 1}, {"c", 3}});
    auto shelf = std::make_shared<Shelf>("Top");
    realm->write([&] {
        realm->add(shelf);
        books[2]->setShelf(shelf);
    });
    // Sorted by rank, the books read a, b, c.
    auto byRank = realm->objects<Book>().sorted("rank").any();
    EXPECT_THAT(byRank.valueForKey("title"), ElementsAre(Value("a"), Value("b"), Value("c")));
    // A path through a null link gives an empty Value; only c is on the shelf.
    EXPECT_THAT(byRank.valueForKey("shelf.name"), ElementsAre(Value(), Value(), Value("Top")));
    EXPECT_THAT(shelf->holds().any().valueForKey("rank"), ElementsAre(Value(std::int64_t{3})));
    // Empty results give an empty vector rather than an error.
    EXPECT_THAT(realm->objects<Book>().filter("rank > 5").any().valueForKey("title"), IsEmpty());
    // An unknown property throws InvalidPredicate, the same error filters use.
    EXPECT_THROW(byRank.valueForKey("colour"), InvalidPredicate);
}

TEST_F(StoreTest, TheSameFileOnTheSameThreadIsOneInstance) {
    auto a = open();
    auto b = open();
    // Two opens of one file on one thread share a core, which is why other tests drop every handle
    // before reopening.
    EXPECT_EQ(a->core(), b->core());
    Configuration other = config;
    other.schemaVersion = 2;
    // While that instance is open, opening the same file with a different schema version throws.
    EXPECT_THROW(Realm::open(other), RealmError);
}

}  // namespace
}  // namespace storetest
