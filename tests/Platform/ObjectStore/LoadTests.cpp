// An open reads a class's keys; objects hold no values until they change,
// and rows are read from the file a block of keys at a time, kept in a cache
// of bounded size. Every way of reading them must give what the objects
// written gave: before their first change, after it, after a cancelled one,
// and after the file changed underneath, whatever the cache holds, and
// always the version the instance is at.

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "Platform/Foundation/Diagnostics.h"
#include "StoreTestSupport.h"

namespace storetest {
namespace {

using ::testing::ElementsAre;

class LoadTest : public StoreTest {
protected:
    // Books "b0".."b<n-1>" written by an instance of their own, closed after.
    void writeBooks(int n) {
        auto writer = open();
        writer->write([&] {
            for (int i = 0; i < n; ++i) {
                auto book = std::make_shared<Book>("title " + std::to_string(i), i);
                book->setId("b" + std::to_string(i));
                writer->add(book);
            }
        });
    }

    // Shelves "s0" and "s1" and twelve books "b0".."b11" with every property
    // kind, some left at none or at their defaults, links and a list.
    void writeLibrary(Realm& realm) {
        realm.write([&] {
            std::vector<std::shared_ptr<Shelf>> shelves;
            for (int s = 0; s < 2; ++s) {
                auto shelf = std::make_shared<Shelf>("shelf " + std::to_string(s));
                shelf->setValue("id", "s" + std::to_string(s));
                realm.add(shelf);
                shelves.push_back(shelf);
            }
            for (int i = 0; i < 12; ++i) {
                auto book = std::make_shared<Book>("title " + std::to_string((i * 5) % 12), i % 4);
                book->setId("b" + std::to_string(i));
                book->setRead(i % 3 == 0);
                if (i % 2) book->setValue("added", Foundation::Date{1000.0 + i});
                if (i % 5) book->setValue("cover", Foundation::Data(static_cast<std::size_t>(i), 7));
                if (i % 4 == 1) book->setValue("note", "note " + std::to_string(i));
                if (i % 3) book->setShelf(shelves[static_cast<std::size_t>(i % 2)]);
                book->setValue("price", i * 0.5);
                realm.add(book);
                if (i % 4 != 3) shelves[static_cast<std::size_t>(i % 2)]->books().append(book);
            }
        });
    }

    // The same changes on any store written by writeLibrary: a commit that
    // changes, links, removes and adds; a cancelled one; a removal that
    // clears links and list entries.
    void change(Realm& realm) {
        realm.write([&] {
            realm.object<Book>("b3")->setTitle("changed");
            realm.object<Book>("b5")->setShelf(realm.object<Shelf>("s0"));
            realm.remove(realm.object<Book>("b7"));
            auto added = std::make_shared<Book>("added", 9);
            added->setId("b12");
            realm.add(added);
        });
        realm.beginWrite();
        realm.object<Book>("b4")->setRank(40);
        realm.object<Book>("b1")->setValue("note", Value());
        realm.remove(realm.object<Book>("b8"));
        realm.cancelWrite();
        realm.write([&] { realm.remove(realm.object<Shelf>("s1")); });
    }

    // Everything the store answers about its objects, as text: every
    // property of every object by name and through the typed reads, lookups
    // by primary key, filters, sorts, lists and linking objects.
    static std::vector<std::string> describe(const Realm& realm) {
        std::vector<std::string> out;
        std::function<std::string(const Value&)> text = [&](const Value& v) -> std::string {
            if (v.isObject()) return "-> " + std::dynamic_pointer_cast<Object>(v.asObject())->value("id").asString();
            if (v.isData()) return "data(" + std::to_string(v.asData().size()) + ")";
            if (v.isDate()) return "date(" + std::to_string(v.asDate().secondsSince1970) + ")";
            if (v.isArray()) {
                std::string list = "[";
                for (auto& e : v.asArray()) list += text(e) + ",";
                return list + "]";
            }
            return v.debugDescription();
        };
        for (auto& b : realm.objects<Book>().objects()) {
            std::string line =
                b->id() + ": " + b->title() + " " + std::to_string(b->rank()) + (b->read() ? " read" : "");
            for (auto& p : Book::objectSchema()->properties) line += " " + p.name + "=" + text(b->value(p.name));
            out.push_back(line);
            auto found = realm.object<Book>(b->id());
            out.push_back(found && found->isSameObject(*b) ? "found" : "not found");
        }
        for (auto& s : realm.objects<Shelf>().objects()) {
            std::string line = s->id() + ": " + s->name() + " books";
            for (std::size_t i = 0; i < s->books().count(); ++i) line += " " + s->books().at<Book>(i)->id();
            line += " holds";
            for (auto& b : s->holds().objects()) line += " " + b->id();
            out.push_back(line);
        }
        for (const char* format : {"read == false", "rank >= 2 AND note == nil", "shelf.name == 'shelf 0'",
                                   "price > 2.5", "title == 'title 5'", "cover == nil"}) {
            std::string line = format;
            for (auto& b : realm.objects<Book>().filter(Predicate(format)).objects()) line += " " + b->id();
            out.push_back(line);
        }
        for (const char* key : {"title", "rank", "added", "price"})
            for (bool ascending : {true, false}) {
                std::string line = std::string("sorted ") + key;
                for (auto& b : realm.objects<Book>().sorted(key, ascending).objects()) line += " " + b->id();
                out.push_back(line);
            }
        return out;
    }

    void TearDown() override {
        ObjectStore::testing::limitRowCache();
        StoreTest::TearDown();
    }

    // Runs SQL on the store file through a connection of its own.
    void sql(const std::string& statement) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(config.path.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }

    // The first column of a query's first row on the store file (-1 for none).
    std::int64_t scalar(const std::string& query) {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(config.path.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        std::int64_t value = -1;
        if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            value = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_close(db);
        return value;
    }
};

TEST_F(LoadTest, AReopenedStoreAnswersAsTheStoreThatWroteItBeforeAndAfterChanges) {
    // Two files with the same objects: one changed as written, the other
    // changed after a reopen (every object read from the file first).
    Configuration written = config;
    written.path = dir + "/written.realm";
    auto reference = Realm::open(written);
    writeLibrary(*reference);
    {
        auto realm = open();
        writeLibrary(*realm);
        EXPECT_EQ(describe(*realm), describe(*reference));
    }
    auto realm = open();
    EXPECT_EQ(describe(*realm), describe(*reference));

    change(*reference);
    change(*realm);
    EXPECT_EQ(describe(*realm), describe(*reference));
    EXPECT_EQ(realm->object<Book>("b4")->rank(), 0);
    EXPECT_EQ(realm->object<Book>("b1")->value("note"), Value("note 1"));

    realm.reset();
    reference.reset();
    EXPECT_EQ(describe(*open()), describe(*Realm::open(written)));
}

TEST_F(LoadTest, ANoneStoredForAPropertyThatCannotHoldOneReadsAsItsDefault) {
    writeLibrary(*open());
    sql("UPDATE \"class_Book\" SET title = NULL, rank = NULL, added = NULL, cover = NULL WHERE id = 'b1'");
    auto realm = open();
    auto book = realm->object<Book>("b1");
    ASSERT_TRUE(book);
    auto expectDefaults = [&] {
        EXPECT_EQ(book->title(), "untitled");
        EXPECT_EQ(book->rank(), 0);
        EXPECT_EQ(book->value("title"), Value("untitled"));
        EXPECT_EQ(book->value("added"), Value(Foundation::Date{}));
        EXPECT_EQ(book->value("cover"), Value(Foundation::Data{}));
        EXPECT_EQ(book->value("note"), Value("note 1"));
    };
    expectDefaults();
    EXPECT_THAT(titles(realm->objects<Book>().filter("title == 'untitled'")), ElementsAre("untitled"));
    // A change makes the record's values from the columns: the same defaults.
    realm->write([&] { book->setRead(true); });
    expectDefaults();
}

TEST_F(LoadTest, AFileChangedUnderneathIsReadAgainAndOnlyItsChangesAreReported) {
    writeLibrary(*open());
    auto realm = open();
    auto all = realm->objects<Book>();
    auto changed = realm->object<Book>("b2");
    auto removed = realm->object<Book>("b6");
    std::vector<AnyCollectionChange> changes;
    auto token = all.any().observe([&](const AnyCollectionChange& c) { changes.push_back(c); });
    executor->drain();

    sql("UPDATE \"class_Book\" SET title = 'theirs' WHERE id = 'b2'; DELETE FROM \"class_Book\" WHERE id = 'b6'");
    EXPECT_TRUE(realm->refresh());
    EXPECT_EQ(changed->title(), "theirs");
    EXPECT_TRUE(removed->isInvalidated());
    EXPECT_EQ(realm->object<Book>("b6"), nullptr);
    EXPECT_EQ(realm->object<Book>("b3")->title(), "title 3");
    executor->drain();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_THAT(changes[1].deletions, ElementsAre(6));
    EXPECT_TRUE(changes[1].insertions.empty());
    EXPECT_THAT(changes[1].modifications, ElementsAre(2));
}

TEST_F(LoadTest, EveryTextReadsBackHoweverManyEmptyOnesTheRowsHave) {
    // Empty texts take almost no room in the file: read back, they outgrow
    // the room a load first gives a class's text.
    auto notes = std::make_shared<ObjectSchema>();
    notes->className = "Notes";
    notes->primaryKey = "id";
    notes->properties.push_back(Property::make("id", PropertyType::String));
    for (int i = 0; i < 12; ++i)
        notes->properties.push_back(Property::make("t" + std::to_string(i), PropertyType::String));
    config.objectTypes = Schema{notes};
    const int rows = 3000;
    {
        auto realm = open();
        realm->write([&] {
            for (int r = 0; r < rows; ++r)
                realm->create("Notes",
                              {{"id", std::to_string(r)}, {"t11", r % 500 ? "" : "last " + std::to_string(r)}});
        });
    }
    auto realm = open();
    auto all = realm->objects("Notes");
    ASSERT_EQ(all.count(), static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        auto note = all.at(static_cast<std::size_t>(r));
        ASSERT_EQ(note->value("id"), Value(std::to_string(r)));
        ASSERT_EQ(note->value("t0"), Value(""));
        ASSERT_EQ(note->value("t11"), Value(r % 500 ? std::string() : "last " + std::to_string(r)));
    }
}

TEST_F(LoadTest, TextsAndDataOfEveryLengthReadBackWhole) {
    // Lengths around where a length takes one, two and three bytes more.
    auto notes = std::make_shared<ObjectSchema>();
    notes->className = "Notes";
    notes->primaryKey = "id";
    notes->properties = {Property::make("id", PropertyType::String), Property::make("text", PropertyType::String),
                         Property::make("bytes", PropertyType::Data)};
    config.objectTypes = Schema{notes};
    const std::vector<std::size_t> lengths = {0, 1, 127, 128, 129, 16383, 16384, 16385, 70000};
    auto textOf = [](std::size_t n) {
        std::string t(n, 'a');
        for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<char>('a' + (i * 7 + n) % 26);
        return t;
    };
    auto bytesOf = [](std::size_t n) {
        Foundation::Data d(n);
        for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i * 31 + n);
        return d;
    };
    {
        auto realm = open();
        realm->write([&] {
            for (std::size_t n : lengths)
                realm->create("Notes", {{"id", std::to_string(n)}, {"text", textOf(n)}, {"bytes", bytesOf(n)}});
        });
    }
    auto realm = open();
    auto all = realm->objects("Notes");
    ASSERT_EQ(all.count(), lengths.size());
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::size_t n = lengths[i];
        SCOPED_TRACE(n);
        auto note = all.at(i);
        EXPECT_EQ(note->value("id"), Value(std::to_string(n)));
        EXPECT_EQ(note->value("text"), Value(textOf(n)));
        EXPECT_EQ(note->value("bytes"), Value(bytesOf(n)));
    }
    // Queries and sorts read the same texts from the columns.
    auto longest = all.sorted("id", false).filter(Predicate("text == %@", {textOf(70000)}));
    ASSERT_EQ(longest.count(), 1u);
    EXPECT_EQ(longest.at(0)->value("id"), Value("70000"));
}

TEST_F(LoadTest, DataTheFileKeepsAsNumbersReadsBackThoughItOutgrowsTheFile) {
    // SQLite keeps the integers 0 and 1 in no bytes at all, and gives them
    // as their digits where bytes are asked for: read so they need more room
    // than the file has, and the load makes it.
    auto notes = std::make_shared<ObjectSchema>();
    notes->className = "Notes";
    notes->primaryKey = "id";
    notes->properties.push_back(Property::make("id", PropertyType::String));
    for (int i = 0; i < 100; ++i)
        notes->properties.push_back(Property::make("d" + std::to_string(i), PropertyType::Data));
    config.objectTypes = Schema{notes};
    const int rows = 2000;
    {
        auto realm = open();
        realm->write([&] {
            for (int r = 0; r < rows; ++r) realm->create("Notes", {{"id", std::to_string(r)}});
        });
    }
    std::string set;
    for (int i = 0; i < 100; ++i) set += (i ? ", d" : "d") + std::to_string(i) + " = " + std::to_string(i % 2);
    sql("UPDATE \"class_Notes\" SET " + set + " WHERE id != '7'");
    auto realm = open();
    auto all = realm->objects("Notes");
    ASSERT_EQ(all.count(), static_cast<std::size_t>(rows));
    const Value none = Value(Foundation::Data{}), zero = Value(Foundation::Data{'0'}),
                one = Value(Foundation::Data{'1'});
    for (int r = 0; r < rows; ++r) {
        auto note = all.at(static_cast<std::size_t>(r));
        ASSERT_EQ(note->value("id"), Value(std::to_string(r)));
        ASSERT_EQ(note->value("d0"), r == 7 ? none : zero);
        ASSERT_EQ(note->value("d99"), r == 7 ? none : one);
    }
}

TEST_F(LoadTest, EveryCacheSizeGivesTheAnswersOfTheStoreThatWroteTheRows) {
    // Blocks of a few keys and no room beyond the last block read of each
    // class: most reads go to the file, as in a store far larger than the cache.
    const struct {
        std::int64_t blockKeys;
        std::size_t bytes;
    } sizes[] = {{256, std::size_t{8} << 20}, {1, 0}, {2, 0}, {3, 2000}, {5, 0}, {1, std::size_t{1} << 16}};
    Configuration written = config;
    written.path = dir + "/written.realm";
    auto reference = Realm::open(written);
    writeLibrary(*reference);
    const auto before = describe(*reference);
    change(*reference);
    const auto after = describe(*reference);
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        SCOPED_TRACE("blocks of " + std::to_string(sizes[i].blockKeys) + " keys, " + std::to_string(sizes[i].bytes) +
                     " bytes");
        ObjectStore::testing::limitRowCache(sizes[i].blockKeys, sizes[i].bytes);
        config.path = dir + "/store" + std::to_string(i) + ".realm";
        writeLibrary(*open());
        auto realm = open();
        EXPECT_EQ(describe(*realm), before);
        change(*realm);
        EXPECT_EQ(describe(*realm), after);
        realm.reset();
        EXPECT_EQ(describe(*open()), after);
    }
}

TEST_F(LoadTest, RowsLookedUpAloneInAClassLargerThanTheCacheReadAsWrittenThroughCommitsAndRefreshes) {
    // Blocks of 8 keys and no room: a lookup away from a pass reads its row
    // alone, and more rows are looked up than are kept so.
    ObjectStore::testing::limitRowCache(8, 0);
    const int count = 300;
    {
        auto realm = open();
        realm->write([&] {
            for (int i = 0; i < count; ++i) {
                auto book = std::make_shared<Book>("title " + std::to_string(i), i);
                book->setId("b" + std::to_string(i));
                realm->add(book);
                if (i % 3 == 0) {
                    auto shelf = std::make_shared<Shelf>("shelf " + std::to_string(i));
                    realm->add(shelf);
                    shelf->books().append(book);
                }
            }
        });
    }
    auto realm = open();
    auto all = realm->objects<Book>();
    auto shelves = realm->objects<Shelf>();
    std::vector<std::string> expected(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) expected[static_cast<std::size_t>(i)] = "title " + std::to_string(i);
    // Keys far apart and back again, and a shelf's list of one book each.
    // Each pass starts and ends with books that both changes below reach,
    // so rows kept from before a change are read first after it.
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < static_cast<std::size_t>(count); i += 35) order.push_back(i);
        for (int n = 0; n < 2 * count; ++n)
            order.push_back(static_cast<std::size_t>((n * 97 + n / count * 13) % count));
        for (std::size_t i = 0; i < static_cast<std::size_t>(count); i += 35) order.push_back(i);
        for (std::size_t i : order) {
            auto book = all.at(i);
            ASSERT_TRUE(book);
            ASSERT_EQ(book->title(), expected[i]) << "book " << i;
            ASSERT_EQ(book->rank(), static_cast<std::int64_t>(i));
            if (i % 3 == 0) {
                auto shelf = shelves.at(i / 3);
                ASSERT_EQ(shelf->books().count(), 1u);
                ASSERT_EQ(shelf->books().at<Book>(0)->id(), "b" + std::to_string(i));
            }
        }
    };
    check("read");
    realm->write([&] {
        for (int i = 0; i < count; i += 7) {
            all.at(static_cast<std::size_t>(i))->setTitle("mine " + std::to_string(i));
            expected[static_cast<std::size_t>(i)] = "mine " + std::to_string(i);
        }
    });
    check("after a commit");
    sql("UPDATE \"class_Book\" SET title = 'theirs ' || rank WHERE rank % 5 = 0");
    for (int i = 0; i < count; i += 5) expected[static_cast<std::size_t>(i)] = "theirs " + std::to_string(i);
    EXPECT_TRUE(realm->refresh());
    check("after a refresh");
}

// Another program's commits, as plain SQLite connections (or a copy of the
// store's own writer, which writes an owner's row with its lists) make them.
struct OtherCommits {
    const char* name;
    std::vector<const char*> commits;
};
const OtherCommits kOtherCommits[] = {
    {"insert", {"INSERT INTO \"class_Book\"(_key, id, title, rank) VALUES (5000, 'b40', 'added', 1)"}},
    {"delete", {"DELETE FROM \"class_Book\" WHERE id = 'b7'"}},
    {"modify", {"UPDATE \"class_Book\" SET title = 'theirs', rank = 7 WHERE id = 'b2'"}},
    {"link change",
     {"UPDATE \"class_Book\" SET shelf = (SELECT _key FROM \"class_Shelf\" WHERE id = 's1') WHERE id = 'b3'"}},
    {"list change",
     {"UPDATE \"class_Shelf\" SET name = name WHERE id = 's0';"
      "DELETE FROM \"list_Shelf_books\" WHERE owner = (SELECT _key FROM \"class_Shelf\" WHERE id = 's0')"
      " AND position = 0"}},
    {"many commits",
     {"INSERT INTO \"class_Book\"(_key, id, title, rank) VALUES (5000, 'b40', 'added', 1)",
      "UPDATE \"class_Book\" SET title = 'once' WHERE id IN ('b2', 'b4')",
      "DELETE FROM \"class_Book\" WHERE id IN ('b40', 'b11')",
      // Back as it was: no change at all.
      "UPDATE \"class_Book\" SET title = 'title 8' WHERE id = 'b4'",
      "UPDATE \"class_Book\" SET rank = 3 WHERE id = 'b2';"
      "INSERT INTO \"class_Book\"(_key, id, title, rank) VALUES (5001, 'b41', 'late', 2)"}},
};

// Keeps each book's title as a class observer is told of it.
class TitleObserver : public ClassObserver {
public:
    void willChange(const StoredValues& object, int) override { titles.erase(object.key()); }
    void didChange(const StoredValues& object, int) override {
        titles[object.key()] = object.value(Book::kTitle).asString();
    }
    void reset() override { wasReset = true; }
    std::map<std::int64_t, std::string> titles;
    bool wasReset = false;
};

TEST_F(LoadTest, AnotherProgramsCommitsReadFromTheLogOfChangedRowsAreToldAsComparingEveryRowTellsThem) {
    struct Told {
        std::vector<AnyCollectionChange> all, sorted, shelves;
    };
    auto indices = [](const std::vector<AnyCollectionChange>& changes) {
        std::vector<std::vector<std::size_t>> out;
        for (auto& c : changes) {
            out.push_back(c.deletions);
            out.push_back(c.insertions);
            out.push_back(c.modifications);
        }
        return out;
    };
    for (const auto& c : kOtherCommits) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::vector<std::size_t>>> told;
        std::vector<std::vector<std::string>> described;
        for (const bool trimmed : {false, true}) {
            SCOPED_TRACE(trimmed ? "log trimmed: every row compared" : "rows the log names");
            config.path = dir + "/" + c.name + (trimmed ? "-whole" : "-log") + ".realm";
            writeLibrary(*open());
            auto realm = open();
            Told t;
            auto t1 = realm->objects<Book>().any().observe([&](const AnyCollectionChange& ch) { t.all.push_back(ch); });
            auto t2 = realm->objects<Book>().sorted("title").any().observe(
                [&](const AnyCollectionChange& ch) { t.sorted.push_back(ch); });
            auto t3 =
                realm->objects<Shelf>().any().observe([&](const AnyCollectionChange& ch) { t.shelves.push_back(ch); });
            auto observer = std::static_pointer_cast<TitleObserver>(
                realm->classObserver("Book", "titles", [] { return std::make_shared<TitleObserver>(); }));
            realm->visit("Book", [&](const StoredValues& v) { observer->didChange(v, -1); });
            executor->drain();
            auto held = realm->object<Book>("b2");
            for (const char* commit : c.commits) sql(commit);
            if (trimmed) ObjectStore::testing::trimChangeLog(config.path);
            EXPECT_TRUE(realm->refresh());
            executor->drain();
            EXPECT_EQ(observer->wasReset, trimmed) << "the observer takes in the rows, not a rebuild";
            if (!trimmed) {
                std::map<std::int64_t, std::string> truth;
                realm->visit("Book", [&](const StoredValues& v) { truth[v.key()] = v.value(Book::kTitle).asString(); });
                EXPECT_EQ(observer->titles, truth);
            }
            EXPECT_EQ(describe(*realm), describe(*open()));
            EXPECT_EQ(held->isInvalidated(), !realm->object<Book>("b2"));
            described.push_back(describe(*realm));
            std::vector<std::vector<std::size_t>> all = indices(t.all);
            for (auto& v : indices(t.sorted)) all.push_back(v);
            for (auto& v : indices(t.shelves)) all.push_back(v);
            told.push_back(all);
        }
        EXPECT_EQ(told[0], told[1]);
        EXPECT_EQ(described[0], described[1]);
    }
}

// A file larger than its share of the row cache is opened without reading
// its keys: the open, the first delivery of every object of a class, a
// lookup and a query the file answers through its index read as many rows
// for 4,000 books as for 1,000. The keys are read once something needs
// them all (an add), and the observer's first change is told right.
TEST_F(LoadTest, ALargeFileIsOpenedAndObservedWithoutReadingItsKeys) {
    config.indexes = {{"Book", {{"shelf", false}, {"added", true}}}};
    std::vector<std::uint64_t> reads;
    for (const int n : {1000, 4000}) {
        SCOPED_TRACE(n);
        config.path = dir + "/books" + std::to_string(n) + ".realm";
        ObjectStore::testing::limitRowCache();
        {
            auto writer = open();
            writer->write([&] {
                auto shelf = std::make_shared<Shelf>("shelf");
                shelf->setValue("id", "s0");
                writer->add(shelf);
                for (int i = 0; i < n; ++i) {
                    auto book = std::make_shared<Book>("title " + std::to_string(i), i);
                    book->setId("b" + std::to_string(i));
                    book->setValue("added", Foundation::Date{1000.0 + (i * 7919) % n});
                    book->setRead(i % 3 == 0);
                    if (i % 2) book->setShelf(shelf);
                    writer->add(book);
                }
            });
        }
        ObjectStore::testing::limitRowCache(16, 0);  // the file is "large"
        const auto before = ObjectStore::testing::rowsRead();
        auto realm = open();
        std::vector<AnyCollectionChange> changes;
        auto token = realm->objects<Book>().any().observe([&](const AnyCollectionChange& c) { changes.push_back(c); });
        executor->drain();
        ASSERT_TRUE(realm->objectWithKey("Book", 2));
        ObjectStore::Realm::FileQuery query;
        query.className = "Book";
        query.equal = {{"shelf", Value(Realm::objectKey(*realm->object<Shelf>("s0")))}, {"read", Value(false)}};
        query.sortedBy = "added";
        query.descending = true;
        query.limit = 5;
        const auto keys = realm->keysFromFile(query);
        reads.push_back(ObjectStore::testing::rowsRead() - before);
        // What the objects answer, read whole.
        std::vector<std::int64_t> expected;
        for (auto& b : realm->objects<Book>()
                           .filter(Predicate("shelf.id == 's0' AND read == false"))
                           .sorted("added", false)
                           .objects()) {
            if (expected.size() == 5) break;
            expected.push_back(Realm::objectKey(*b));
        }
        ASSERT_TRUE(keys);
        EXPECT_EQ(*keys, expected);
        // An add reads the keys; the observer is told of it at the end.
        realm->write([&] {
            auto book = std::make_shared<Book>("late", 1);
            book->setId("late");
            realm->add(book);
        });
        EXPECT_FALSE(realm->keysFromFile(query)) << "the commit is not in the reader's version yet";
        executor->drain();
        ASSERT_EQ(changes.size(), 2u);
        EXPECT_THAT(changes[1].insertions, ElementsAre(static_cast<std::size_t>(n)));
        EXPECT_EQ(realm->objects<Book>().count(), static_cast<std::size_t>(n) + 1);
    }
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_LT(reads[0], 200u);
    EXPECT_EQ(reads[1], reads[0]);
}

// A large file opens without its keys read, so a damaged table shows at the
// first read of them: the next open reads them whole and meets the damage
// there, where the library's salvage runs.
TEST_F(LoadTest, KeysFoundDamagedAfterALazyOpenAreReadWholeAtTheNext) {
    constexpr int kBooks = 4000;
    writeBooks(kBooks);
    // A leaf page of the books' table in the middle of the file, overwritten.
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(config.path.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "SELECT pageno FROM dbstat WHERE name = 'class_Book' AND pagetype = 'leaf' "
                                     "ORDER BY pageno LIMIT 1 OFFSET 10",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
        const auto page = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
        sqlite3_stmt* size = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &size, nullptr);
        sqlite3_step(size);
        const auto pageSize = sqlite3_column_int64(size, 0);
        sqlite3_finalize(size);
        sqlite3_close(db);
        FILE* f = std::fopen(config.path.c_str(), "r+b");
        ASSERT_TRUE(f);
        std::fseek(f, static_cast<long>((page - 1) * pageSize), SEEK_SET);
        const std::string junk(static_cast<std::size_t>(pageSize), '\xff');
        std::fwrite(junk.data(), 1, junk.size(), f);
        std::fclose(f);
    }
    ObjectStore::testing::limitRowCache(16, 0);  // the file is "large"
    struct CacheSizesBack {
        ~CacheSizesBack() { ObjectStore::testing::limitRowCache(); }
    } back;
    {
        auto realm = open();
        EXPECT_THROW(realm->objects<Book>().count(), RealmError);
    }
    EXPECT_TRUE(std::filesystem::exists(config.path + ".check"));
    EXPECT_THROW(open(), RealmError);
}

TEST_F(LoadTest, AnotherProgramsCommitOfOneRowReadsAFewRowsHoweverLargeTheStore) {
    constexpr int kBooks = 3000;
    writeBooks(kBooks);
    auto realm = open();
    std::vector<AnyCollectionChange> changes;
    auto token = realm->objects<Book>().any().observe([&](const AnyCollectionChange& c) { changes.push_back(c); });
    executor->drain();
    auto refreshReads = [&](const std::string& statement, bool trim) {
        sql(statement);
        if (trim) ObjectStore::testing::trimChangeLog(config.path);
        const auto before = ObjectStore::testing::rowsRead();
        EXPECT_TRUE(realm->refresh());
        const auto read = ObjectStore::testing::rowsRead() - before;
        executor->drain();
        return read;
    };
    // The file's state (its classes and properties) and the row, not the table.
    EXPECT_LT(refreshReads("UPDATE \"class_Book\" SET title = 'theirs' WHERE id = 'b1500'", false), 60u);
    EXPECT_EQ(realm->object<Book>("b1500")->title(), "theirs");
    // The log trimmed: every row of both versions.
    EXPECT_GE(refreshReads("UPDATE \"class_Book\" SET title = 'again' WHERE id = 'b10'", true), 2u * kBooks);
    EXPECT_EQ(realm->object<Book>("b10")->title(), "again");
    // Covered again from the version the whole compare took.
    EXPECT_LT(refreshReads("DELETE FROM \"class_Book\" WHERE id = 'b20'", false), 60u);
    // A program that wrote without the log's triggers (they were gone).
    EXPECT_GE(refreshReads("DROP TRIGGER \"_vexil_log_Book_update\";"
                           "UPDATE \"class_Book\" SET title = 'unlogged' WHERE id = 'b30'",
                           false),
              2u * kBooks);
    EXPECT_EQ(realm->object<Book>("b30")->title(), "unlogged");
    ASSERT_EQ(changes.size(), 5u);
    EXPECT_THAT(changes[1].modifications, ElementsAre(1500));
    EXPECT_THAT(changes[2].modifications, ElementsAre(10));
    EXPECT_THAT(changes[3].deletions, ElementsAre(20));
    EXPECT_THAT(changes[4].modifications, ElementsAre(29));
}

// The log is only appended to, each writer trims it now and then, and its
// numbers only go up: a row changed again after a trim left its entry the
// only one still comes after the reader's mark. A file whose log has the
// first layout (an entry per row, renumbered by every change) gets the
// appended one at its next writable open, numbered on from the old.
TEST_F(LoadTest, TheLogOfChangedRowsStaysShortNumbersOnAndReplacesTheRowLayout) {
    constexpr int kBooks = 3000;
    constexpr std::int64_t kKept = 20000;  // entries the writers keep
    writeBooks(kBooks);
    auto realm = open();
    auto refreshReads = [&] {
        const auto before = ObjectStore::testing::rowsRead();
        EXPECT_TRUE(realm->refresh());
        return ObjectStore::testing::rowsRead() - before;
    };
    sql("UPDATE \"class_Book\" SET title = 'one' WHERE id = 'b5'");
    EXPECT_LT(refreshReads(), 60u);
    ObjectStore::testing::trimChangeLog(config.path);
    EXPECT_EQ(scalar("SELECT count(*) FROM _vexil_changes"), 1);
    sql("UPDATE \"class_Book\" SET title = 'two' WHERE id = 'b5'");
    EXPECT_LT(refreshReads(), 60u);
    EXPECT_EQ(realm->object<Book>("b5")->title(), "two");

    // Another program rewrites every title fourteen times; this instance
    // stays behind, further than the log keeps, and compares whole. The
    // store trims the log in its own commits.
    for (int round = 0; round < 14; ++round)
        sql("UPDATE \"class_Book\" SET title = 'round " + std::to_string(round) + "'");
    EXPECT_GE(refreshReads(), 2u * kBooks);
    EXPECT_EQ(realm->object<Book>("b2999")->title(), "round 13");
    {
        auto writer = open();
        for (int i = 0; i < 2; ++i)
            writer->write([&] {
                for (auto& book : writer->objects<Book>().objects()) book->setTitle("ours " + std::to_string(i));
            });
    }
    const std::int64_t entries = scalar("SELECT count(*) FROM _vexil_changes");
    EXPECT_GE(entries, kKept);
    EXPECT_LE(entries, 2 * kKept);
    realm.reset();

    // The first layout, as its version left the file.
    const std::int64_t oldNewest = scalar("SELECT max(seq) FROM _vexil_changes") + 500;
    std::string layout =
        "DROP TABLE _vexil_changes;"
        "CREATE TABLE _vexil_changes(seq INTEGER PRIMARY KEY AUTOINCREMENT, class TEXT NOT NULL, key INTEGER NOT NULL);"
        "CREATE UNIQUE INDEX _vexil_changes_row ON _vexil_changes(class, key);"
        "INSERT INTO _vexil_changes(seq, class, key) VALUES (" +
        std::to_string(oldNewest) + ", 'Book', 1);";
    for (const char* cls : {"Book", "Shelf"})
        for (const char* on : {"insert", "update", "delete"}) {
            const std::string row = std::string(on) == "delete" ? "OLD" : "NEW",
                              upper = on == std::string("insert")   ? "INSERT"
                                      : on == std::string("update") ? "UPDATE"
                                                                    : "DELETE";
            layout += std::string("DROP TRIGGER IF EXISTS _vexil_log_") + cls + "_" + on +
                      "; CREATE TRIGGER _vexil_log_" + cls + "_" + on + " AFTER " + upper + " ON class_" + cls +
                      " BEGIN DELETE FROM _vexil_changes WHERE class='" + cls + "' AND key=" + row +
                      "._key; INSERT INTO _vexil_changes(class, key) VALUES ('" + cls + "', " + row + "._key); END;";
        }
    sql(layout);
    realm = open();
    EXPECT_EQ(scalar("SELECT count(*) FROM sqlite_master WHERE name = '_vexil_changes_row'"), 0);
    EXPECT_GT(scalar("SELECT max(seq) FROM _vexil_changes"), oldNewest);
    refreshReads();
    sql("UPDATE \"class_Book\" SET title = 'three' WHERE id = 'b7'");
    EXPECT_LT(refreshReads(), 60u);
    EXPECT_EQ(realm->object<Book>("b7")->title(), "three");
    EXPECT_EQ(scalar("SELECT count(*) FROM _vexil_changes WHERE class = 'Book' AND key = " +
                     std::to_string(ObjectStore::Realm::objectKey(*realm->object<Book>("b7")))),
              1);
}

TEST_F(LoadTest, ACommitWhoseLogTrimFailsStillStoresItsRows) {
    // The log is past its length when this commit comes, and its trim fails
    // (as on a full disk): the rows are stored all the same, the log untrimmed.
    constexpr int kBooks = 3000;
    writeBooks(kBooks);
    for (int round = 0; round < 14; ++round)
        sql("UPDATE \"class_Book\" SET title = 'round " + std::to_string(round) + "'");
    sql("CREATE TRIGGER refuse_trim BEFORE DELETE ON _vexil_changes BEGIN"
        " SELECT RAISE(ABORT, 'database or disk is full'); END;");
    const std::int64_t before = scalar("SELECT count(*) FROM _vexil_changes");
    ASSERT_GT(before, 40000);
    auto realm = open();
    for (int i = 0; i < 2; ++i)
        EXPECT_NO_THROW(realm->write([&] {
            for (auto& book : realm->objects<Book>().objects()) book->setTitle("ours " + std::to_string(i));
        }));
    EXPECT_EQ(scalar("SELECT count(*) FROM \"class_Book\" WHERE title = 'ours 1'"), kBooks);
    EXPECT_EQ(scalar("SELECT count(*) FROM _vexil_changes"), before + 2 * kBooks);
}

TEST_F(LoadTest, RowsReadAfterAnotherConnectionCommitsAreTheInstancesVersionUntilARefresh) {
    // Blocks of two keys, none kept: each row read goes to the file.
    ObjectStore::testing::limitRowCache(2, 0);
    writeLibrary(*open());
    auto realm = open();
    std::vector<AnyCollectionChange> changes;
    auto token = realm->objects<Book>().any().observe([&](const AnyCollectionChange& c) { changes.push_back(c); });
    executor->drain();
    // Our own commit: its rows are read again from the version after it.
    realm->write([&] { realm->object<Book>("b1")->setTitle("mine"); });
    auto held = realm->object<Book>("b4");
    const auto ours = describe(*realm);

    // b2 shares a block with b1; b4 is held by a handle; b6 goes.
    sql("UPDATE \"class_Book\" SET title = 'theirs' WHERE id IN ('b2', 'b4', 'b9');"
        "DELETE FROM \"class_Book\" WHERE id = 'b6'");
    EXPECT_EQ(describe(*realm), ours);
    EXPECT_EQ(held->title(), "title 8");
    realm->write([&] { realm->object<Book>("b3")->setRank(7); });
    EXPECT_EQ(realm->object<Book>("b2")->title(), "theirs") << "a write starts from the newest version";
    EXPECT_EQ(held->title(), "theirs");
    EXPECT_EQ(realm->object<Book>("b6"), nullptr);
    EXPECT_EQ(realm->object<Book>("b1")->title(), "mine");
    // Their commit and ours since the last delivery come as one.
    executor->drain();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_THAT(changes[2].deletions, ElementsAre(6));
    EXPECT_THAT(changes[2].modifications, ElementsAre(2, 3, 4, 8));
}

TEST_F(LoadTest, AnotherConnectionsCommitJustAfterOursIsReportedRowByRow) {
    // Whatever rows the cache keeps: none, or the whole file.
    for (const std::size_t bytes : {std::size_t{0}, std::size_t{8} << 20}) {
        SCOPED_TRACE(bytes);
        ObjectStore::testing::limitRowCache(2, bytes);
        config.path = dir + "/store" + std::to_string(bytes) + ".realm";
        writeLibrary(*open());
        auto realm = open();
        std::vector<AnyCollectionChange> all, sorted;
        auto token = realm->objects<Book>().any().observe([&](const AnyCollectionChange& c) { all.push_back(c); });
        auto sortedToken = realm->objects<Book>().sorted("title").any().observe(
            [&](const AnyCollectionChange& c) { sorted.push_back(c); });
        executor->drain();
        auto b5 = realm->object<Book>("b5");
        auto b7 = realm->object<Book>("b7");
        // Lands just after our commit: changes one of the rows ours changed
        // (to other values) and others, removes one and adds one.
        ObjectStore::testing::afterNextCommit([&] {
            sql("UPDATE \"class_Book\" SET title = 'theirs' WHERE id IN ('b2', 'b5');"
                "UPDATE \"class_Book\" SET rank = 99 WHERE id = 'b9';"
                "DELETE FROM \"class_Book\" WHERE id = 'b7';"
                "INSERT INTO \"class_Book\"(_key, id, title, rank) VALUES (5000, 'b40', 'added', 1)");
        });
        realm->write([&] {
            b5->setTitle("mine");
            realm->object<Book>("b3")->setRank(30);
            realm->remove(realm->object<Book>("b11"));
        });
        // Until a refresh the instance is at its own commit.
        EXPECT_EQ(b5->title(), "mine");
        EXPECT_EQ(realm->object<Book>("b2")->title(), "title 10");
        EXPECT_FALSE(b7->isInvalidated());
        executor->drain();
        ASSERT_EQ(all.size(), 2u);
        EXPECT_THAT(all[1].deletions, ElementsAre(11));
        EXPECT_THAT(all[1].modifications, ElementsAre(3, 5));

        EXPECT_TRUE(realm->refresh());
        EXPECT_EQ(b5->title(), "theirs");
        EXPECT_EQ(realm->object<Book>("b2")->title(), "theirs");
        EXPECT_EQ(realm->object<Book>("b9")->rank(), 99);
        EXPECT_EQ(realm->object<Book>("b3")->rank(), 30);
        EXPECT_TRUE(b7->isInvalidated());
        EXPECT_EQ(b7->title(), "title 11") << "a removed object keeps its last values";
        ASSERT_TRUE(realm->object<Book>("b40"));
        EXPECT_EQ(describe(*realm), describe(*open()));
        executor->drain();
        // Theirs alone: b3, which only ours changed, is not reported again;
        // b5, which both changed, is.
        ASSERT_EQ(all.size(), 3u);
        EXPECT_THAT(all[2].deletions, ElementsAre(7));
        EXPECT_THAT(all[2].insertions, ElementsAre(10));
        EXPECT_THAT(all[2].modifications, ElementsAre(2, 5, 8));
        // By title (after ours: b5 "mine" first, then b0, b2, b7, b10 ...):
        // b2 moves to the front behind the added "added", b7 goes, b5 and b9
        // change in place.
        ASSERT_EQ(sorted.size(), 3u);
        EXPECT_THAT(sorted[2].deletions, ElementsAre(2, 3));
        EXPECT_THAT(sorted[2].insertions, ElementsAre(0, 1));
        EXPECT_THAT(sorted[2].modifications, ElementsAre(2, 10));
        EXPECT_FALSE(realm->refresh());
    }
}

TEST_F(LoadTest, ACancelledWriteLeavesRowsReadAfterItAsTheFileHasThem) {
    ObjectStore::testing::limitRowCache(2, 0);
    writeLibrary(*open());
    auto realm = open();
    const auto before = describe(*realm);
    realm->beginWrite();
    realm->object<Book>("b2")->setTitle("dropped");
    realm->remove(realm->object<Book>("b3"));
    auto added = std::make_shared<Book>("dropped", 1);
    added->setId("b20");
    realm->add(added);
    // Inside the write every read sees its changes, rows read from the file or not.
    EXPECT_THAT(titles(realm->objects<Book>().filter("title == 'dropped'")), ElementsAre("dropped", "dropped"));
    EXPECT_EQ(realm->objects<Book>().count(), 12u);
    realm->cancelWrite();
    EXPECT_EQ(describe(*realm), before);
    EXPECT_TRUE(added->isInvalidated());

    // A row the instance committed and a write changed again, read from the
    // file within the write (b1 and b2 share a block), then the write is
    // cancelled: the committed values stay.
    config.path = dir + "/second.realm";
    writeLibrary(*open());
    realm = open();
    realm->write([&] { realm->object<Book>("b2")->setTitle("committed"); });
    realm->beginWrite();
    realm->object<Book>("b2")->setTitle("dropped");
    EXPECT_EQ(realm->objects<Book>()[0]->title(), "title 0");
    EXPECT_EQ(realm->objects<Book>()[1]->title(), "title 5");
    realm->cancelWrite();
    EXPECT_THAT(titles(realm->objects<Book>().filter("title == 'dropped'")), ElementsAre());
    EXPECT_THAT(titles(realm->objects<Book>().filter("title == 'committed'")), ElementsAre("committed"));
}

TEST_F(LoadTest, AHandleLetGoOfOnAnotherThreadLeavesItsRowToBeReadAgain) {
    writeLibrary(*open());
    auto realm = open();
    auto book = realm->object<Book>("b5");
    auto again = realm->object<Book>("b5");
    EXPECT_TRUE(book->isSameObject(*again));
    again.reset();
    std::thread([held = std::move(book)]() mutable { held.reset(); }).join();
    auto fresh = realm->object<Book>("b5");
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->title(), "title 1");
    realm->write([&] { fresh->setTitle("after"); });
    EXPECT_EQ(realm->object<Book>("b5")->title(), "after");
}

// inotify as the machine gives it, with the user's instances used up, and
// with no watch left: another program's commit is seen in each.
struct InotifyCase {
    const char* name;
    int initError;
    int watchError;
};
constexpr InotifyCase kInotifyCases[] = {{"available", 0, 0}, {"no instance", EMFILE, 0}, {"no watch", 0, ENOSPC}};

class LoadTestInotify : public LoadTest {
protected:
    void TearDown() override {
        ObjectStore::testing::failInotify(0, 0);
        LoadTest::TearDown();
    }
};

TEST_F(LoadTestInotify, AnotherProgramsCommitReachesAnIdleInstanceThroughTheRunLoop) {
    // Another program tells this one nothing: its commits are seen through
    // the log's file changing, or, without inotify, the file's data version
    // checked every second, on the application's own run loop (the test
    // executor polls no descriptor, so this test runs without it).
    executor.reset();
    for (const auto& c : kInotifyCases) {
        SCOPED_TRACE(c.name);
        ObjectStore::testing::failInotify(c.initError, c.watchError);
        config.path = dir + "/" + c.name + ".realm";
        writeLibrary(*open());
        auto realm = open();
        std::vector<AnyCollectionChange> changes;
        auto token =
            realm->objects<Book>().any().observe([&](const AnyCollectionChange& ch) { changes.push_back(ch); });
        auto runUntil = [&](std::size_t count) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (changes.size() < count && std::chrono::steady_clock::now() < deadline)
                Foundation::RunLoop::main().runFor(0.05);
            return changes.size() >= count;
        };
        ASSERT_TRUE(runUntil(1));
        // A plain SQLite connection, as another program's would be.
        sql("UPDATE \"class_Book\" SET title = 'theirs' WHERE id = 'b2'");
        ASSERT_TRUE(runUntil(2)) << "no change seen";
        EXPECT_THAT(changes[1].modifications, ElementsAre(2));
        EXPECT_EQ(realm->object<Book>("b2")->title(), "theirs");
        token->invalidate();
    }
}

TEST_F(LoadTestInotify, WithoutInotifyEveryInstanceSeesAnotherProgramsCommitWithinASecond) {
    for (const auto& c : kInotifyCases) {
        if (!c.initError && !c.watchError) continue;
        SCOPED_TRACE(c.name);
        Foundation::DiagnosticsCapture capture;
        ObjectStore::testing::failInotify(c.initError, c.watchError);
        config.path = dir + "/" + c.name + ".realm";
        writeLibrary(*open());
        auto first = open();
        auto second = open();
        std::vector<std::string> seen;
        auto token1 = first->objects<Book>().any().observe([&](const AnyCollectionChange& ch) {
            if (!ch.modifications.empty()) seen.push_back("first");
        });
        auto token2 = second->objects<Book>().any().observe([&](const AnyCollectionChange& ch) {
            if (!ch.modifications.empty()) seen.push_back("second");
        });
        executor->drain();
        sql("UPDATE \"class_Book\" SET title = 'theirs' WHERE id = 'b2'");
        executor->drain();
        EXPECT_TRUE(seen.empty());
        executor->advance(1.0);
        EXPECT_THAT(seen, ::testing::UnorderedElementsAre("first", "second"));
        EXPECT_EQ(first->object<Book>("b2")->title(), "theirs");
        // Said once, however many instances and files poll.
        ASSERT_EQ(capture.systemLogLines().size(), 1u);
        EXPECT_NE(capture.systemLogLines()[0].find("every second"), std::string::npos);
        // Without instances nothing is polled: an idle process does not wake.
        token1->invalidate();
        token2->invalidate();
        first.reset();
        second.reset();
        executor->drain();
        EXPECT_EQ(executor->pendingCount(), 0u);
    }
}

TEST_F(LoadTestInotify, InstancesShareOneInotifyInstanceKeptWhenTheyGo) {
    ObjectStore::testing::failInotify(0, 0);
    auto inotifyDescriptors = [] {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:inotify") ++count;
        }
        return count;
    };
    const std::size_t before = inotifyDescriptors();
    writeLibrary(*open());
    auto a = open();
    auto b = open();
    config.path = dir + "/other.realm";
    writeLibrary(*open());
    auto c = open();
    EXPECT_EQ(inotifyDescriptors(), before + 1);
    a.reset();
    b.reset();
    c.reset();
    EXPECT_EQ(inotifyDescriptors(), before + 1);
    auto again = open();
    EXPECT_EQ(inotifyDescriptors(), before + 1);
}

}  // namespace
}  // namespace storetest
