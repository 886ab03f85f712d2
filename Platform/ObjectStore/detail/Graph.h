#pragma once
// Internal: the in-memory object graph behind a store instance.
// Not for use outside Platform/ObjectStore; included through detail/Core.h.

#include <functional>

#include "Platform/ObjectStore/detail/RowReader.h"

namespace ObjectStore::detail {

// Text under which a primary key value is indexed.
std::string primaryKeyText(const Value& value);
// The zero value (or the declared default) of a property.
Value defaultValueFor(const Property& property);
// Checks and normalises a user value for a property (numbers widen to
// double; an integer 0/1 is not a Boolean). Throws std::invalid_argument.
Value checkedUserValue(const ObjectSchema& schema, const Property& property, Value value);

class Graph : public std::enable_shared_from_this<Graph> {
public:
    virtual ~Graph();

    Table* table(std::string_view className);
    const Table* table(std::string_view className) const;
    Table& addTable(SchemaRef schema);
    const std::vector<std::string>& classOrder() const { return order_; }

    std::shared_ptr<Record> lookup(std::string_view className, std::int64_t key) const;
    std::shared_ptr<Record> lookupPrimaryKey(std::string_view className, const Value& primaryKey) const;
    // A handle of the graph's record: the registered C++ type when its schema
    // has the stored form of the record's class, else a dynamic object.
    std::shared_ptr<Object> handle(const std::shared_ptr<Record>& record);

    // User-facing value of a stored one, and back.
    Value userValue(const Property& property, const Value& stored);
    // The positions in `stored` (the record's list of links at `index`) of
    // the links whose objects are there, as `userValue` keeps them: found
    // once per version of the graph for the last list asked about, so a
    // list read by index is read once, not once per index.
    const std::vector<std::uint32_t>& liveLinkPositions(const Record& record, int index, const Property& property,
                                                        const Value& stored);
    Value storedValue(const Property& property, const Value& user);

    // Changes that go through the graph (so transactions can record them).
    void setValue(Record& record, int index, Value stored);
    // Changes the stored list at `index` in place (one copy of it at most,
    // when it is shared with the undo log or the row cache).
    void editList(Record& record, int index, const std::function<void(Foundation::Array&)>& edit);
    // Inserts an unmanaged object and the unmanaged objects it links to.
    std::shared_ptr<Record> insert(const std::shared_ptr<Object>& object, UpdatePolicy policy);
    // A new unmanaged handle of the class with its defaults.
    std::shared_ptr<Object> makeUnmanaged(std::string_view className);
    void remove(const std::shared_ptr<Record>& record);

    // A stored object's primary key is fixed, except while a migration
    // builds the new form of the objects.
    virtual bool primaryKeysFixed() const { return false; }

    // Observers see each change of a record of their class; `reset` tells
    // those of every class (or one table's) that anything may have changed.
    void addObserver(Table& table, const std::string& name, std::shared_ptr<ClassObserver> observer);
    void resetObservers(Table* only = nullptr);

    // Bumped on every change; queries cache their result per version.
    std::uint64_t version() const { return version_; }
    // A change of any rows: every table's journal starts again.
    void bumpVersion();
    // A change of one row of a table.
    void bumpVersion(Table& table, std::int64_t key);

protected:
    // Hooks for transactions: called before any change, before a record
    // changes, after one is added, before one is removed.
    virtual void checkWritable();
    virtual void willModify(Record& record);
    virtual void didInsert(const std::shared_ptr<Record>& record);
    virtual void willRemove(const std::shared_ptr<Record>& record);

public:
    // Where a new object of the class takes its initial values from.
    std::vector<Value> defaultValues(const Table& table);

protected:
    // The table of an observed record (nullptr when nothing observes its class).
    Table* observedTable(const Record& record) { return observed_ == 0 ? nullptr : observedTableSlow(record); }
    Table* observedTableSlow(const Record& record);

    std::unordered_map<std::string, Table> tables_;
    std::size_t observed_ = 0;  // observers of every class
    std::vector<std::string> order_;
    std::uint64_t version_ = 0;

private:
    const Table* lastHandleTable_ = nullptr;
    struct LinkPositions {
        const Record* record = nullptr;
        int index = -1;
        std::uint64_t version = 0;
        Value stored;  // held: its array cannot be replaced by another at the same address
        std::vector<std::uint32_t> live;
    };
    LinkPositions linkPositions_;
};

}  // namespace ObjectStore::detail
