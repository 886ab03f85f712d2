// Migrating a store file to a new schema: the old and new object graphs the
// migration block sees, and rewriting the file's tables from them.

#include <algorithm>

#include "Platform/ObjectStore/detail/Core.h"
#include "Platform/ObjectStore/detail/FileFormat.h"
#include "Platform/ObjectStore/detail/Sqlite.h"

namespace ObjectStore {
namespace detail {

namespace {

// The old form of the objects during a migration: read only.
class OldGraph final : public Graph {
protected:
    // Both write hooks throw, so any write path on an old-graph record that reaches either one
    // fails with std::logic_error.
    void checkWritable() override { throw std::logic_error("The old form of an object cannot be changed."); }
    void willModify(Record&) override { throw std::logic_error("The old form of an object cannot be changed."); }
};

// Adds nothing to Graph; as its own type it keeps the old and new graphs apart in MigrationImpl's
// constructor.
class NewGraph final : public Graph {};

// The view handed to the migration block: it reads old and new objects paired by key, and creates
// and deletes only in the new graph.
class MigrationImpl final : public Migration {
public:
    MigrationImpl(std::shared_ptr<OldGraph> oldGraph, std::shared_ptr<NewGraph> newGraph, Schema oldSchema,
                  Schema newSchema)
        : old_(std::move(oldGraph)),
          new_(std::move(newGraph)),
          oldSchema_(std::move(oldSchema)),
          newSchema_(std::move(newSchema)) {}

    const Schema& oldSchema() const override { return oldSchema_; }
    const Schema& newSchema() const override { return newSchema_; }

    // Old objects are yielded with their new counterpart, which is null when the new table is
    // missing or lacks the key; a class found only in the new graph yields a null old object with
    // each new one.
    void enumerateObjects(const std::string& className, const EnumerateBlock& block) override {
        Table* oldT = old_->table(className);
        Table* newT = new_->table(className);
        if (oldT) {
            // The loop runs over a copy of the keys, so a change to the table's key set made
            // during a callback cannot disturb it.
            const std::vector<std::int64_t> keys(oldT->keys.begin(), oldT->keys.end());
            for (std::int64_t key : keys) {
                std::shared_ptr<Object> n;
                if (newT && newT->keys.contains(key)) n = new_->handle(newT->record(key));
                block(old_->handle(oldT->record(key)), n);
            }
        } else if (newT) {
            // Records are gathered before any callback runs; the invalidated check at call time
            // skips a row that an earlier callback deleted.
            std::vector<std::shared_ptr<Record>> rows;
            for (std::int64_t key : newT->keys) rows.push_back(newT->record(key));
            for (auto& r : rows)
                if (!r->invalidated) block(nullptr, new_->handle(r));
        }
    }

    // The object is filled while unmanaged, then inserted into the new graph with
    // UpdatePolicy::modified; the same object is returned.
    std::shared_ptr<Object> create(const std::string& className, const Foundation::Dictionary& values) override {
        auto obj = new_->makeUnmanaged(className);
        for (auto& [k, v] : values) obj->setValue(k, v);
        new_->insert(obj, UpdatePolicy::modified);
        return obj;
    }

    void deleteObject(const std::shared_ptr<Object>& newObject) override {
        // Null handles, objects of another graph such as old ones, and objects already deleted are
        // ignored, so deleting twice does nothing.
        if (newObject && newObject->record()->graph == new_.get() && !newObject->record()->invalidated)
            new_->remove(newObject->record());
    }

private:
    std::shared_ptr<OldGraph> old_;
    std::shared_ptr<NewGraph> new_;
    Schema oldSchema_, newSchema_;
};

// An old value carries over when both forms store it the same way (optional
// may differ: a none for a required property gives the new default).
bool carriesOver(const Property& from, const Property& to) {
    // Nullability is not compared here; migrate skips a null bound for a required property
    // instead. A target property that is not stored never receives an old value.
    return from.type == to.type && from.isArray == to.isArray && from.objectClassName == to.objectClassName &&
           to.isStored();
}

}  // namespace

// Runs inside BEGIN IMMEDIATE; commits on success. Any failure leaves the
// file as it was (the caller rolls back).
void RealmCore::migrate(const Schema& target) {
    sqlite3* const db_ = reader_->db;
    // Gives the file's current schema, each class's next key and the schema version passed on to
    // the migration block.
    FileState state = readFileState(db_, path_);
    auto oldGraph = std::make_shared<OldGraph>();
    auto newGraph = std::make_shared<NewGraph>();
    // First pass: every row of every class in the file becomes a record in the old graph, under
    // its key from the file.
    for (auto& cls : state.schema) {
        Table& t = oldGraph->addTable(cls);
        t.nextKey = state.nextKeys[cls->className];
        for (auto& row : readRows(db_, *cls)) {
            auto r = makeRecord();
            r->schema = cls;
            r->graph = oldGraph.get();
            r->key = row.key;
            r->assign(std::move(row.values));
            t.keys.insert(r->key);
            t.adopt(r);
        }
    }
    // Second pass: each target class gets a table; a class new to the schema stays empty, and an
    // existing one copies every old key and the old nextKey.
    for (auto& cls : target) {
        Table& t = newGraph->addTable(cls);
        const Table* oldT = oldGraph->table(cls->className);
        if (!oldT) continue;
        t.nextKey = oldT->nextKey;
        for (std::int64_t key : oldT->keys) {
            const auto oldRec = oldT->liveRecord(key);
            auto r = makeRecord();
            r->schema = cls;
            r->graph = newGraph.get();
            r->key = key;
            // Starts from the defaults and overwrites only what carries over. Example: an old
            // nullable Int holding null, mapped to a required Int, is skipped at the null check
            // and keeps its default.
            r->assign(newGraph->defaultValues(t));
            auto& values = r->values();
            for (std::size_t i = 0; i < cls->properties.size(); ++i) {
                const Property& p = cls->properties[i];
                if (p.type == PropertyType::Object && !p.isArray)
                    values[i] = Value();  // unmanaged defaults hold no links
                int oi = oldT->schema->indexOf(p.name);
                if (oi < 0 || !carriesOver(oldT->schema->properties[static_cast<std::size_t>(oi)], p)) continue;
                const Value& v = oldRec->values()[static_cast<std::size_t>(oi)];
                if (v.isNull() && !p.isNullable()) continue;
                values[i] = v;
            }
            t.keys.insert(key);
            t.adopt(r);
        }
    }
    // Runs only after both graphs are complete. A RealmError passes through unchanged; any other
    // std::exception becomes migrationFailed with its message appended.
    if (configuration_.migrationBlock) {
        MigrationImpl migration(oldGraph, newGraph, state.schema, target);
        try {
            configuration_.migrationBlock(migration, state.version);
        } catch (const RealmError&) {
            throw;
        } catch (const std::exception& e) {
            fail(ErrorCode::migrationFailed, std::string("The store could not be migrated: ") + e.what());
        }
    }
    // Primary keys must be unique; links must point at stored objects.
    for (auto& cls : target) {
        // The primary-key index is rebuilt from the rows, since the block may have created,
        // deleted or changed objects.
        Table& t = *newGraph->table(cls->className);
        t.dropPrimaryKeyIndex();
        auto& index = t.byPrimaryKey();  // made from the rows, checked again below
        index.clear();
        int pk = cls->primaryKeyIndex();
        index.reserve(t.keys.size());
        for (std::int64_t key : t.keys) {
            Record* r = t.liveRecord(key).get();
            auto& values = r->values();
            for (std::size_t i = 0; i < cls->properties.size(); ++i) {
                const Property& p = cls->properties[i];
                if (p.type != PropertyType::Object) continue;
                // A link counts only when it is an integer key that the target class's table
                // resolves in the new graph.
                auto exists = [&](const Value& v) {
                    return v.isInt() && newGraph->lookup(p.objectClassName, v.asInt());
                };
                if (!p.isArray) {
                    // A dangling single link becomes null; an array keeps its live links in order,
                    // e.g. [3, 7, 9] with 7 deleted becomes [3, 9].
                    if (!values[i].isNull() && !exists(values[i])) values[i] = Value();
                } else if (auto* a = values[i].arrayOrNull()) {
                    Foundation::Array kept;
                    for (auto& e : *a)
                        if (exists(e)) kept.push_back(e);
                    values[i] = std::move(kept);
                }
            }
            if (pk < 0) continue;
            const Value& v = values[static_cast<std::size_t>(pk)];
            if (v.isNull())
                fail(ErrorCode::migrationFailed,
                     "The migration left an object of type '" + cls->className + "' without a primary key.");
            // A result other than this object's key means another object already holds that
            // primary key.
            if (index.insert(primaryKeyText(v), key) != key)
                fail(ErrorCode::migrationFailed, "The migration left two objects of type '" + cls->className +
                                                     "' with the primary key '" + primaryKeyText(v) + "'.");
        }
    }
    // For each target class the old tables, if any, are dropped and recreated, the schema is
    // written with the table's nextKey, and every live record is written out.
    for (auto& cls : target) {
        auto it = std::find_if(state.schema.begin(), state.schema.end(),
                               [&](auto& f) { return f->className == cls->className; });
        if (it != state.schema.end()) dropClassTables(db_, **it);
        createClassTables(db_, *cls);
        Table& t = *newGraph->table(cls->className);
        writeClassSchema(db_, *cls, t.nextKey);
        RowWriter writer(db_, *cls);
        for (std::int64_t key : t.keys) writer.write(*t.liveRecord(key), nullptr);
    }
    // Set before COMMIT, so the new version lands in the same commit as the rewritten tables.
    setSchemaVersion(db_, configuration_.schemaVersion);
    exec(db_, "COMMIT");
}

}  // namespace detail
}  // namespace ObjectStore
