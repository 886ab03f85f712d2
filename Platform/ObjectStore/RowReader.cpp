// Reading rows from the file a block at a time, and the cache of blocks the
// readers share.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "Platform/ObjectStore/detail/Core.h"
#include "Platform/ObjectStore/detail/FileFormat.h"
#include "Platform/ObjectStore/detail/Sqlite.h"

namespace ObjectStore::detail {

// The rows of one block: keys [first, first + kBlockKeys) as the file has
// them, in key order. Blocks are linked from newest to oldest use.
struct RowReader::Block {
    Block(SchemaRef schema, std::int64_t keys) : columns(std::move(schema), static_cast<std::size_t>(keys)) {
        this->keys.reserve(static_cast<std::size_t>(keys));
    }
    RowReader* owner = nullptr;
    std::int64_t first = 0;
    std::vector<std::int64_t> keys;
    ColumnSet columns;
    // The rows' lists are in `columns` (read on first use, see readLists).
    bool listsRead = true;
    std::size_t bytes = 0;
    Block* newer = nullptr;
    Block* older = nullptr;

    // The row of a key; false when the block has none.
    bool rowOf(std::int64_t key, std::size_t& row) const {
        // Keys without gaps sit at their offset from the first.
        const auto at = static_cast<std::size_t>(key - first);
        if (at < keys.size() && keys[at] == key) {
            row = at;
            return true;
        }
        auto it = std::lower_bound(keys.begin(), keys.end(), key);
        if (it == keys.end() || *it != key) return false;
        row = static_cast<std::size_t>(it - keys.begin());
        return true;
    }
};

RowReader::RowReader(RowCache& cache, SchemaRef schema)
    : cache_(cache), schema_(std::move(schema)), blocks_(cache.blockKeys()) {}

RowReader::Block* RowReader::BlockIndex::find(std::int64_t first) const {
    const std::int64_t index = first / blockKeys_;
    if (index >= 0 && index < kNear)
        return static_cast<std::size_t>(index) < near_.size() ? near_[static_cast<std::size_t>(index)] : nullptr;
    auto it = far_.find(first);
    return it == far_.end() ? nullptr : it->second;
}

void RowReader::BlockIndex::put(std::int64_t first, Block* block) {
    const std::int64_t index = first / blockKeys_;
    if (index < 0 || index >= kNear) {
        far_[first] = block;
        return;
    }
    if (static_cast<std::size_t>(index) >= near_.size()) near_.resize(static_cast<std::size_t>(index) + 1);
    near_[static_cast<std::size_t>(index)] = block;
}

void RowReader::BlockIndex::erase(std::int64_t first) {
    const std::int64_t index = first / blockKeys_;
    if (index < 0 || index >= kNear)
        far_.erase(first);
    else if (static_cast<std::size_t>(index) < near_.size())
        near_[static_cast<std::size_t>(index)] = nullptr;
}

RowReader::~RowReader() {
    forget();
    cache_.dropSpare(*this);
}

void RowReader::dropStatements() {
    for (Statements& s : statements_) s = Statements{};
}

namespace {
// Marks a one-row block that holds no row's read.
constexpr std::int64_t kNoKey = INT64_MIN;
}  // namespace

void RowReader::forget() {
    blocks_.forEach([&](Block* block) { cache_.giveBack(block); });
    blocks_.clear();
    last_ = nullptr;
    for (auto& single : singles_) {
        single->first = kNoKey;
        single->keys.clear();
    }
    lastSingle_ = nullptr;
}

void RowReader::forget(std::int64_t key) {
    for (auto& single : singles_)
        if (single->first == key) {
            single->first = kNoKey;
            single->keys.clear();
            if (lastSingle_ == single.get()) lastSingle_ = nullptr;
        }
    const std::int64_t first = cache_.blockStart(key);
    Block* block = blocks_.find(first);
    if (!block) return;
    if (last_ == block) last_ = nullptr;
    cache_.giveBack(block);
    blocks_.erase(first);
}

std::string RowReader::rowQuery(const std::string& where) {
    // The same columns, in the same order, as a whole read of the class.
    std::string sql = "SELECT _key";
    columnOf_.assign(schema_->properties.size(), -1);
    int column = 1;
    for (std::size_t i = 0; i < schema_->properties.size(); ++i) {
        const Property& p = schema_->properties[i];
        if (!p.isStored() || p.isArray) continue;
        sql += ", " + quoted(p.name);
        columnOf_[i] = column++;
    }
    return sql + " FROM " + quoted("class_" + schema_->className) + where + " ORDER BY _key";
}

RowReader::Statements& RowReader::prepared() {
    sqlite3* db = cache_.connection();
    for (Statements& s : statements_)
        if (s.db == db) return s;
    // A connection not seen yet takes the place of the one used longest ago.
    Statements& s = statements_[nextStatements_];
    nextStatements_ = (nextStatements_ + 1) % std::size(statements_);
    s = Statements{};
    s.rows = std::make_unique<Statement>(db, rowQuery(" WHERE _key >= ? AND _key < ?"));
    s.row = std::make_unique<Statement>(db, rowQuery(" WHERE _key = ?"));
    for (std::size_t i = 0; i < schema_->properties.size(); ++i) {
        const Property& p = schema_->properties[i];
        if (!p.isStored() || !p.isArray) continue;
        const std::string list = quoted("list_" + schema_->className + "_" + p.name);
        s.lists.emplace_back(i, std::make_unique<Statement>(db, "SELECT owner, value FROM " + list +
                                                                    " WHERE owner >= ? AND owner < ?"
                                                                    " ORDER BY owner, position"));
    }
    s.db = db;
    return s;
}

RowReader::Block& RowReader::startBlock(std::int64_t first) {
    Block* block = cache_.takeBlock(*this);
    block->owner = this;
    block->first = first;
    block->keys.clear();
    block->columns.clear();
    block->columns.reserveText(textHint_);
    return *block;
}

void RowReader::readLists(Block& block) {
    if (block.listsRead || block.keys.empty()) {
        block.listsRead = true;
        return;
    }
    Statements& statements = prepared();
    // Lists set by a commit are read again with the rest, from the file as
    // the reader has it, and the committed rows laid over them.
    block.columns.clearLists();
    try {
        for (auto& [property, st] : statements.lists) {
            const Property& p = schema_->properties[property];
            st->bind(1, static_cast<sqlite3_int64>(block.keys.front()));
            st->bind(2, static_cast<sqlite3_int64>(block.keys.back()) + 1);
            std::size_t row = 0;
            while (st->step()) {
                const std::int64_t owner = st->integer(0);
                if (!block.rowOf(owner, row)) continue;
                Value v = readStoredColumn(*st, 1, p);
                if (p.type == PropertyType::Object && v.isNull()) continue;
                block.columns.appendListValue(row, property, std::move(v));
            }
            st->reset();
        }
    } catch (...) {
        for (auto& [property, st] : statements.lists) st->reset();
        block.columns.clearLists();
        throw;
    }
    for (auto it = committed_.lower_bound(block.keys.front()); it != committed_.end() && it->first <= block.keys.back();
         ++it) {
        std::size_t row = 0;
        if (block.rowOf(it->first, row)) block.columns.set(row, it->second->values());
    }
    block.listsRead = true;
    cache_.resize(block, block.columns.bytes() + block.keys.capacity() * sizeof(std::int64_t));
}

void RowReader::finishBlock(Block& block, Statements& statements) {
    block.listsRead = statements.lists.empty();
    // The next block likely needs as much text room: it is made at once.
    textHint_ = block.columns.textBytes() + block.columns.textBytes() / 8;
    block.columns.shrink();
    block.bytes = block.columns.bytes() + block.keys.capacity() * sizeof(std::int64_t);
    bytesPerRow_ = block.bytes / std::max<std::size_t>(1, block.keys.size());
    blocks_.put(block.first, &block);
    cache_.touch(block);
}

void RowReader::update(const std::shared_ptr<Record>& held, bool keep) {
    const Record& record = *held;
    const ValueRow& values = record.values();
    if (keep) committed_.insert_or_assign(record.key, held);
    for (auto& single : singles_)
        if (single->first == record.key) {
            // Written anew rather than set in place, which would add to its text.
            single->keys.assign(1, record.key);
            single->columns.clear();
            single->columns.appendRow(values);
            single->listsRead = true;
        }
    Block* found = blocks_.find(cache_.blockStart(record.key));
    if (!found) return;
    Block& block = *found;
    // The row's lists are set with its values; the others' must be read
    // first, as a later read of the block's lists reads every row's.
    readLists(block);
    std::size_t row = 0;
    if (block.rowOf(record.key, row)) {
        block.columns.set(row, values);
    } else if ((block.keys.empty() || block.keys.back() < record.key) && block.keys.size() < block.columns.capacity()) {
        // Keys only grow: an added row comes after the block's others.
        block.keys.push_back(record.key);
        block.columns.appendRow(values);
    } else {
        forget(record.key);
        return;
    }
    cache_.resize(block, block.columns.bytes() + block.keys.capacity() * sizeof(std::int64_t));
}

std::vector<std::int64_t> RowReader::committedKeys() const {
    std::vector<std::int64_t> keys;
    keys.reserve(committed_.size());
    for (const auto& entry : committed_) keys.push_back(entry.first);
    return keys;
}

std::vector<std::int64_t> RowReader::committedChangedIn(sqlite3* db) {
    std::vector<std::int64_t> out;
    if (committed_.empty()) return out;
    Statement one(db, rowQuery(" WHERE _key = ?"));
    std::vector<std::pair<std::size_t, std::unique_ptr<Statement>>> lists;
    for (std::size_t i = 0; i < schema_->properties.size(); ++i) {
        const Property& p = schema_->properties[i];
        if (p.isStored() && p.isArray)
            lists.emplace_back(i, std::make_unique<Statement>(
                                      db, "SELECT value FROM " + quoted("list_" + schema_->className + "_" + p.name) +
                                              " WHERE owner = ? ORDER BY position"));
    }
    // Both sides as a read gives them: the file's row, and the committed
    // values as a block holds them.
    ColumnSet file(schema_, 1), mine(schema_, 1);
    for (const auto& [key, record] : committed_) {
        file.clear();
        mine.clear();
        one.bind(1, static_cast<sqlite3_int64>(key));
        const bool found = one.step();
        if (found) file.append(one, columnOf_);
        one.reset();
        if (!found) continue;
        for (auto& [property, st] : lists) {
            const Property& p = schema_->properties[property];
            st->bind(1, static_cast<sqlite3_int64>(key));
            while (st->step()) {
                Value v = readStoredColumn(*st, 0, p);
                if (p.type == PropertyType::Object && v.isNull()) continue;
                file.appendListValue(0, property, std::move(v));
            }
            st->reset();
        }
        mine.appendRow(record->values());
        for (std::size_t i = 0; i < schema_->properties.size(); ++i)
            if (file.value(0, i) != mine.value(0, i)) {
                out.push_back(key);
                break;
            }
    }
    return out;
}

RowReader::Block& RowReader::load(std::int64_t first) {
    Statements& statements = prepared();
    Statement& rows = *statements.rows;
    Block& block = startBlock(first);
    try {
        rows.bind(1, static_cast<sqlite3_int64>(first));
        rows.bind(2, static_cast<sqlite3_int64>(first + cache_.blockKeys()));
        while (rows.step()) {
            block.keys.push_back(rows.integer(0));
            block.columns.append(rows, columnOf_);
        }
        rows.reset();
    } catch (...) {
        rows.reset();
        cache_.giveBack(&block);
        throw;
    }
    finishBlock(block, statements);
    // Rows committed since the reader's version: changed ones take their
    // values, added ones (keys past every key of that version) follow.
    auto it = committed_.lower_bound(first);
    if (it == committed_.end() || it->first >= first + cache_.blockKeys()) return block;
    for (; it != committed_.end() && it->first < first + cache_.blockKeys(); ++it) {
        std::size_t row = 0;
        const ValueRow& values = it->second->values();
        if (block.rowOf(it->first, row)) {
            block.columns.set(row, values);
        } else if (block.keys.empty() || block.keys.back() < it->first) {
            block.keys.push_back(it->first);
            block.columns.appendRow(values);
        }
    }
    cache_.resize(block, block.columns.bytes() + block.keys.capacity() * sizeof(std::int64_t));
    return block;
}

const RowReader::Block* RowReader::readOne(std::int64_t key, std::size_t& row) {
    Statements& statements = prepared();
    // The oldest row read alone goes, but not the one read last, whose
    // texts may still be in use.
    if (singles_.size() < kSingles) {
        singles_.push_back(std::make_unique<Block>(schema_, 1));
        nextSingle_ = singles_.size() - 1;
    } else if (singles_[nextSingle_].get() == lastSingle_) {
        nextSingle_ = (nextSingle_ + 1) % kSingles;
    }
    Block& single = *singles_[nextSingle_];
    nextSingle_ = (nextSingle_ + 1) % kSingles;
    single.owner = this;
    single.first = kNoKey;
    single.keys.clear();
    single.columns.clear();
    if (auto it = committed_.find(key); it != committed_.end()) {
        single.keys.push_back(key);
        single.columns.appendRow(it->second->values());
        single.listsRead = true;
        single.first = key;
        lastSingle_ = &single;
        row = 0;
        return &single;
    }
    Statement& one = *statements.row;
    try {
        one.bind(1, static_cast<sqlite3_int64>(key));
        if (one.step()) {
            single.keys.push_back(key);
            single.columns.append(one, columnOf_);
        }
        one.reset();
        single.listsRead = statements.lists.empty();
    } catch (...) {
        one.reset();
        single.keys.clear();
        throw;
    }
    single.first = key;
    lastSingle_ = &single;
    row = 0;
    return single.keys.empty() ? nullptr : &single;
}

std::string checkMarkPath(const std::string& storePath) { return storePath + ".check"; }

void markForCheck(sqlite3* db) {
    const char* path = sqlite3_db_filename(db, "main");
    if (!path || !*path) return;
    // Best effort: without the mark the damage still fails the reads that meet it.
    if (FILE* f = std::fopen(checkMarkPath(path).c_str(), "w")) std::fclose(f);
}

void RowReader::outOfOrder(std::int64_t key, std::int64_t after) const {
    fail(ErrorCode::invalidDatabase, "The table of '" + schema_->className + "' is damaged: the key " +
                                         std::to_string(key) + " follows the key " + std::to_string(after) + ".");
}

KeyVector RowReader::readAll(std::size_t expected, bool keep) {
    Statements& statements = prepared();
    KeyVector keys;
    keys.reserve(expected);
    sqlite3* db = cache_.connection();
    // Rows go into blocks while the cache has room (what an open reads
    // next is mostly these rows); past that only the keys are read.
    {
        Statement all(db, rowQuery(""));
        Block* block = nullptr;
        while (all.step()) {
            const std::int64_t key = all.integer(0);
            // Keys read in key order only grow: where they do not, the
            // table's tree is damaged (pages of another file in it), and
            // nothing read from it can be trusted.
            if (!keys.empty() && key <= keys.back()) {
                if (block) cache_.giveBack(block);
                outOfOrder(key, keys.back());
            }
            keys.push_back(key);
            if (!block || key >= block->first + cache_.blockKeys()) {
                const std::int64_t first = cache_.blockStart(key);
                if (block) finishBlock(*block, statements);
                block = nullptr;
                if (!keep || cache_.bytes_ >= cache_.limit_) break;
                block = &startBlock(first);
            }
            block->keys.push_back(key);
            block->columns.append(all, columnOf_);
        }
        if (block) {
            finishBlock(*block, statements);
            return keys;
        }
    }
    if (keys.empty()) return keys;
    Statement rest(db, "SELECT _key FROM " + quoted("class_" + schema_->className) + " WHERE _key > ? ORDER BY _key");
    rest.bind(1, static_cast<sqlite3_int64>(keys.back()));
    while (rest.step()) {
        const std::int64_t key = rest.integer(0);
        if (key <= keys.back()) outOfOrder(key, keys.back());
        keys.push_back(key);
    }
    return keys;
}

KeyVector RowReader::readKeys() {
    try {
        return readAll(rowBound(cache_.connection(), *schema_), false);
    } catch (const RealmError& e) {
        if (e.code() == ErrorCode::invalidDatabase) markForCheck(cache_.connection());
        throw;
    } catch (const SqlError& e) {
        if ((e.code() & 0xff) == SQLITE_CORRUPT || (e.code() & 0xff) == SQLITE_NOTADB)
            markForCheck(cache_.connection());
        // Callers wait for the store's own errors: a read on first need can
        // come from anywhere.
        fail(codeForSql(e.code()), "The table of '" + schema_->className + "' cannot be read: " + e.what());
    }
}

bool RowReader::hasRow(std::int64_t key) {
    std::size_t row = 0;
    return find(key, row) != nullptr;
}

std::int64_t RowReader::largestKey() {
    Statement most(cache_.connection(), "SELECT max(_key) FROM " + quoted("class_" + schema_->className));
    return most.step() ? most.integer(0) : 0;
}

const RowReader::Block* RowReader::find(std::int64_t key, std::size_t& row) {
    // Rows are mostly read in runs of one block: the last one is tried first.
    if (last_ && key >= last_->first && key < last_->first + cache_.blockKeys()) {
        lastKey_ = key;
        if (lastRow_ + 1 < last_->keys.size() && last_->keys[lastRow_ + 1] == key) {
            row = ++lastRow_;
            return last_;
        }
        if (!last_->rowOf(key, row)) return nullptr;
        lastRow_ = row;
        return last_;
    }
    const std::int64_t previous = std::exchange(lastKey_, key);
    const std::int64_t first = cache_.blockStart(key);
    Block* block;
    if (Block* found = blocks_.find(first)) {
        block = found;
        cache_.touch(*block);
    } else {
        if (lastSingle_ && lastSingle_->first == key) {
            row = 0;
            return lastSingle_->keys.empty() ? nullptr : lastSingle_;
        }
        for (auto& single : singles_)
            if (single->first == key) {
                lastSingle_ = single.get();
                row = 0;
                return single->keys.empty() ? nullptr : single.get();
            }
        // A lookup away from a pass in key order, in a class the cache cannot
        // hold whole, would read a block of rows for one: it reads its row.
        const bool passing = previous < key && first <= cache_.blockStart(previous) + cache_.blockKeys();
        if (!passing && !fits()) return readOne(key, row);
        // A pass in key order over a table larger than the cache would only
        // push out what others read: it keeps the block it reads and no more.
        Block* passed = last_ && last_->first + cache_.blockKeys() == first && !fits() ? last_ : nullptr;
        block = &load(first);
        if (passed) {
            blocks_.erase(passed->first);
            cache_.giveBack(passed);
        }
    }
    last_ = block;
    lastRow_ = 0;
    if (!block->rowOf(key, row)) return nullptr;
    lastRow_ = row;
    return block;
}

// Keys not read yet are those of a table the open found too large to keep.
bool RowReader::fits() const { return !keys_ || (keys_->loaded() && keys_->size() * bytesPerRow_ <= cache_.limit_); }

Value RowReader::value(std::int64_t key, std::size_t property) {
    std::size_t row = 0;
    const Block* block = find(key, row);
    if (!block) return Value();
    if (!block->listsRead && schema_->properties[property].isArray) readLists(const_cast<Block&>(*block));
    return block->columns.value(row, property);
}

std::optional<std::string_view> RowReader::text(std::int64_t key, std::size_t property) {
    std::size_t row = 0;
    const Block* block = find(key, row);
    return block ? block->columns.text(row, property) : std::nullopt;
}

ValueRow RowReader::row(std::int64_t key) {
    ValueRow values(schema_->properties.size());
    std::size_t row = 0;
    if (const Block* block = find(key, row)) {
        if (!block->listsRead) readLists(const_cast<Block&>(*block));
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = block->columns.value(row, i);
    }
    return values;
}

namespace {
std::atomic<std::int64_t> gBlockKeys{RowCache::kBlockKeys};
std::atomic<std::size_t> gCacheBytes{RowCache::kBytes};
}  // namespace

void RowCache::setSizes(std::int64_t blockKeys, std::size_t bytes) {
    gBlockKeys = blockKeys;
    gCacheBytes = bytes;
}

RowCache::RowCache() : blockKeys_(gBlockKeys), limit_(gCacheBytes) {}

RowCache::~RowCache() {
    readers_.clear();
    for (RowReader::Block* block : spare_) delete block;
}

void RowCache::dropStatements() {
    for (auto& [schema, reader] : readers_) reader->dropStatements();
}

RowReader& RowCache::reader(const SchemaRef& schema) {
    auto& reader = readers_[schema.get()];
    if (!reader) reader = std::make_unique<RowReader>(*this, schema);
    return *reader;
}

void RowCache::resize(RowReader::Block& block, std::size_t bytes) {
    if (block.newer || block.older || oldest_ == &block) bytes_ = bytes_ - block.bytes + bytes;
    block.bytes = bytes;
}

void RowCache::unlink(RowReader::Block& block) {
    (block.newer ? block.newer->older : newest_) = block.older;
    (block.older ? block.older->newer : oldest_) = block.newer;
    block.newer = block.older = nullptr;
}

void RowCache::touch(RowReader::Block& block) {
    if (newest_ == &block) return;
    if (block.newer || block.older || oldest_ == &block) {
        unlink(block);
    } else {
        bytes_ += block.bytes;
    }
    block.older = newest_;
    if (newest_) newest_->newer = &block;
    newest_ = &block;
    if (!oldest_) oldest_ = &block;
}

RowReader::Block* RowCache::takeBlock(RowReader& reader) {
    // The oldest blocks go while the cache is over its size; the last block
    // of each reader stays, as texts read from it may still be in use.
    for (RowReader::Block* block = oldest_; block && bytes_ > limit_;) {
        RowReader::Block* next = block->newer;
        if (block != block->owner->last_) {
            block->owner->blocks_.erase(block->first);
            giveBack(block);
        }
        block = next;
    }
    for (auto it = spare_.begin(); it != spare_.end(); ++it)
        if ((*it)->owner == &reader) {
            RowReader::Block* block = *it;
            spare_.erase(it);
            return block;
        }
    return new RowReader::Block(reader.schema_, blockKeys_);
}

void RowCache::dropSpare(const RowReader& reader) {
    for (auto it = spare_.begin(); it != spare_.end();)
        if ((*it)->owner == &reader) {
            delete *it;
            it = spare_.erase(it);
        } else {
            ++it;
        }
}

void RowCache::giveBack(RowReader::Block* block) {
    if (block->newer || block->older || oldest_ == block) {
        unlink(*block);
        bytes_ -= block->bytes;
    }
    // One block kept per reader for the next load; the memory of others goes.
    for (RowReader::Block* kept : spare_)
        if (kept->owner == block->owner) {
            delete block;
            return;
        }
    spare_.push_back(block);
}

}  // namespace ObjectStore::detail
