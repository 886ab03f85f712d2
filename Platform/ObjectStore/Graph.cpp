/*
 * Holds a store's objects in memory. Graph keeps one Table per class, each with its row keys
 * (RowKeys, which may be read later from a RowReader), the Record objects made for rows, and a
 * primary key index built on first use. Records sit in LiveRecords pages under a lock when there
 * is a reader, and in kept_ otherwise. User values are checked by checkedUserValue, and links
 * change form between objects and integer keys through userValue and storedValue. Writes go
 * through setValue, editList, insert and remove, which notify the class's observers and bump a
 * version whose per-table journal lists changed keys.
 */
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

#include "Platform/ObjectStore/detail/Core.h"
#include "Platform/ObjectStore/detail/Sqlite.h"

namespace ObjectStore::detail {

// Every failure here is a thrown RealmError, so code after a call to fail runs only when its check
// passed.
void fail(ErrorCode code, const std::string& description) { throw RealmError(code, description); }

// Gives the text form used as the primary key index's key: strings as they are, integers in
// decimal (42 gives "42"), and anything else, null included, as empty text.
std::string primaryKeyText(const Value& value) {
    if (auto s = value.stringOrNull()) return *s;
    if (value.isInt()) return std::to_string(value.asInt());
    return {};
}

// The order of choice is a declared default, then null for linking objects, an empty list for any
// list, null for a nullable single property, and only then the type's zero. A non-optional Int
// without a default gives 0.
Value defaultValueFor(const Property& p) {
    if (!p.defaultValue.isNull()) return p.defaultValue;
    if (p.type == PropertyType::LinkingObjects) return {};
    if (p.isArray) return Foundation::Array{};
    if (p.isNullable()) return {};
    switch (p.type) {
        case PropertyType::Int:
            return std::int64_t{0};
        case PropertyType::Bool:
            return false;
        case PropertyType::String:
            return std::string();
        case PropertyType::Data:
            return Foundation::Data{};
        case PropertyType::Date:
            return Foundation::Date{};
        case PropertyType::Float:
        case PropertyType::Double:
            return 0.0;
        default:
            return {};
    }
}

namespace {
// Thrown as std::invalid_argument rather than through fail, naming the property as Class.property.
[[noreturn]] void badValue(const ObjectSchema& s, const Property& p, const std::string& why) {
    throw std::invalid_argument("Invalid value for property '" + s.className + "." + p.name + "': " + why);
}

// Checks one value against the property's element type and returns it, converted only for Float
// and Double. nullable decides whether null passes, and a type with no case here is rejected
// outright.
Value checkedElement(const ObjectSchema& s, const Property& p, Value v, bool nullable) {
    if (v.isNull()) {
        if (!nullable) badValue(s, p, "it cannot be null");
        return v;
    }
    switch (p.type) {
        case PropertyType::Int:
            if (!v.isInt()) badValue(s, p, "expected an integer, got " + v.debugDescription());
            return v;
        case PropertyType::Bool:
            if (!v.isBool()) badValue(s, p, "expected a Boolean, got " + v.debugDescription());
            return v;
        case PropertyType::String:
            if (!v.isString()) badValue(s, p, "expected text, got " + v.debugDescription());
            return v;
        case PropertyType::Data:
            if (!v.isData()) badValue(s, p, "expected data, got " + v.debugDescription());
            return v;
        case PropertyType::Date:
            if (!v.isDate()) badValue(s, p, "expected a date, got " + v.debugDescription());
            return v;
        case PropertyType::Float:
        case PropertyType::Double:
            // Booleans are refused even where they count as numbers. An accepted number is
            // returned as its numberValue, so the integer 3 becomes 3.0.
            if (!v.isNumber() || v.isBool()) badValue(s, p, "expected a number, got " + v.debugDescription());
            return Value(*v.numberValue());
        case PropertyType::Object: {
            // The target must be an Object whose class name equals objectClassName exactly.
            auto obj = v.isObject() ? std::dynamic_pointer_cast<Object>(v.asObject()) : nullptr;
            if (!obj) badValue(s, p, "expected an object of class " + p.objectClassName);
            if (obj->className() != p.objectClassName)
                badValue(s, p, "expected an object of class " + p.objectClassName + ", got " + obj->className());
            return v;
        }
        default:
            badValue(s, p, "the property cannot be set");
    }
}
}  // namespace

// For a list property, null becomes an empty list and the list is rebuilt with every element
// checked, p.optional deciding whether an element may be null. A single property uses isNullable
// instead.
Value checkedUserValue(const ObjectSchema& s, const Property& p, Value v) {
    if (p.type == PropertyType::LinkingObjects) badValue(s, p, "linking objects cannot be set");
    if (p.isArray) {
        if (v.isNull()) return Foundation::Array{};
        if (!v.isArray()) badValue(s, p, "expected a list");
        Foundation::Array out;
        out.reserve(v.asArray().size());
        for (auto& e : v.asArray()) out.push_back(checkedElement(s, p, e, p.optional));
        return out;
    }
    return checkedElement(s, p, std::move(v), p.isNullable());
}

// --- RowKeys ------------------------------------------------------------------

std::size_t RowKeys::lowerBound(std::int64_t key) const {
    // keys_ is kept sorted ascending, holes included, so a binary search finds the first position
    // not below key.
    return static_cast<std::size_t>(std::lower_bound(keys_.begin(), keys_.end(), key) - keys_.begin());
}

// Drops the loaded keys and points at source. Meanwhile contains, empty and lastKey ask the source
// directly, and the keys are read only when a method needs them all.
void RowKeys::defer(RowReader& source) {
    keys_ = KeyVector();
    holes_.clear();
    live_ = 0;
    source_ = &source;
}

void RowKeys::load() const {
    // Let go of first: the read asks the keys how large the table is.
    RowReader* source = std::exchange(source_, nullptr);
    try {
        keys_ = source->readKeys();
    } catch (...) {
        // On failure the source is put back, so the next call tries the read again.
        source_ = source;
        throw;
    }
    holes_.clear();
    live_ = keys_.size();
}

bool RowKeys::empty() const {
    // A largest key of 0 counts as no rows.
    if (source_) return source_->largestKey() == 0;
    return live_ == 0;
}

bool RowKeys::contains(std::int64_t key) const {
    if (source_) return source_->hasRow(key);
    if (!keys_.empty() && keys_.back() == key) return !hole(keys_.size() - 1);
    const std::size_t i = lowerBound(key);
    return i < keys_.size() && keys_[i] == key && !hole(i);
}

// Handles three cases. A key above the last appends. A key at an erased position clears its hole
// bit: with keys [1, 2, 3] and 2 erased, inserting 2 clears bit 1. Any other new key compacts the
// holes and shifts later keys up. A key already live returns false.
bool RowKeys::insert(std::int64_t key) {
    need();
    if (keys_.empty() || keys_.back() < key) {
        append(key);
        return true;
    }
    const std::size_t i = lowerBound(key);
    if (keys_[i] == key) {
        if (!hole(i)) return false;
        holes_[i / 64] &= ~(std::uint64_t{1} << (i % 64));  // the hole it left
        ++live_;
        return true;
    }
    // A key below the last one that was never here (a rollback putting back
    // an object removed after the holes went): rare, so the keys move up.
    squeeze();
    keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(lowerBound(key)), key);
    ++live_;
    return true;
}

bool RowKeys::erase(std::int64_t key) {
    need();
    const std::size_t i = lowerBound(key);
    if (i == keys_.size() || keys_[i] != key || hole(i)) return false;
    // The hole bitmap is made on the first erase, with one 64-bit word per 64 keys, so 130 keys
    // need 3 words.
    if (holes_.empty()) holes_.assign((keys_.size() + 63) / 64, 0);
    holes_[i / 64] |= std::uint64_t{1} << (i % 64);
    --live_;
    // Compacts once there are at least 64 positions and holes are no fewer than live keys. With
    // 100 keys, the 50th erase leaves 50 holes and 50 live keys, so the keys shrink to 50.
    if (keys_.size() >= 64 && keys_.size() - live_ >= live_) squeeze();
    return true;
}

// Returns the highest key not erased, searched from the end, or 0 when none is left.
std::int64_t RowKeys::lastKey() const {
    if (source_) return source_->largestKey();
    for (std::size_t i = keys_.size(); i-- > 0;)
        if (!hole(i)) return keys_[i];
    return 0;
}

// Moves live keys down in order and drops the holes, so positions and hole bits reset together.
void RowKeys::squeeze() {
    need();
    if (dense()) {
        holes_.clear();
        return;
    }
    std::size_t out = 0;
    for (std::size_t i = 0; i < keys_.size(); ++i)
        if (!hole(i)) keys_[out++] = keys_[i];
    keys_.resize(out);
    holes_.clear();
}

// Replaces the keys outright and ends any deferred read. The keys must already be sorted for
// lowerBound to work.
void RowKeys::assign(KeyVector keys) {
    source_ = nullptr;
    keys_ = std::move(keys);
    holes_.clear();
    live_ = keys_.size();
}

// --- Table --------------------------------------------------------------------

LiveRecords::Page* LiveRecords::page(std::int64_t index) const {
    // The last page found is remembered, so runs of keys on one page skip the lookup; a miss is
    // not remembered.
    if (last_ && lastIndex_ == index) return last_;
    Page* found = nullptr;
    // Page indexes 0 to kNearPages - 1 live in near_ by position, while negative and larger ones
    // live in the far_ map.
    if (index >= 0 && index < kNearPages) {
        if (static_cast<std::size_t>(index) < near_.size()) found = near_[static_cast<std::size_t>(index)].get();
    } else if (auto it = far_.find(index); it != far_.end()) {
        found = it->second.get();
    }
    if (found) {
        lastIndex_ = index;
        last_ = found;
    }
    return found;
}

std::unique_ptr<LiveRecords::Page>& LiveRecords::slotOf(std::int64_t index) {
    if (index < 0 || index >= kNearPages) return far_[index];
    if (static_cast<std::size_t>(index) >= near_.size()) near_.resize(static_cast<std::size_t>(index) + 1);
    return near_[static_cast<std::size_t>(index)];
}

// The bits above kShift pick the page and the low kShift bits pick the slot within it. A negative
// key shifts to a negative page index and so goes to far_.
Record* LiveRecords::find(std::int64_t key) const {
    const Page* p = page(key >> kShift);
    return p ? p->slots[static_cast<std::size_t>(key) & ((std::size_t{1} << kShift) - 1)] : nullptr;
}

void LiveRecords::put(std::int64_t key, Record* record) {
    const std::int64_t index = key >> kShift;
    Page* p = page(index);
    if (!p) {
        auto& made = slotOf(index);
        // A new page reuses the single spare page when there is one.
        made = spare_ ? std::move(spare_) : std::make_unique<Page>();
        ++pages_;
        p = made.get();
        lastIndex_ = index;
        last_ = p;
    }
    Record*& slot = p->slots[static_cast<std::size_t>(key) & ((std::size_t{1} << kShift) - 1)];
    // count rises only when the slot was empty, so putting a record over another under the same
    // key leaves it unchanged.
    if (!slot) ++p->count;
    slot = record;
}

void LiveRecords::erase(std::int64_t key, const Record* record) {
    const std::int64_t index = key >> kShift;
    Page* p = page(index);
    if (!p) return;
    Record*& slot = p->slots[static_cast<std::size_t>(key) & ((std::size_t{1} << kShift) - 1)];
    // Only the record that still holds the slot clears it, so a replaced record leaving later does
    // not remove its replacement.
    if (slot != record) return;
    slot = nullptr;
    // An emptied page becomes the spare, replacing any earlier spare. Its near_ entry is left
    // empty, or its far_ entry is erased.
    if (--p->count == 0) {
        if (last_ == p) last_ = nullptr;
        auto& owned = slotOf(index);
        spare_ = std::move(owned);
        if (index < 0 || index >= kNearPages) far_.erase(index);
        --pages_;
    }
}

Table::~Table() {
    // Records still held (those kept here, when they go below) no longer
    // have a table to leave.
    lock();
    live_.forEach([](Record* record) { record->table = nullptr; });
    live_ = LiveRecords();
    unlock();
    for (auto& [key, record] : kept_) record->table = nullptr;
}

// With no reader, records live only in kept_ and none is made here, so an unknown key gives null.
// With a reader, live_ holds plain pointers and ownership is shared: a record found alive is
// returned, and otherwise a new one is made and put in its slot.
std::shared_ptr<Record> Table::record(std::int64_t key) {
    if (!reader) {
        auto it = kept_.find(key);
        return it == kept_.end() ? nullptr : it->second;
    }
    // Made under the same lock as the lookup: only this thread adds
    // records, others only take theirs out as they go.
    lock();
    if (Record* found = live_.find(key)) {
        // Nothing when it is on its way out on another thread: it is
        // replaced, and its going leaves the new one in place.
        if (auto alive = found->weak_from_this().lock()) {
            unlock();
            return alive;
        }
    }
    std::shared_ptr<Record> made;
    try {
        // If making the record throws, the lock is released before the error goes on.
        made = makeRecord();
    } catch (...) {
        unlock();
        throw;
    }
    made->schema = schema;
    made->graph = graph;
    made->table = this;
    made->key = key;
    live_.put(key, made.get());
    unlock();
    return made;
}

// Works like record but never makes one, so a key with no live record gives null.
std::shared_ptr<Record> Table::liveRecord(std::int64_t key) const {
    if (!reader) {
        auto it = kept_.find(key);
        return it == kept_.end() ? nullptr : it->second;
    }
    lock();
    Record* found = live_.find(key);
    auto alive = found ? found->weak_from_this().lock() : nullptr;
    unlock();
    return alive;
}

// Without a reader the table owns the record through kept_; with one, it only notes the record's
// address.
void Table::adopt(const std::shared_ptr<Record>& record) {
    record->table = this;
    if (!reader) {
        kept_[record->key] = record;
        return;
    }
    lock();
    live_.put(record->key, record.get());
    unlock();
}

// Both release and forget pass the record's address to live_.erase, so a newer record under the
// same key stays. Unlike release, forget leaves kept_ alone when there is no reader.
void Table::release(const Record& record) {
    if (!reader) {
        kept_.erase(record.key);
        return;
    }
    lock();
    live_.erase(record.key, &record);
    unlock();
}

void Table::forget(const Record& record) {
    if (!reader) return;
    lock();
    live_.erase(record.key, &record);
    unlock();
}

// Returns a snapshot that leaves out records already on their way out on another thread.
std::vector<std::shared_ptr<Record>> Table::liveRecords() const {
    std::vector<std::shared_ptr<Record>> out;
    if (!reader) {
        for (auto& [key, record] : kept_) out.push_back(record);
        return out;
    }
    lock();
    live_.forEach([&](Record* record) {
        if (auto alive = record->weak_from_this().lock()) out.push_back(std::move(alive));
    });
    unlock();
    return out;
}

// Built on first use from every key in keys, reading each row's primary key without making
// records. The text the row gives directly is used when there is one, otherwise primaryKeyText of
// its value. A class without a primary key gets an empty index.
PrimaryKeyIndex& Table::byPrimaryKey() const {
    if (!primaryKeys_) {
        int pk = schema->primaryKeyIndex();
        auto index = std::make_unique<PrimaryKeyIndex>(this, pk);
        if (pk >= 0) {
            index->reserve(keys.size());
            const auto at = static_cast<std::size_t>(pk);
            // Later rows win a taken key, as they always have.
            for (std::int64_t key : keys) {
                const RowRef row(*this, key);
                auto text = row.text(at);
                const std::string owned = text ? std::string(*text) : primaryKeyText(row.value(at));
                // insert returns the key already holding the text. When that is not this row, its
                // entry is dropped and this row put in, so if rows 3 and 7 both hold "a", then "a"
                // maps to 7.
                if (std::int64_t taken = index->insert(owned, key); taken != key) {
                    index->erase(owned, taken);
                    index->insert(owned, key);
                }
            }
        }
        primaryKeys_ = std::move(index);
    }
    return *primaryKeys_;
}

// --- Graph --------------------------------------------------------------------

Graph::~Graph() = default;

Table* Graph::table(std::string_view className) {
    auto it = tables_.find(std::string(className));
    return it == tables_.end() ? nullptr : &it->second;
}

const Table* Graph::table(std::string_view className) const {
    auto it = tables_.find(std::string(className));
    return it == tables_.end() ? nullptr : &it->second;
}

// Adding a class already present keeps its Table, keys, records and place in order_, and only
// resets the schema, graph and hooks. wrap and makeDefault come from the registered type only when
// it has the same schema or the same stored form; otherwise objects of the class are
// DynamicObjects.
Table& Graph::addTable(SchemaRef schema) {
    std::string name = schema->className;
    auto [it, inserted] = tables_.try_emplace(name);
    if (inserted) order_.push_back(name);
    Table& t = it->second;
    t.schema = std::move(schema);
    t.graph = this;
    t.wrap = nullptr;
    t.makeDefault = nullptr;
    if (auto* type = registeredObjectType(name);
        type && (type->schema == t.schema || type->schema->sameStoredForm(*t.schema))) {
        t.wrap = type->wrap;
        t.makeDefault = type->makeDefault;
    }
    return t;
}

std::shared_ptr<Record> Graph::lookup(std::string_view className, std::int64_t key) const {
    // record may make a record, hence the cast. The key is checked first so that no record is made
    // for a row that does not exist.
    Table* t = const_cast<Graph*>(this)->table(className);
    if (!t || !t->keys.contains(key)) return nullptr;
    return t->record(key);
}

std::shared_ptr<Record> Graph::lookupPrimaryKey(std::string_view className, const Value& primaryKey) const {
    const Table* t = table(className);
    if (!t || t->schema->primaryKey.empty()) return nullptr;
    // The value is matched by its text form, as the index stores it.
    auto found = t->byPrimaryKey().find(primaryKeyText(primaryKey));
    if (!found) return nullptr;
    return lookup(className, *found);
}

std::shared_ptr<Object> Graph::handle(const std::shared_ptr<Record>& record) {
    if (!record) return nullptr;
    Binding b{shared_from_this(), record};
    // Handles come in runs of one class (reading a result set): the table of
    // the last one is checked first.
    const Table* t = lastHandleTable_ && lastHandleTable_->schema == record->schema ? lastHandleTable_
                                                                                    : table(record->schema->className);
    lastHandleTable_ = t;
    // A wrapped handle is made only when the table's schema is the record's very schema; otherwise
    // a DynamicObject.
    if (t && t->wrap && t->schema == record->schema) return t->wrap(std::move(b));
    return std::allocate_shared<DynamicObject>(SmallAllocator<DynamicObject>(), std::move(b));
}

std::shared_ptr<Object> Graph::makeUnmanaged(std::string_view className) {
    Table* t = table(className);
    if (!t) fail(ErrorCode::invalidObject, "Class '" + std::string(className) + "' is not in the store's schema.");
    if (t->makeDefault) return t->makeDefault();
    return std::make_shared<DynamicObject>(t->schema);
}

// Uses a freshly made default object of the registered type when there is one, so its own defaults
// apply; otherwise defaultValueFor of each property.
std::vector<Value> Graph::defaultValues(const Table& t) {
    if (t.makeDefault) {
        auto object = t.makeDefault();
        const auto& defaults = object->record()->values();
        return std::vector<Value>(defaults.begin(), defaults.end());
    }
    std::vector<Value> values;
    values.reserve(t.schema->properties.size());
    for (auto& p : t.schema->properties) values.push_back(defaultValueFor(p));
    return values;
}

// Links are stored as integer keys and handed out as objects. A key with no row becomes null for a
// single link and is dropped from a list, so stored [4, 9] with 9 removed gives one object.
Value Graph::userValue(const Property& p, const Value& stored) {
    if (p.type != PropertyType::Object) return stored;
    auto one = [&](const Value& v) -> Value {
        if (!v.isInt()) return {};
        auto obj = handle(lookup(p.objectClassName, v.asInt()));
        return obj ? Value(obj) : Value();
    };
    if (!p.isArray) return one(stored);
    Foundation::Array out;
    if (auto* a = stored.arrayOrNull())
        for (auto& v : *a)
            if (auto u = one(v); !u.isNull()) out.push_back(std::move(u));
    return out;
}

namespace {
// Counts rescans in liveLinkPositions, read by testing::listScans.
std::atomic<std::uint64_t> gListScans{0};
}  // namespace

// Returns the positions in a stored link list whose target still exists: [4, 9, 5] with 9 removed
// gives [0, 2]. One result is cached, keyed by record address, property index, graph version and
// array identity, so any bumpVersion forces a rescan. The returned reference changes with the next
// rescan.
const std::vector<std::uint32_t>& Graph::liveLinkPositions(const Record& record, int index, const Property& p,
                                                           const Value& stored) {
    LinkPositions& c = linkPositions_;
    const auto* array = stored.arrayOrNull();
    if (c.record == &record && c.index == index && c.version == version_ && c.stored.arrayOrNull() == array)
        return c.live;
    ++gListScans;
    c.record = &record;
    c.index = index;
    c.version = version_;
    c.stored = stored;
    c.live.clear();
    if (array) {
        c.live.reserve(array->size());
        for (std::size_t i = 0; i < array->size(); ++i) {
            const Value& v = (*array)[i];
            if (v.isInt() && lookup(p.objectClassName, v.asInt())) c.live.push_back(static_cast<std::uint32_t>(i));
        }
    }
    return c.live;
}

// Does the reverse of userValue: an object becomes its key. An object managed here gives its key,
// and a deleted one or one of another store fails. An unmanaged one is first inserted with
// UpdatePolicy::error, so a taken primary key fails. A null stays null, in a list too.
Value Graph::storedValue(const Property& p, const Value& user) {
    if (p.type != PropertyType::Object) return user;
    auto one = [&](const Value& v) -> Value {
        if (v.isNull()) return {};
        auto obj = std::dynamic_pointer_cast<Object>(v.asObject());
        auto& rec = obj->record();
        if (rec->invalidated) fail(ErrorCode::invalidObject, "Object has been deleted or invalidated.");
        if (rec->graph == this) return rec->key;
        if (rec->graph) fail(ErrorCode::invalidObject, "Cannot link to an object of another store.");
        return insert(obj, UpdatePolicy::error)->key;
    };
    if (!p.isArray) return one(user);
    Foundation::Array out;
    for (auto& v : user.asArray()) out.push_back(one(v));
    return out;
}

// The steps run in order: the willModify hook, the primary key index dropped when needed,
// observers' willChange, the write, observers' didChange, and a version bump naming the record's
// key.
void Graph::setValue(Record& record, int index, Value stored) {
    willModify(record);
    // A migration may change primary keys: the index is made again on next use.
    if (!primaryKeysFixed() && index == record.schema->primaryKeyIndex())
        if (Table* t = table(record.schema->className)) t->dropPrimaryKeyIndex();
    Table* observed = observedTable(record);
    if (observed)
        for (auto& [name, o] : observed->observers) o->willChange(StoredValues(record), index);
    record.values()[static_cast<std::size_t>(index)] = std::move(stored);
    if (observed)
        for (auto& [name, o] : observed->observers) o->didChange(StoredValues(record), index);
    // A record without a table pointer finds its table by class name. With no table at all, the
    // bump clears every journal.
    if (Table* t = record.table ? record.table : table(record.schema->className))
        bumpVersion(*t, record.key);
    else
        bumpVersion();
}

void Graph::editList(Record& record, int index, const std::function<void(Foundation::Array&)>& edit) {
    willModify(record);
    Table* observed = observedTable(record);
    if (observed)
        for (auto& [name, o] : observed->observers) o->willChange(StoredValues(record), index);
    Value& stored = record.values()[static_cast<std::size_t>(index)];
    // A value that is not a list, such as null, becomes an empty list before edit sees it.
    if (!stored.isArray()) stored = Foundation::Array{};
    edit(stored.mutableArray());
    if (observed)
        for (auto& [name, o] : observed->observers) o->didChange(StoredValues(record), index);
    if (Table* t = record.table ? record.table : table(record.schema->className))
        bumpVersion(*t, record.key);
    else
        bumpVersion();
}

// With no key to record, every table's journal starts over at the new version.
void Graph::bumpVersion() {
    ++version_;
    for (auto& [name, t] : tables_) {
        t.journal.clear();
        t.journalFrom = version_;
    }
}

// Appends (version, key) to the table's journal. With 1024 entries already there, the new change
// is not stored: the journal is emptied and journalFrom set to the new version.
void Graph::bumpVersion(Table& table, std::int64_t key) {
    ++version_;
    // Past this many changes a result set reads its rows again anyway.
    constexpr std::size_t kJournalLength = 1024;
    if (table.journal.size() >= kJournalLength) {
        table.journal.clear();
        table.journalFrom = version_;
        return;
    }
    table.journal.emplace_back(version_, key);
}

// Returns the table of the record's class only when it has observers, and null otherwise.
Table* Graph::observedTableSlow(const Record& record) {
    Table* t = table(record.schema->className);
    return t && !t->observers.empty() ? t : nullptr;
}

// observed_ counts observers across all tables, so resetObservers returns at once when none was
// ever added.
void Graph::addObserver(Table& table, const std::string& name, std::shared_ptr<ClassObserver> observer) {
    table.observers.emplace_back(name, std::move(observer));
    ++observed_;
}

void Graph::resetObservers(Table* only) {
    if (observed_ == 0) return;
    if (only) {
        for (auto& [name, o] : only->observers) o->reset();
        return;
    }
    for (auto& [className, t] : tables_)
        for (auto& [name, o] : t.observers) o->reset();
}

// Returns the record an object now stands for. An object already managed here comes back as is,
// whatever the policy. When a primary key is taken and the policy is not error, the existing row
// takes every stored value but the key, and the object is bound to it. The object's own record is
// not added and no key is used.
std::shared_ptr<Record> Graph::insert(const std::shared_ptr<Object>& object, UpdatePolicy policy) {
    checkWritable();
    auto rec = object->record();
    if (rec->graph == this && !rec->invalidated) return rec;
    if (rec->invalidated) fail(ErrorCode::invalidObject, "Object has been deleted or invalidated.");
    if (rec->graph) fail(ErrorCode::invalidObject, "Object is already managed by another store.");
    const std::string& cls = rec->schema->className;
    Table* t = table(cls);
    if (!t) fail(ErrorCode::invalidObject, "Class '" + cls + "' is not in the store's schema.");
    if (t->schema != rec->schema && !t->schema->sameStoredForm(*rec->schema))
        fail(ErrorCode::invalidObject, "Object of class '" + cls + "' does not have the store's form of the class.");
    const ObjectSchema& schema = *t->schema;
    int pk = schema.primaryKeyIndex();
    if (pk >= 0) {
        const Value& pkValue = rec->values()[static_cast<std::size_t>(pk)];
        if (pkValue.isNull()) fail(ErrorCode::invalidValue, "Object of class '" + cls + "' has no primary key value.");
        auto& index = t->byPrimaryKey();
        // One lookup both finds a taken key and claims a free one for this
        // object (which is in the rows before anything else can fail).
        const std::string pkText = primaryKeyText(pkValue);
        // When the text is free, the index now maps it to nextKey, which join gives this record
        // below.
        const std::int64_t existing = index.insert(pkText, t->nextKey);
        if (existing != t->nextKey) {
            if (policy == UpdatePolicy::error)
                fail(ErrorCode::primaryKeyExists, "Attempting to create an object of type '" + cls +
                                                      "' with an existing primary key value '" + pkText + "'.");
            auto target = t->record(existing);
            std::vector<Value> values(rec->values().begin(), rec->values().end());
            for (std::size_t i = 0; i < schema.properties.size(); ++i) {
                const Property& p = schema.properties[i];
                if (!p.isStored() || static_cast<int>(i) == pk) continue;
                setValue(*target, static_cast<int>(i), storedValue(p, values[i]));
            }
            object->bind(shared_from_this(), target);
            return target;
        }
    }
    bool hasLinks = std::any_of(schema.properties.begin(), schema.properties.end(),
                                [](const Property& p) { return p.isStored() && p.type == PropertyType::Object; });
    // Gives the record the next key, which lands at the end of keys since nextKey only grows, and
    // makes the table hold it.
    auto join = [&] {
        rec->schema = t->schema;
        rec->graph = this;
        rec->key = t->nextKey++;
        t->keys.insert(rec->key);
        t->adopt(rec);
        didInsert(rec);
    };
    if (!hasLinks) {
        // Every value moves in as it is: nothing to convert, nothing to copy.
        for (std::size_t i = 0; i < schema.properties.size(); ++i)
            if (!schema.properties[i].isStored()) rec->values()[i] = Value();
        join();
        object->bind(shared_from_this(), rec);
        // Observers are told with index -1 rather than a property index.
        for (auto& [name, o] : t->observers) o->didChange(StoredValues(*rec), -1);
        bumpVersion(*t, rec->key);
        return rec;
    }
    // Register before converting links, so cycles of unmanaged objects end here.
    std::vector<Value> userValues(std::make_move_iterator(rec->values().begin()),
                                  std::make_move_iterator(rec->values().end()));
    for (Value& v : rec->values()) v = Value();
    join();
    for (std::size_t i = 0; i < schema.properties.size(); ++i) {
        const Property& p = schema.properties[i];
        if (!p.isStored()) continue;
        // Only links change form; every other value moves in as it is.
        rec->values()[i] = p.type == PropertyType::Object ? storedValue(p, userValues[i]) : std::move(userValues[i]);
    }
    object->bind(shared_from_this(), rec);
    for (auto& [name, o] : t->observers) o->didChange(StoredValues(*rec), -1);
    bumpVersion(*t, rec->key);
    return rec;
}

void Graph::remove(const std::shared_ptr<Record>& record) {
    // This fails before checkWritable when the record is null, invalidated or of another graph.
    if (!record || record->graph != this || record->invalidated)
        fail(ErrorCode::invalidObject, "Object has been deleted or invalidated, or is not managed by this store.");
    checkWritable();
    const std::string cls = record->schema->className;
    Table* t = table(cls);
    willRemove(record);
    for (auto& [name, o] : t->observers) o->willChange(StoredValues(*record), -1);
    int pk = t->schema->primaryKeyIndex();
    // An index not yet built needs no entry removed: it will be built from keys, which no longer
    // hold this row.
    if (pk >= 0 && t->hasPrimaryKeyIndex())
        t->byPrimaryKey().erase(primaryKeyText(record->value(static_cast<std::size_t>(pk))), record->key);
    t->keys.erase(record->key);
    t->release(*record);
    record->invalidated = true;
    // Links to the object become none; lists lose it.
    for (auto& name : order_) {
        Table& origin = tables_.at(name);
        const auto& props = origin.schema->properties;
        for (std::size_t i = 0; i < props.size(); ++i) {
            const Property& p = props[i];
            // Only link properties aimed at this class are scanned, in every class, this one
            // included.
            if (p.type != PropertyType::Object || p.objectClassName != cls) continue;
            // Read without a record per row; only a row that changes needs one.
            std::vector<std::pair<std::int64_t, Value>> changes;
            for (std::int64_t key : origin.keys) {
                const Value v = RowRef(origin, key).value(i);
                if (!p.isArray) {
                    // With removed key 7, a single link holding 7 becomes null, and a list [7, 3,
                    // 7] becomes [3].
                    if (v.isInt() && v.asInt() == record->key) changes.emplace_back(key, Value());
                } else if (auto* a = v.arrayOrNull()) {
                    Value target(record->key);
                    if (std::find(a->begin(), a->end(), target) == a->end()) continue;
                    Foundation::Array kept;
                    for (auto& e : *a)
                        if (e != target) kept.push_back(e);
                    changes.emplace_back(key, std::move(kept));
                }
            }
            // Each change goes through setValue, so observers and the journal see it as an
            // ordinary edit.
            for (auto& [key, value] : changes) setValue(*origin.record(key), static_cast<int>(i), std::move(value));
        }
    }
    bumpVersion(*t, record->key);
}

// These hooks do nothing here.
void Graph::checkWritable() {}
void Graph::willModify(Record&) {}
void Graph::didInsert(const std::shared_ptr<Record>&) {}
void Graph::willRemove(const std::shared_ptr<Record>&) {}

}  // namespace ObjectStore::detail

namespace ObjectStore::testing {
// Counters read by tests; rowsRead uses a relaxed load.
std::uint64_t listScans() { return detail::gListScans; }
std::uint64_t rowsRead() { return detail::gRowsStepped.load(std::memory_order_relaxed); }
}  // namespace ObjectStore::testing
