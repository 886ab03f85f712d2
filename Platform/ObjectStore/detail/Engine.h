#pragma once
// Internal: the store instance on its SQLite file, and its connections.
// Not for use outside Platform/ObjectStore; included through detail/Core.h.

#include <sqlite3.h>

#include <deque>
#include <map>
#include <thread>

#include "Platform/Foundation/WeakList.h"
#include "Platform/ObjectStore/detail/Notifiers.h"

namespace ObjectStore::detail {

// One SQLite connection of a store instance, with the statements prepared on it.
struct Connection {
    sqlite3* db = nullptr;
    // Statements of commits, prepared once: preparing them again for each
    // commit cost more than a small commit's own writing. By schema (held,
    // so its address is never another's); dropped after a failed commit.
    struct CachedWriter {
        SchemaRef schema;
        std::unique_ptr<RowWriter> writer;
    };
    std::unordered_map<const ObjectSchema*, CachedWriter> writers;
    std::unique_ptr<Statement> nextKeyStatement, readNextKeyStatement;
    // Starting a read, the connection's data version, and its transactions.
    std::unique_ptr<Statement> touch, dataVersion, begin, beginImmediate, commit;
    // Runs a statement prepared once (`sql` is the same for each `cached`).
    void run(std::unique_ptr<Statement>& cached, const char* sql);

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();
};

class RealmCore : public Graph {
public:
    static std::shared_ptr<RealmCore> open(const Configuration& configuration);
    ~RealmCore() override;

    const Configuration& configuration() const { return configuration_; }
    const Schema& schema() const { return schema_; }
    SchemaRef objectSchema(std::string_view className) const;
    const std::string& path() const { return path_; }
    // Opened for reading only: the file or its folder cannot be written.
    bool readOnly() const { return readOnly_; }

    void beginWrite();
    void commitWrite(const std::vector<NotificationTokenRef>& skip);
    void cancelWrite();
    // See Realm::changeMark, changedSince, fileValue and setFileValue.
    std::optional<std::int64_t> changeMark() const;
    std::optional<std::vector<std::int64_t>> changedSince(const std::string& className, std::int64_t mark);
    std::optional<std::string> fileValue(const std::string& key);
    std::optional<std::vector<std::int64_t>> keysFromFile(const Realm::FileQuery& query);
    void setFileValue(const std::string& key, std::string value);
    bool inWriteTransaction() const { return inWrite_; }

    bool refresh();
    bool primaryKeysFixed() const override { return true; }

    void addNotifier(const std::shared_ptr<Notifier>& notifier);
    void setAddedObjectsHook(const std::string& className, const std::string& name,
                             std::function<void(const std::vector<std::int64_t>&)> hook);
    void scheduleDelivery(const std::shared_ptr<Foundation::DispatchQueue>& queue);
    void deliverPending();

    // An instance on the thread of the main run loop refreshes from it when
    // another connection commits: told by the instances of this process,
    // and (outside the test executor, which polls no descriptor) by writes
    // to the file's log, seen through the process's one inotify instance;
    // where inotify cannot be had, its data version is checked every second.
    // Its version would otherwise hold back every later
    // commit's checkpoint for as long as it stays idle.
    void watchForCommits();
    void refreshFromRunLoop();

protected:
    void checkWritable() override;
    void willModify(Record& record) override;
    void didInsert(const std::shared_ptr<Record>& record) override;
    void willRemove(const std::shared_ptr<Record>& record) override;

private:
    struct Undo {
        std::shared_ptr<Record> record;
        bool inserted = false;
        bool removed = false;
        // Values before the first change; most entries (additions) have none.
        std::unique_ptr<std::vector<Value>> oldValues;
    };

    RealmCore() = default;
    std::unique_ptr<Connection> connect();
    // After a failed open: the connections close without folding the log
    // into the file.
    void leaveFileAsFound();
    void openFile();
    void prepareSchema();
    void migrate(const Schema& target);
    void loadAll();
    // The instance's version: a read transaction on `reader_`, held until the
    // next refresh or commit, so that rows read later are those of the
    // version the instance loaded. The checker's data version is taken on
    // both sides of its start: equal, nothing was committed in between.
    void beginSnapshot(Connection& connection);
    std::int64_t checkerVersion();
    static std::int64_t dataVersion(Connection& connection);
    // Another connection may have committed since the instance's version.
    bool fileMayHaveChanged();
    // Takes in what differs between the file as `from` and as `to` read it
    // (no `from`: every row kept counts as changed, and `to` is the
    // reader); `own`: keys this instance's commit changed (not reported again).
    void reloadFrom(Connection* from, Connection& to, const ChangeSet* own = nullptr);
    // After a reload that read the changed rows alone, once the reader holds
    // the version it took in: what observers and primary keys still lack of
    // those rows (their values as they are now). `abandon`: the reader did
    // not get there; they start again from the rows.
    void settleReload(bool abandon = false);
    // The file's log of changed rows has every class's triggers (made when
    // missing, on a store that can be written).
    void ensureChangeLog();
    // The configuration's indexes are in the file (made when missing, on a
    // store that can be written).
    void ensureIndexes();
    Connection& spare();
    // The instance takes the file's newest version: on the spare, compared
    // with the reader's version when another connection committed since
    // (`own`: changes of the last commit that the reader does not keep,
    // not reported again); the reader then begins it too. The log is
    // checkpointed in between when due.
    void advance(const ChangeSet* own);
    static int logWritten(void* core, sqlite3* db, const char* name, int frames);
    void writeChanges(Connection& connection);
    void rollbackMemory();
    void endWrite();
    void writeFileValues(Connection& connection);
    void deliverPendingOn(const std::shared_ptr<Foundation::DispatchQueue>& queue);
    bool deliverableHere(const Notifier& notifier) const;
    void markChanged(const ChangeSet& changes, const std::vector<NotificationTokenRef>& skip);
    void requireThread() const;
    // The write's added objects to their classes' hooks (see Realm::setAddedObjectsHook).
    void runAddedObjectsHooks();
    bool addedHooks_ = false;  // some class has one
    Undo& undoFor(const std::shared_ptr<Record>& record);
    Undo* existingUndo(const Record& record) {
        return record.undoWrite == static_cast<std::uint32_t>(writeNumber_) && record.undoSlot < undo_.size() &&
                       undo_[record.undoSlot].record.get() == &record
                   ? &undo_[record.undoSlot]
                   : nullptr;
    }

    Configuration configuration_;
    std::string path_;
    Schema schema_;
    std::thread::id thread_;
    bool readOnly_ = false;
    bool immutable_ = false;  // read-only without a log: opened with immutable=1

    // Three connections: `reader_` holds the instance's version (and is the
    // only one before the first refresh or write); `spare_` writes, or reads
    // the file's newest version at a refresh (trading places with the reader
    // then); `checker_` only tells whether anything was committed since.
    std::unique_ptr<Connection> reader_, spare_, checker_;
    std::unique_ptr<Statement> checkerStatement_;
    // The checker's data version at the instance's version (unknown: the
    // next refresh compares the file whole).
    std::int64_t checkerBaseline_ = 0;
    bool baselineKnown_ = false;
    // The spare's own data version at the instance's version with its
    // commits since (its commits leave it as it is): unknown after the
    // spare and the reader traded places.
    std::int64_t writerVersion_ = 0;
    bool writerVersionKnown_ = false;
    // The newest number of the file's log of changed rows at the reader's
    // version (or before it: a few rows more are compared then), when the
    // log is known to cover every change since.
    std::int64_t logSeq_ = 0;
    bool logKnown_ = false;
    // Rows this instance committed since it last looked at the log's length.
    std::size_t rowsSinceLogTrim_ = 0;
    // Values the open write sets in the file's meta table (Realm::setFileValue).
    std::map<std::string, std::string> pendingFileValues_;
    // Rows of the last reload read by key that observers and the primary
    // key index take in once the reader has their version.
    std::vector<std::pair<Table*, std::vector<std::int64_t>>> settling_;
    // Pages in the log after the last commit: our connections checkpoint it
    // themselves (see advance), from this size on.
    static constexpr int kCheckpointPages = 1000;
    int logPages_ = 0;
    std::uint64_t pageSize_ = 4096;
    // The log's file has grown past a checkpoint's worth (by any
    // connection's commits; it keeps its size when the log starts over).
    bool logIsLong() const;
    // Rows committed since the reader's version that are kept in memory
    // (see RowReader::update) before the reader moves on.
    static constexpr std::size_t kCommittedRows = 2048;
    // An open reads every table's keys of a file up to this share of the
    // row cache (1 MB), a larger one's on first need (see loadAll).
    static constexpr std::uint64_t kKeysReadAtOpenShare = 16;
    RowCache rows_;

    bool inWrite_ = false;
    // Undo log of the open write transaction, in the order of first change
    // (a deque: growing it moves no entry).
    std::deque<Undo> undo_;
    std::uint64_t writeNumber_ = 0;
    std::unordered_map<std::string, std::int64_t> nextKeysAtBegin_;

    Foundation::WeakList<Notifier> notifiers_;
    std::vector<std::shared_ptr<Foundation::DispatchQueue>> scheduled_;

    // Tells the other instances of this process that watch the file.
    void tellWatchersOfCommit();
    void stopWatching();
    bool watching_ = false;
    // Each class's next key as the file holds it (read at the first commit
    // that adds to the class; it only grows, so one a little old costs at
    // most a write), and the blocks of keys the open commit reserves.
    static constexpr std::int64_t kKeysReservedAhead = 1024;
    std::unordered_map<std::string, std::int64_t> storedNextKeys_;
    std::vector<std::pair<std::string, std::int64_t>> reservedInCommit_;
};

}  // namespace ObjectStore::detail
