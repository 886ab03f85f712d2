#include <gmock/gmock.h>
#include <sqlite3.h>

#include <thread>

#include "StoreTestSupport.h"

namespace storetest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Kind = AnyCollectionChange::Kind;

struct Recorder {
    std::vector<AnyCollectionChange> changes;
    std::function<void(const AnyCollectionChange&)> block() {
        return [this](const AnyCollectionChange& c) { changes.push_back(c); };
    }
    const AnyCollectionChange& last() const { return changes.back(); }
};

class NotificationTest : public StoreTest {};

TEST_F(NotificationTest, InitialDeliveryComesFromTheRunLoopThenUpdatesWithIndexes) {
    auto realm = open();
    auto books = addBooks(*realm, {{"a", 1}, {"b", 2}, {"c", 3}});
    Recorder rec;
    auto token = realm->objects("Book").sorted("rank").observe(rec.block());
    EXPECT_THAT(rec.changes, IsEmpty());
    executor->drain();
    ASSERT_EQ(rec.changes.size(), 1u);
    EXPECT_EQ(rec.last().kind, Kind::Initial);
    EXPECT_EQ(rec.last().results->count(), 3u);

    // insertion
    addBooks(*realm, {{"d", 0}});
    executor->drain();
    ASSERT_EQ(rec.changes.size(), 2u);
    EXPECT_EQ(rec.last().kind, Kind::Update);
    EXPECT_THAT(rec.last().insertions, ElementsAre(0));
    EXPECT_THAT(rec.last().deletions, IsEmpty());
    EXPECT_THAT(rec.last().modifications, IsEmpty());

    // modification in place (new positions)
    realm->write([&] { books[1]->setTitle("B"); });
    executor->drain();
    EXPECT_THAT(rec.last().modifications, ElementsAre(2));
    EXPECT_THAT(rec.last().insertions, IsEmpty());

    // deletion (old positions)
    realm->write([&] { realm->remove(books[0]); });
    executor->drain();
    EXPECT_THAT(rec.last().deletions, ElementsAre(1));
    EXPECT_THAT(rec.last().insertions, IsEmpty());
    EXPECT_THAT(rec.last().modifications, IsEmpty());
    EXPECT_EQ(rec.changes.size(), 4u);
}

TEST_F(NotificationTest, CommitsBeforeTheRunLoopTurnsAreCoalesced) {
    auto realm = open();
    auto books = addBooks(*realm, {{"a", 1}, {"b", 2}});
    Recorder rec;
    auto token = realm->objects("Book").observe(rec.block());
    executor->drain();
    // Two commits without a drain in between: the second beginWrite hands the
    // first change over synchronously, so each arrives once and in order.
    realm->write([&] { books[0]->setRank(5); });
    realm->write([&] { realm->add(std::make_shared<Book>("c", 3)); });
    executor->drain();
    ASSERT_EQ(rec.changes.size(), 3u);
    EXPECT_THAT(rec.changes[1].modifications, ElementsAre(0));
    EXPECT_THAT(rec.changes[2].insertions, ElementsAre(2));
}

TEST_F(NotificationTest, ChangesInPlaceAndAdditionsAtTheEndComeInOneUpdate) {
    auto realm = open();
    auto books = addBooks(*realm, {{"a", 1}, {"b", 2}, {"c", 3}});
    Recorder rec;
    auto token = realm->objects("Book").observe(rec.block());
    executor->drain();
    realm->write([&] {
        books[2]->setTitle("C");
        books[0]->setTitle("A");
        realm->add(std::make_shared<Book>("d", 4));
        realm->add(std::make_shared<Book>("e", 5));
    });
    executor->drain();
    ASSERT_EQ(rec.changes.size(), 2u);
    EXPECT_THAT(rec.last().modifications, ElementsAre(0, 2));
    EXPECT_THAT(rec.last().insertions, ElementsAre(3, 4));
    EXPECT_THAT(rec.last().deletions, IsEmpty());
}

TEST_F(NotificationTest, AnObjectMovedByItsSortKeyIsADeletionAndAnInsertion) {
    auto realm = open();
    auto books = addBooks(*realm, {{"a", 1}, {"b", 2}, {"c", 3}});
    Recorder rec;
    auto token = realm->objects("Book").sorted("rank").observe(rec.block());
    executor->drain();
    realm->write([&] { books[0]->setRank(10); });
    executor->drain();
    ASSERT_EQ(rec.changes.size(), 2u);
    EXPECT_THAT(rec.last().deletions, ElementsAre(0));
    EXPECT_THAT(rec.last().insertions, ElementsAre(2));
    EXPECT_THAT(rec.last().modifications, IsEmpty());
}

TEST_F(NotificationTest, FilteredResultsReportObjectsEnteringAndLeaving) {
    auto realm = open();
    auto books = addBooks(*realm, {{"a", 1}, {"b", 2}});
    Recorder rec;
    auto token = realm->objects("Book").filter("read == false").observe(rec.block());
    executor->drain();
    realm->write([&] { books[0]->setRead(true); });
    executor->drain();
    EXPECT_THAT(rec.last().deletions, ElementsAre(0));
    realm->write([&] { books[0]->setRead(false); });
    executor->drain();
    EXPECT_THAT(rec.last().insertions, ElementsAre(0));
    // A change to an object outside the result set delivers nothing.
    auto before = rec.changes.size();
    realm->write([&] { books[0]->setRead(true); });
    executor->drain();
    realm->write([&] { books[0]->setTitle("still read"); });
    executor->drain();
    EXPECT_EQ(rec.changes.size(), before + 1);
}

TEST_F(NotificationTest, CommitSkippingATokenHidesOnlyThatCommitFromThatObserver) {
    auto realm = open();
    Recorder skipped, other;
    auto skippedToken = realm->objects("Book").observe(skipped.block());
    auto otherToken = realm->objects("Book").observe(other.block());
    executor->drain();

    realm->beginWrite();
    realm->add(std::make_shared<Book>("quiet", 1));
    realm->commitWrite({skippedToken});
    executor->drain();
    EXPECT_EQ(skipped.changes.size(), 1u);
    ASSERT_EQ(other.changes.size(), 2u);
    EXPECT_THAT(other.last().insertions, ElementsAre(0));

    // A later, unskipped commit is reported relative to the skipped state.
    addBooks(*realm, {{"loud", 2}});
    executor->drain();
    ASSERT_EQ(skipped.changes.size(), 2u);
    EXPECT_THAT(skipped.last().insertions, ElementsAre(1));

    // A change still pending when a skipping write begins is delivered first.
    addBooks(*realm, {{"pending", 3}});
    realm->beginWrite();
    EXPECT_EQ(skipped.changes.size(), 3u);
    EXPECT_THAT(skipped.last().insertions, ElementsAre(2));
    realm->add(std::make_shared<Book>("quiet too", 4));
    realm->commitWrite({skippedToken});
    executor->drain();
    EXPECT_EQ(skipped.changes.size(), 3u);
}

// Every object of a class is observed from the commits' own changes; a
// filter that keeps everything goes through the full comparison of old and
// new results. Both must report the same positions, and the ones expected,
// whether commits are delivered one by one or coalesced (an observer on a
// queue other than the committing thread's).
TEST_F(NotificationTest, ChangesFromTheCommitsMatchTheFullComparison) {
    struct Step {
        const char* what;
        std::function<void(Realm&, std::vector<std::shared_ptr<Book>>&)> write;
    };
    auto add = [](const char* title) {
        return [title](Realm& realm, std::vector<std::shared_ptr<Book>>& books) {
            realm.write([&] {
                books.push_back(std::make_shared<Book>(title, 0));
                realm.add(books.back());
            });
        };
    };
    auto remove = [](std::vector<std::size_t> which) {
        return [which](Realm& realm, std::vector<std::shared_ptr<Book>>& books) {
            realm.write([&] {
                for (auto i : which) realm.remove(books[i]);
            });
        };
    };
    auto rank = [](std::vector<std::size_t> which) {
        return [which](Realm& realm, std::vector<std::shared_ptr<Book>>& books) {
            realm.write([&] {
                for (auto i : which) books[i]->setRank(books[i]->rank() + 1);
            });
        };
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // commits before one delivery (one each when not coalesced)
        std::vector<std::size_t> deletions, insertions, modifications;  // when coalesced
    };
    // Books 0..5 ("a".."f") at the start of each case.
    const std::vector<Case> cases = {
        {"an addition at the end", {{"add", add("g")}}, {}, {6}, {}},
        {"a removal in the middle", {{"remove", remove({2})}}, {2}, {}, {}},
        {"first and last removed, one added", {{"remove", remove({0, 5})}, {"add", add("g")}}, {0, 5}, {4}, {}},
        {"changed after a removal before them", {{"remove", remove({1})}, {"rank", rank({3, 4})}}, {1}, {}, {2, 3}},
        {"changed, then removed", {{"rank", rank({2, 3})}, {"remove", remove({2})}}, {2}, {}, {2}},
        {"added, then changed", {{"add", add("g")}, {"rank", rank({6, 0})}}, {}, {6}, {0}},
        {"added, then removed", {{"add", add("g")}, {"remove", remove({6, 4})}}, {4}, {}, {}},
        {"a change in one write and its removal in one",
         {{"both",
           [](Realm& realm, auto& books) {
               realm.write([&] {
                   books[1]->setRank(9);
                   realm.remove(books[1]);
                   books.push_back(std::make_shared<Book>("g", 0));
                   realm.add(books.back());
                   books[3]->setTitle("D");
               });
           }}},
         {1},
         {5},
         {2}},
    };
    auto same = [](const AnyCollectionChange& a, const AnyCollectionChange& b) {
        return a.deletions == b.deletions && a.insertions == b.insertions && a.modifications == b.modifications;
    };
    int run = 0;
    for (bool coalesced : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (coalesced ? " (coalesced)" : ""));
            config.path = dir + "/case-" + std::to_string(run++) + ".realm";
            auto realm = open();
            auto books = addBooks(*realm, {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}});
            auto queue = coalesced ? Foundation::DispatchQueue::makeSerial("observer") : nullptr;
            Recorder fromCommits, compared;
            auto t1 = realm->objects("Book").observe(fromCommits.block(), queue);
            auto t2 = realm->objects("Book").filter("TRUEPREDICATE").observe(compared.block(), queue);
            executor->drain();
            for (const auto& step : c.steps) {
                step.write(*realm, books);
                if (!coalesced) executor->drain();
            }
            executor->drain();
            ASSERT_EQ(fromCommits.changes.size(), compared.changes.size());
            for (std::size_t i = 0; i < compared.changes.size(); ++i)
                EXPECT_TRUE(same(fromCommits.changes[i], compared.changes[i])) << "update " << i;
            if (coalesced) {
                ASSERT_EQ(fromCommits.changes.size(), 2u);
                EXPECT_EQ(fromCommits.last().deletions, c.deletions);
                EXPECT_EQ(fromCommits.last().insertions, c.insertions);
                EXPECT_EQ(fromCommits.last().modifications, c.modifications);
            }
            t1.reset();
            t2.reset();
        }
    }
}

TEST_F(NotificationTest, ACommitOfOtherClassesOrASkippedOneReportsNothingAndLeavesLaterPositionsRight) {
    auto realm = open();
    auto books = addBooks(*realm, {{"a", 1}, {"b", 2}, {"c", 3}});
    auto queue = Foundation::DispatchQueue::makeSerial("observer");
    Recorder fromCommits, compared;
    auto t1 = realm->objects("Book").observe(fromCommits.block(), queue);
    auto t2 = realm->objects("Book").filter("TRUEPREDICATE").observe(compared.block(), queue);
    executor->drain();
    realm->write([&] { realm->add(std::make_shared<Shelf>("s")); });
    executor->drain();
    EXPECT_EQ(fromCommits.changes.size(), 1u);
    EXPECT_EQ(compared.changes.size(), 1u);

    // Skipped: a removal and an addition; then a reported removal.
    realm->beginWrite();
    realm->remove(books[0]);
    realm->add(std::make_shared<Book>("d", 4));
    realm->commitWrite({t1, t2});
    realm->write([&] { realm->remove(books[2]); });
    executor->drain();
    ASSERT_EQ(fromCommits.changes.size(), 2u);
    ASSERT_EQ(compared.changes.size(), 2u);
    EXPECT_THAT(fromCommits.last().deletions, ElementsAre(1));
    EXPECT_EQ(fromCommits.last().deletions, compared.last().deletions);
    EXPECT_THAT(fromCommits.last().insertions, IsEmpty());
}

// The observer cannot be given another writer's commit before a commit that
// skips it comes: its queue has not run, or it is inside its own callback.
// It must then get exactly the earlier change, at positions in what it holds
// (the last delivered objects with its own change made), and nothing of the
// skipping commit's own.
TEST_F(NotificationTest, ASkippingCommitHidesOnlyItsOwnChangeFromAnObserverStillWaitingForAnEarlierOne) {
    using Books = std::vector<std::shared_ptr<Book>>;
    struct Case {
        const char* name;
        std::function<void(Realm&, Books&)> own;  // the skipping write's body
        std::vector<std::size_t> deletions, insertions, modifications;
    };
    // Books a b c d; the earlier commit adds e, removes b and changes c:
    // now a c d e, before the observer's own change.
    const std::vector<Case> cases = {
        {"it adds f (held: a b c d f)",
         [](Realm& realm, Books&) { realm.add(std::make_shared<Book>("f", 0)); },
         {1},
         {3},
         {1}},
        {"it removes a (held: b c d)", [](Realm& realm, Books& books) { realm.remove(books[0]); }, {0}, {2}, {0}},
        {"it removes the e it was not told of (held: a b c d)",
         [](Realm& realm, Books& books) { realm.remove(books[4]); },
         {1},
         {},
         {1}},
        {"it removes the changed c (held: a b d)",
         [](Realm& realm, Books& books) { realm.remove(books[2]); },
         {1},
         {2},
         {}},
        {"it changes a, c and e in place (held: a b c d)",
         [](Realm&, Books& books) {
             for (std::size_t i : {0, 2, 4}) books[i]->setRank(7);
         },
         {1},
         {3},
         {1}},
    };
    int run = 0;
    // Keys unread at open (a large file's): the observer's baseline is read at the first change.
    for (bool lazyKeys : {false, true})
        for (bool inCallback : {false, true}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (inCallback ? " (inside its callback)" : " (its queue not run)") +
                             (lazyKeys ? ", keys read on first need" : ""));
                config.path = dir + "/skip-" + std::to_string(run++) + ".realm";
                std::vector<std::int64_t> keys;
                {
                    auto writer = open();
                    for (auto& book : addBooks(*writer, {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}))
                        keys.push_back(Realm::objectKey(*book));
                }
                if (lazyKeys) ObjectStore::testing::limitRowCache(16, 0);
                auto realm = open();
                if (lazyKeys) ObjectStore::testing::limitRowCache();
                Books books;
                for (auto key : keys)
                    books.push_back(std::dynamic_pointer_cast<Book>(realm->objectWithKey("Book", key)));
                Recorder rec;
                std::function<void()> inside;
                NotificationTokenRef token = realm->objects("Book").observe(
                    [&](const AnyCollectionChange& change) {
                        rec.changes.push_back(change);
                        if (inside) std::exchange(inside, nullptr)();
                    },
                    inCallback ? nullptr : Foundation::DispatchQueue::makeSerial("observer"));
                executor->drain();
                ASSERT_EQ(rec.changes.size(), 1u);
                // Another writer's commit, then the observer's own, which skips it.
                auto skipping = [&] {
                    realm->write([&] {
                        books.push_back(std::make_shared<Book>("e", 5));
                        realm->add(books.back());
                        realm->remove(books[1]);
                        books[2]->setTitle("C");
                    });
                    realm->beginWrite();
                    c.own(*realm, books);
                    realm->commitWrite({token});
                };
                if (inCallback) {
                    inside = skipping;
                    realm->write([&] { books[3]->setRank(9); });  // its callback runs for this
                } else {
                    skipping();
                }
                executor->drain();
                ASSERT_EQ(rec.changes.size(), inCallback ? 3u : 2u);
                EXPECT_EQ(rec.last().deletions, c.deletions);
                EXPECT_EQ(rec.last().insertions, c.insertions);
                EXPECT_EQ(rec.last().modifications, c.modifications);
                token.reset();
            }
        }
}

// Another connection's commit found as the skipping write begins is pending
// for every observer, also one on the writing thread's own queue.
TEST_F(NotificationTest, AnotherConnectionsCommitFoundAsASkippingWriteBeginsIsStillDelivered) {
    auto realm = open();
    auto books = addBooks(*realm, {{"a", 1}, {"b", 2}, {"c", 3}});
    Recorder rec;
    auto token = realm->objects("Book").observe(rec.block());
    executor->drain();
    const std::string changed = books[1]->id();
    std::thread([&] {
        auto other = Realm::open(config);
        other->write([&] {
            other->add(std::make_shared<Book>("theirs", 4));
            other->object<Book>(changed)->setTitle("B");
        });
    }).join();
    realm->beginWrite();
    realm->add(std::make_shared<Book>("mine", 5));
    books[0]->setTitle("A");
    realm->commitWrite({token});
    executor->drain();
    ASSERT_EQ(rec.changes.size(), 2u);
    EXPECT_THAT(rec.last().deletions, IsEmpty());
    EXPECT_THAT(rec.last().insertions, ElementsAre(3));
    EXPECT_THAT(rec.last().modifications, ElementsAre(1));
}

// A sorted result cannot take the skipping commit in on its own: it gets the
// whole change since its last delivery, the skipping commit's moves and
// additions too, its changes in place not.
TEST_F(NotificationTest, ASortedObserverStillWaitingGetsEverythingButTheSkippingCommitsChangesInPlace) {
    auto realm = open();
    auto books = addBooks(*realm, {{"a", 1}, {"b", 2}, {"c", 3}});
    auto queue = Foundation::DispatchQueue::makeSerial("observer");
    Recorder rec;
    auto token = realm->objects("Book").sorted("rank").observe(rec.block(), queue);
    executor->drain();
    realm->write([&] { books[2]->setTitle("C"); });
    realm->beginWrite();
    books[0]->setTitle("A");
    books[1]->setRank(0);
    realm->add(std::make_shared<Book>("mine", 9));
    realm->commitWrite({token});
    executor->drain();
    ASSERT_EQ(rec.changes.size(), 2u);
    // b a c mine, from a b c.
    EXPECT_THAT(rec.last().deletions, ElementsAre(1));
    EXPECT_THAT(rec.last().insertions, ElementsAre(0, 3));
    EXPECT_THAT(rec.last().modifications, ElementsAre(2));
}

TEST_F(NotificationTest, ReleasingTheTokenStopsDelivery) {
    auto realm = open();
    Recorder rec;
    auto token = realm->objects("Book").observe(rec.block());
    executor->drain();
    token.reset();
    addBooks(*realm, {{"a", 1}});
    executor->drain();
    EXPECT_EQ(rec.changes.size(), 1u);

    Recorder never;
    auto dropped = realm->objects("Book").observe(never.block());
    dropped->invalidate();
    executor->drain();
    EXPECT_THAT(never.changes, IsEmpty());
}

TEST_F(NotificationTest, LinkingObjectsAreObservable) {
    auto realm = open();
    auto shelf = std::make_shared<Shelf>("s");
    auto books = addBooks(*realm, {{"a", 1}, {"b", 2}});
    realm->write([&] { realm->add(shelf); });
    Recorder rec;
    auto token = shelf->holds().observe([&](const CollectionChange<Book>& c) {
        AnyCollectionChange any;
        any.kind = c.kind;
        any.insertions = c.insertions;
        rec.changes.push_back(any);
    });
    executor->drain();
    realm->write([&] { books[1]->setShelf(shelf); });
    executor->drain();
    ASSERT_EQ(rec.changes.size(), 2u);
    EXPECT_THAT(rec.last().insertions, ElementsAre(0));
}

TEST_F(NotificationTest, AStoreThatCanNoLongerBeReadDeliversAnErrorAndThenNothing) {
    auto realm = open();
    Recorder rec;
    auto token = realm->objects("Book").observe(rec.block());
    executor->drain();
    // Another program moves the file to a schema this instance does not know.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(config.path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE _vexil_meta SET value=9 WHERE key='schemaVersion'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    EXPECT_THROW(realm->refresh(), RealmError);
    executor->drain();
    ASSERT_EQ(rec.changes.size(), 2u);
    EXPECT_EQ(rec.last().kind, Kind::Error);
    ASSERT_TRUE(rec.last().error);
    EXPECT_EQ(rec.last().error->code, static_cast<long>(ErrorCode::schemaMismatch));
}

}  // namespace
}  // namespace storetest
