// Other processes and threads: a writer killed mid-loop, and a writer whose
// commit an open instance picks up; the log, which must not grow without
// end, whether the instance writes or only watches; and the log's writes,
// held until a commit syncs them, which must be in the file before anyone
// could read them, and fail the commit when they cannot be made.

#include <gmock/gmock.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "StoreTestSupport.h"

namespace storetest {
namespace {

using ::testing::ElementsAre;

class DurabilityTest : public StoreTest {};

TEST_F(DurabilityTest, AProcessKilledDuringAWriteLoopLeavesEveryCommittedWriteReadable) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        try {
            auto realm = Realm::open(config);
            for (std::int32_t i = 0;; ++i) {
                // Two objects per transaction: half a transaction would show as an odd count.
                realm->beginWrite();
                realm->add(std::make_shared<Book>("even", 2 * i));
                realm->add(std::make_shared<Book>("odd", 2 * i + 1));
                realm->commitWrite();
                if (write(fds[1], &i, sizeof i) != sizeof i) _exit(3);
            }
        } catch (...) {
            _exit(2);
        }
    }
    close(fds[1]);
    std::int32_t reported = -1, n = 0;
    while (reported < 40 && read(fds[0], &n, sizeof n) == sizeof n) reported = n;
    ASSERT_EQ(reported, 40) << "the writer stopped early";
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
    while (read(fds[0], &n, sizeof n) == sizeof n) reported = n;
    close(fds[0]);

    auto realm = open();
    auto books = realm->objects<Book>().sorted("rank");
    std::size_t count = books.count();
    EXPECT_EQ(count % 2, 0u);
    // Every reported commit is there; at most one more committed before its report.
    EXPECT_GE(count, 2u * static_cast<std::size_t>(reported + 1));
    EXPECT_LE(count, 2u * static_cast<std::size_t>(reported + 2));
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(books[i]->rank(), static_cast<std::int64_t>(i));
        ASSERT_EQ(books[i]->title(), i % 2 ? "odd" : "even");
    }
    // The store stays writable after the crash.
    addBooks(*realm, {{"after", 1000}});
    EXPECT_EQ(realm->objects<Book>().count(), count + 1);
}

TEST_F(DurabilityTest, CommitsOfAnotherProcessAreSeenOnRefreshAndNotified) {
    auto realm = open();
    auto books = addBooks(*realm, {{"mine", 1}, {"changed", 2}, {"removed", 3}});
    std::vector<AnyCollectionChange> changes;
    auto token = realm->objects("Book").observe([&](const AnyCollectionChange& c) { changes.push_back(c); });
    executor->drain();

    std::string changedId = books[1]->id(), removedId = books[2]->id();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        try {
            auto other = Realm::open(config);
            other->write([&] {
                other->object<Book>(changedId)->setTitle("theirs");
                other->remove(other->object<Book>(removedId));
                other->add(std::make_shared<Book>("new", 4));
            });
        } catch (...) {
            _exit(2);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    EXPECT_TRUE(realm->refresh());
    EXPECT_EQ(books[1]->title(), "theirs");
    EXPECT_TRUE(books[2]->isInvalidated());
    executor->drain();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_THAT(changes[1].deletions, ElementsAre(2));
    EXPECT_THAT(changes[1].insertions, ElementsAre(2));
    EXPECT_THAT(changes[1].modifications, ElementsAre(1));
    EXPECT_FALSE(realm->refresh());
}

TEST_F(DurabilityTest, TheLogStartsOverAsCommitsGoOnWhileObjectsAreHeld) {
    // The instance holds a read of its version between commits; were it to
    // hold one from before a commit, the log could never start over.
    auto realm = open();
    auto held = addBooks(*realm, {{"held", 1}});
    const std::string text(16000, 'x');
    const std::string log = config.path + "-wal";
    std::uintmax_t largest = 0;
    for (int i = 0; i < 600; ++i) {
        realm->write([&] { realm->objects<Book>().first()->setTitle(text + std::to_string(i)); });
        largest = std::max(largest, std::filesystem::file_size(log));
    }
    EXPECT_EQ(held[0]->title(), text + "599");
    // SQLite checkpoints the log at 1,000 pages (4 MB); 600 commits of 16 KB
    // each would make it 10 MB.
    EXPECT_LT(largest, std::uintmax_t{6} << 20);
}

TEST_F(DurabilityTest, AnIdleInstanceMovesOnFromTheRunLoopAsAnotherThreadCommits) {
    // This instance only observes; another thread's instances write. Its
    // version would keep every later commit's checkpoint from taking the
    // whole log, which would then only grow.
    auto realm = open();
    auto held = addBooks(*realm, {{"held", 1}});
    std::vector<AnyCollectionChange> changes;
    auto token = realm->objects<Book>().any().observe([&](const AnyCollectionChange& c) { changes.push_back(c); });
    executor->drain();
    const std::string text(16000, 'x');
    const std::string log = config.path + "-wal";
    const std::string id = held[0]->id();
    std::uintmax_t largest = 0;
    for (int i = 0; i < 600; ++i) {
        std::thread([&] {
            auto other = Realm::open(config);
            other->write([&] { other->object<Book>(id)->setTitle(text + std::to_string(i)); });
        }).join();
        executor->drain();
        largest = std::max(largest, std::filesystem::file_size(log));
    }
    EXPECT_EQ(held[0]->title().substr(text.size()), "599") << "seen without a refresh of its own";
    ASSERT_EQ(changes.size(), 601u);
    EXPECT_THAT(changes.back().modifications, ElementsAre(0));
    // As in the test above: 600 commits of 16 KB each would make it 10 MB.
    EXPECT_LT(largest, std::uintmax_t{6} << 20);
}

// Another program's connection, as a tool or a second copy reads the file.
class OtherConnection {
public:
    explicit OtherConnection(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    }
    ~OtherConnection() { sqlite3_close(db_); }
    // The first row's first column as text, or the error.
    std::string query(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return sqlite3_errmsg(db_);
        const int rc = sqlite3_step(st);
        std::string out = rc == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                                           : std::string("error: ") + sqlite3_errmsg(db_);
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

TEST_F(DurabilityTest, ACommitReachesTheLogInOneWriteThatAnotherProgramReadsAtOnce) {
    auto realm = open();
    addBooks(*realm, {{"first", 1}});
    OtherConnection other(config.path);
    const std::string books = "SELECT count(*) || ' ' || total(length(title)) FROM \"class_Book\"";
    EXPECT_EQ(other.query(books), "1 5.0");

    const auto before = ObjectStore::testing::logWritesMade();
    addBooks(*realm, {{"second", 2}});
    EXPECT_EQ(ObjectStore::testing::logWritesMade() - before, 1u) << "a small commit's pages in one write";
    EXPECT_EQ(other.query(books), "2 11.0");

    // A commit of more pages than one write takes.
    std::vector<std::pair<std::string, std::int64_t>> many;
    for (int i = 0; i < 300; ++i) many.emplace_back(std::string(4000, static_cast<char>('a' + i % 26)), 10 + i);
    addBooks(*realm, many);
    EXPECT_EQ(other.query(books), "302 1200011.0");
    EXPECT_EQ(other.query("SELECT count(*) FROM \"class_Book\" WHERE length(title) = 4000 AND"
                          " substr(title, 4000) = char(97 + (rank - 10) % 26)"),
              "300");
    EXPECT_EQ(other.query("PRAGMA integrity_check"), "ok");
}

// A connection through the same layer that does not sync each commit (as
// a tool might open it) publishes only frames already in the file; one
// whose transaction spills pages to the log reads them back.
TEST_F(DurabilityTest, AConnectionThatDoesNotSyncPublishesOnlyWhatIsInTheLog) {
    const std::string path = dir + "/unsynced.sqlite";
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                              ObjectStore::testing::storeFileLayer()),
              SQLITE_OK);
    auto exec = [&](const std::string& sql) {
        char* error = nullptr;
        const int rc = sqlite3_exec(writer, sql.c_str(), nullptr, nullptr, &error);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
        sqlite3_free(error);
    };
    exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; CREATE TABLE t(v TEXT)");
    OtherConnection other(path);
    for (int i = 1; i <= 20; ++i) {
        exec("INSERT INTO t VALUES (printf('%.3000c', 'x'))");
        ASSERT_EQ(other.query("SELECT count(*) || ' ' || total(length(v)) FROM t"),
                  std::to_string(i) + " " + std::to_string(3000 * i) + ".0");
    }
    exec("PRAGMA cache_size=2; BEGIN");
    for (int i = 0; i < 200; ++i) exec("INSERT INTO t VALUES (printf('%.3000c', 'y'))");
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(writer, "SELECT count(*) FROM t WHERE v = printf('%.3000c', 'y')", -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 200);
    sqlite3_finalize(st);
    exec("COMMIT");
    EXPECT_EQ(other.query("SELECT count(*) FROM t"), "220");
    EXPECT_EQ(other.query("PRAGMA integrity_check"), "ok");
    sqlite3_close(writer);
}

// The log cannot grow (as on a full disk, here the process's file size
// limit): the commit is refused, nothing of it is kept, and the store takes
// the next commit once it can.
TEST_F(DurabilityTest, ACommitWhoseLogCannotBeWrittenIsRefusedAndTheStoreGoesOn) {
    addBooks(*open(), {{"before", 1}});
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        try {
            auto realm = Realm::open(config);
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            const rlim_t unlimited = limit.rlim_cur;
            limit.rlim_cur = 1;
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
            bool refused = false;
            try {
                realm->write([&] { realm->add(std::make_shared<Book>("refused", 2)); });
            } catch (const RealmError&) {
                refused = true;
            }
            limit.rlim_cur = unlimited;
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(4);
            if (!refused) _exit(3);
            if (realm->objects<Book>().count() != 1) _exit(5);
            realm->write([&] { realm->add(std::make_shared<Book>("after", 3)); });
        } catch (...) {
            _exit(2);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    auto realm = open();
    realm->refresh();
    auto books = realm->objects<Book>().sorted("rank");
    ASSERT_EQ(books.count(), 2u);
    EXPECT_EQ(books[0]->title(), "before");
    EXPECT_EQ(books[1]->title(), "after");
    EXPECT_EQ(OtherConnection(config.path).query("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace storetest
