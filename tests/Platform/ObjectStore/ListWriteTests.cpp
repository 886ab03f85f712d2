// What a list change writes to the file: the rows it changes, positions kept
// 0..n-1 per owner (what every reader, older ones too, orders by).

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <functional>

#include "StoreTestSupport.h"

namespace storetest {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A plain SQLite connection on the store's file, as another program has it.
class RawFile {
public:
    // Opening failures are recorded as test failures rather than thrown, so the test goes on with
    // whatever handle sqlite3_open left, and the destructor closes it either way.
    explicit RawFile(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
    ~RawFile() { sqlite3_close(db_); }
    void exec(const std::string& sql) {
        char* error = nullptr;
        // SQLite's error text is streamed into the failure message; sqlite3_free accepts the null
        // left on success.
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
        sqlite3_free(error);
    }
    std::int64_t integer(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
        // Only the first column of the first row is read; a query that yields no row gives -1.
        std::int64_t out = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        return out;
    }
    // The shelf's rows as (position, book key), in position order.
    std::vector<std::pair<std::int64_t, std::int64_t>> rows(std::int64_t owner) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(
            sqlite3_prepare_v2(db_, "SELECT position, value FROM list_Shelf_books WHERE owner=? ORDER BY position", -1,
                               &st, nullptr),
            SQLITE_OK);
        // Rows are filtered by the bound owner key and ordered by position, so a caller can
        // compare index i with position i directly.
        sqlite3_bind_int64(st, 1, owner);
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        while (sqlite3_step(st) == SQLITE_ROW)
            out.emplace_back(sqlite3_column_int64(st, 0), sqlite3_column_int64(st, 1));
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

class ListWriteTest : public StoreTest {
protected:
    // Opens the store, adds count books titled "t0" to "t<count-1>", and appends each one to a new
    // shelf in a single write. The model then starts equal to the list.
    void fill(std::size_t count) {
        realm = open();
        std::vector<std::pair<std::string, std::int64_t>> specs;
        for (std::size_t i = 0; i < count; ++i) specs.emplace_back("t" + std::to_string(i), i);
        books = addBooks(*realm, specs);
        shelf = std::make_shared<Shelf>("s");
        realm->write([&] {
            realm->add(shelf);
            for (auto& b : books) shelf->books().append(b);
        });
        // Copies the vector of pointers, so later edits to model leave books as filled.
        model = books;
    }
    std::vector<std::string> listed() const {
        std::vector<std::string> out;
        auto list = shelf->books();
        // Reads the list as the store gives it, one title per index, for comparison with
        // modelTitles().
        for (std::size_t i = 0; i < list.count(); ++i) out.push_back(list.at<Book>(i)->title());
        return out;
    }
    std::vector<std::string> modelTitles() const {
        std::vector<std::string> out;
        for (auto& b : model) out.push_back(b->title());
        return out;
    }
    // The file holds the model: positions 0..n-1, each the model's book.
    void expectFileHoldsModel(RawFile& raw) {
        // The ASSERT on size returns from this helper only, so the index loop never runs past
        // either side.
        auto rows = raw.rows(Realm::objectKey(*shelf));
        ASSERT_EQ(rows.size(), model.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Positions must run exactly 0..n-1 with no gaps, not merely keep their order.
            EXPECT_EQ(rows[i].first, static_cast<std::int64_t>(i));
            EXPECT_EQ(rows[i].second, Realm::objectKey(*model[i])) << "at " << i;
        }
    }

    std::shared_ptr<Realm> realm;
    std::vector<std::shared_ptr<Book>> books, model;
    std::shared_ptr<Shelf> shelf;
};

TEST_F(ListWriteTest, AListChangeWritesTheRowsAtAndAfterItsPointAndReadsBackInOrder) {
    // A change used to delete the owner's whole list and write it again: an
    // append to a list of n wrote 2n+1 rows.
    constexpr std::size_t n = 300;
    fill(n);
    RawFile raw(config.path);
    // Each insert, delete and update on the list table adds one to test_writes.n, so n counts
    // every row write made since it was last reset.
    raw.exec(
        "CREATE TABLE test_writes(n INTEGER); INSERT INTO test_writes VALUES (0);"
        "CREATE TRIGGER test_i AFTER INSERT ON list_Shelf_books BEGIN UPDATE test_writes SET n=n+1; END;"
        "CREATE TRIGGER test_d AFTER DELETE ON list_Shelf_books BEGIN UPDATE test_writes SET n=n+1; END;"
        "CREATE TRIGGER test_u AFTER UPDATE ON list_Shelf_books BEGIN UPDATE test_writes SET n=n+1; END;");
    auto extra = addBooks(*realm, {{"x0", 0}, {"x1", 1}, {"x2", 2}});
    using Edit = std::function<void(List&, std::vector<std::shared_ptr<Book>>&)>;
    struct Case {
        const char* what;
        Edit edit;
        // This is an upper bound: each row at or after the change point may be rewritten as a
        // delete plus an insert (2), plus 1 for the row added or removed. For example, after the
        // append the list has 301 rows, so an insert at 296 shifts 296..300: 1 + 2*5 = 11.
        std::int64_t mostRows;
    };
    const Case cases[] = {
        {"append", [&](List& l, auto& m) { l.append(extra[0]), m.push_back(extra[0]); }, 1},
        {"insert near the end",
         [&](List& l, auto& m) { l.insert(n - 4, extra[1]), m.insert(m.begin() + (n - 4), extra[1]); }, 1 + 2 * 5},
        {"remove near the end", [&](List& l, auto& m) { l.remove(n - 2), m.erase(m.begin() + (n - 2)); }, 1 + 2 * 3},
        {"remove the last", [&](List& l, auto& m) { l.remove(m.size() - 1), m.pop_back(); }, 1},
        {"move within the list (remove, insert)",
         [&](List& l, auto& m) {
             auto moved = m[20];
             l.remove(20), m.erase(m.begin() + 20);
             l.insert(10, moved), m.insert(m.begin() + 10, moved);
         },
         2 * 11},
        {"insert at the front", [&](List& l, auto& m) { l.insert(0, extra[2]), m.insert(m.begin(), extra[2]); },
         1 + 2 * static_cast<std::int64_t>(n)},
        {"remove the first", [&](List& l, auto& m) { l.remove(0), m.erase(m.begin()); }, 1 + 2 * std::int64_t{n}},
        {"appends and removals in one write",
         [&](List& l, auto& m) {
             l.append(extra[1]), m.push_back(extra[1]);
             l.remove(m.size() - 3), m.erase(m.end() - 3);
             l.append(extra[2]), m.push_back(extra[2]);
         },
         2 * 3 + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter is reset before each case so its bound covers only that case's single write.
        raw.exec("UPDATE test_writes SET n=0");
        realm->write([&] {
            auto list = shelf->books();
            c.edit(list, model);
        });
        EXPECT_LE(raw.integer("SELECT n FROM test_writes"), c.mostRows);
        EXPECT_THAT(listed(), ElementsAreArray(modelTitles()));
        expectFileHoldsModel(raw);
    }
    raw.exec("UPDATE test_writes SET n=0");
    // After removeAll, the empty model makes expectFileHoldsModel require zero rows for the owner.
    realm->write([&] { shelf->books().removeAll(); });
    model.clear();
    expectFileHoldsModel(raw);
    // A list set whole still reads back as set.
    realm->write([&] {
        for (auto& b : {books[3], books[1], books[2]}) shelf->books().append(b);
    });
    model = {books[3], books[1], books[2]};
    expectFileHoldsModel(raw);
    // Every handle to the store's objects and the realm itself is dropped, so the reopen reads the
    // list from the file alone.
    const auto id = shelf->id();
    shelf.reset();
    books.clear(), extra.clear();
    realm.reset();
    realm = open();
    shelf = realm->object<Shelf>(id);
    EXPECT_THAT(listed(), ElementsAre("t3", "t1", "t2"));
}

TEST_F(ListWriteTest, CancelledOrFailedListChangesLeaveTheListInMemoryAndFile) {
    fill(50);
    RawFile raw(config.path);
    // This one lambda is reused for a cancelled write, a failed commit and a successful one.
    auto change = [&] {
        auto list = shelf->books();
        list.append(books[7]);
        list.insert(3, books[9]);
        list.remove(0);
    };
    realm->beginWrite();
    change();
    realm->cancelWrite();
    EXPECT_THAT(listed(), ElementsAreArray(modelTitles()));
    expectFileHoldsModel(raw);

    // The test expects the next commit to fail and the write to throw RealmError, with memory and
    // file both left at the filled list.
    ObjectStore::testing::failNextCommits(1);
    EXPECT_THROW(realm->write(change), RealmError);
    EXPECT_THAT(listed(), ElementsAreArray(modelTitles()));
    expectFileHoldsModel(raw);

    // The next commit writes from the list as it was, with statements made again.
    realm->write(change);
    // The model replays the edits in the same order. From t0..t49: append t7 at the end, insert t9
    // at 3, then drop index 0, giving t1, t2, t9, t3, …, t49, t7.
    model.push_back(books[7]);
    model.insert(model.begin() + 3, books[9]);
    model.erase(model.begin());
    EXPECT_THAT(listed(), ElementsAreArray(modelTitles()));
    expectFileHoldsModel(raw);
}

TEST_F(ListWriteTest, AListLaidOutWithGapsByAnotherProgramIsWrittenWholeOnItsNextChange) {
    fill(6);
    {
        RawFile raw(config.path);
        // The two updates keep the order but spread the positions out. Position 0 becomes -1 and
        // then 5; position 5 becomes -6 and then 55; so the six rows sit at 5, 15, …, 55.
        raw.exec(
            "UPDATE list_Shelf_books SET position=-1-position;"
            "UPDATE list_Shelf_books SET position=(-1-position)*10+5");
    }
    // Reopening makes the store read the gapped layout from the file; the ASSERT checks that the
    // order alone gives the right list.
    realm.reset();
    const auto id = shelf->id();
    shelf.reset();
    realm = open();
    shelf = realm->object<Shelf>(id);
    ASSERT_THAT(listed(), ElementsAreArray(modelTitles()));
    // After this single change the file must again hold positions 0..5 (t0, t2, t3, t4, t5, t0),
    // so every row of the list is written, not only those after the change.
    realm->write([&] {
        shelf->books().append(books[0]);
        shelf->books().remove(1);
    });
    model.push_back(books[0]);
    model.erase(model.begin() + 1);
    EXPECT_THAT(listed(), ElementsAreArray(modelTitles()));
    RawFile raw(config.path);
    expectFileHoldsModel(raw);
}

}  // namespace
}  // namespace storetest
