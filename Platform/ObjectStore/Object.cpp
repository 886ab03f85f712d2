/*
 * Implements by-name and by-position property access for stored objects, plus a List handle over
 * one list property. Each Object holds a shared record and graph, and each List holds both plus a
 * property position. When the record has no graph, reads and writes go straight into the record's
 * value row. When it has one, writes are type-checked, converted to stored form by the graph and
 * handed to graph_->setValue or editList, and reads convert stored values back with userValue.
 * By-name methods resolve the key to a position with indexOrThrow and then reuse the positional
 * methods.
 */
#include "Platform/ObjectStore/Object.h"

#include <functional>
#include <stdexcept>

#include "Platform/ObjectStore/detail/Core.h"

namespace ObjectStore {

using detail::Record;
using Foundation::Value;

// Builds an unmanaged object with one default per schema property, in schema order, so row
// positions match the property indexes that get and set use.
Object::Object(SchemaRef schema) : record_(detail::makeRecord()) {
    record_->schema = std::move(schema);
    const auto& properties = record_->schema->properties;
    detail::ValueRow values(properties.size());
    for (std::size_t i = 0; i < properties.size(); ++i) values[i] = detail::defaultValueFor(properties[i]);
    record_->assign(std::move(values));
}

// Takes an existing stored record; handles built from the same record share it, which is what
// isSameObject compares.
Object::Object(Binding binding) : graph_(std::move(binding.graph)), record_(std::move(binding.record)) {}

Object::~Object() = default;

std::string Object::className() const { return record_->schema->className; }

// An unknown key returns an empty Value here, where value() would throw.
Value Object::valueForKey(const std::string& key) const {
    if (objectSchema().indexOf(key) < 0) return {};
    return value(key);
}

std::vector<std::string> Object::fieldNames() const {
    std::vector<std::string> names;
    for (auto& p : objectSchema().properties) names.push_back(p.name);
    return names;
}

const ObjectSchema& Object::objectSchema() const { return *record_->schema; }
const SchemaRef& Object::schemaRef() const { return record_->schema; }
// Managed means the record itself points at a graph; the handle's graph_ is not consulted.
bool Object::isManaged() const { return record_->graph != nullptr; }
bool Object::isInvalidated() const { return record_->invalidated; }

// Only a graph that is a RealmCore yields a Realm; any other graph, or none, gives nullptr.
std::shared_ptr<Realm> Object::realm() const {
    auto core = std::dynamic_pointer_cast<detail::RealmCore>(graph_);
    return core ? std::make_shared<Realm>(core) : nullptr;
}

// Identity is pointer equality of records, so two unmanaged objects holding equal values are still
// different objects.
bool Object::isSameObject(const Object& other) const { return record_ == other.record_; }

namespace {
// Maps a property name to its position, or throws invalid_argument, e.g. "Class 'Dog' has no
// property 'age'."
int indexOrThrow(const ObjectSchema& schema, std::string_view key) {
    int i = schema.indexOf(key);
    if (i < 0)
        throw std::invalid_argument("Class '" + schema.className + "' has no property '" + std::string(key) + "'.");
    return i;
}
}  // namespace

Value Object::value(std::string_view key) const {
    int i = indexOrThrow(objectSchema(), key);
    const Property& p = objectSchema().properties[static_cast<std::size_t>(i)];
    // Linking objects have no stored value: they come from a backlink query, returned as an array
    // of the objects found.
    if (p.type == PropertyType::LinkingObjects) {
        Foundation::Array out;
        for (auto& o : getLinkingObjects(i).objects()) out.push_back(Value(o));
        return out;
    }
    // A managed record holds values in stored form (a link as the target's key), so the graph
    // converts them back for the caller.
    if (record_->graph) return graph_->userValue(p, record_->value(static_cast<std::size_t>(i)));
    return record_->value(static_cast<std::size_t>(i));
}

void Object::setValue(std::string_view key, Value value) { set(indexOrThrow(objectSchema(), key), std::move(value)); }

std::shared_ptr<Object> Object::linkedObject(std::string_view key) const {
    return getLink(indexOrThrow(objectSchema(), key));
}

List Object::list(std::string_view key) const {
    int i = indexOrThrow(objectSchema(), key);
    // Linking-objects properties are array-flagged too but are refused here; they are read through
    // linkingObjects.
    if (!objectSchema().properties[static_cast<std::size_t>(i)].isArray ||
        objectSchema().properties[static_cast<std::size_t>(i)].type == PropertyType::LinkingObjects)
        throw std::invalid_argument("Property '" + className() + "." + std::string(key) + "' is not a list.");
    return List(graph_, record_, i);
}

AnyResults Object::linkingObjects(std::string_view key) const {
    return getLinkingObjects(indexOrThrow(objectSchema(), key));
}

// Returns a reference into the record's row with no conversion and no bounds check, so index must
// be a valid position.
const Value& Object::get(int index) const { return record_->values()[static_cast<std::size_t>(index)]; }

void Object::set(int index, Value value) {
    const ObjectSchema& schema = objectSchema();
    const Property& p = schema.properties[static_cast<std::size_t>(index)];
    // The type check runs before the managed branch, so unmanaged and managed objects reject a
    // wrong type alike.
    Value checked = detail::checkedUserValue(schema, p, std::move(value));
    if (!record_->graph) {
        record_->values()[static_cast<std::size_t>(index)] = std::move(checked);
        return;
    }
    if (record_->invalidated) detail::fail(ErrorCode::invalidObject, "Object has been deleted or invalidated.");
    // Rewriting the primary key with an equal value passes; once the graph fixes keys, a different
    // value fails.
    if (index == schema.primaryKeyIndex() && record_->graph->primaryKeysFixed() &&
        checked != record_->value(static_cast<std::size_t>(index)))
        detail::fail(ErrorCode::invalidValue, "The primary key of a stored object cannot be changed.");
    graph_->setValue(*record_, index, graph_->storedValue(p, checked));
}

// The typed reads take one value (from the file, for a record that holds no
// values) and copy nothing else.
std::string Object::getString(int index) const {
    // An absent text reads as an empty string here, and as nullopt in getOptionalString.
    if (auto t = record_->text(static_cast<std::size_t>(index))) return std::string(*t);
    return std::string();
}

std::optional<std::string> Object::getOptionalString(int index) const {
    if (auto t = record_->text(static_cast<std::size_t>(index))) return std::string(*t);
    return std::nullopt;
}

std::int64_t Object::getInt(int index) const {
    // Anything without an integer value reads as 0.
    return record_->value(static_cast<std::size_t>(index)).integerValue().value_or(0);
}
bool Object::getBool(int index) const {
    Value v = record_->value(static_cast<std::size_t>(index));
    // Any value that is not a bool reads as false.
    return v.isBool() && v.asBool();
}
double Object::getDouble(int index) const {
    return record_->value(static_cast<std::size_t>(index)).numberValue().value_or(0.0);
}
Foundation::Date Object::getDate(int index) const {
    Value v = record_->value(static_cast<std::size_t>(index));
    // A non-date value reads as a default-constructed Date.
    return v.isDate() ? v.asDate() : Foundation::Date{};
}

std::shared_ptr<Object> Object::getLink(int index) const {
    const Property& p = objectSchema().properties[static_cast<std::size_t>(index)];
    // Only a single link is accepted; a list of objects throws and is reached through getList.
    if (p.type != PropertyType::Object || p.isArray)
        throw std::invalid_argument("Property '" + className() + "." + p.name + "' is not a link.");
    Value stored = record_->value(static_cast<std::size_t>(index));
    Value v = record_->graph ? graph_->userValue(p, stored) : stored;
    // Anything that is not an object after conversion, such as an empty link, gives nullptr.
    return v.isObject() ? std::dynamic_pointer_cast<Object>(v.asObject()) : nullptr;
}

// A null target stores an empty Value; going through set keeps the type, invalidation and key
// checks.
void Object::setLink(int index, const std::shared_ptr<Object>& target) { set(index, target ? Value(target) : Value()); }

// Unlike list(), no check that the property is a list.
List Object::getList(int index) const { return List(graph_, record_, index); }

AnyResults Object::getLinkingObjects(int index) const {
    const Property& p = objectSchema().properties[static_cast<std::size_t>(index)];
    if (p.type != PropertyType::LinkingObjects)
        throw std::invalid_argument("Property '" + className() + "." + p.name + "' is not linking objects.");
    // The query names the origin class's table, this record as the link target, and the position
    // of the origin's link property.
    auto q = std::make_shared<detail::Query>();
    q->graph = record_->graph ? graph_ : nullptr;
    if (q->graph) {
        if (const auto* origin = q->graph->table(p.objectClassName)) {
            q->schema = origin->schema;
            q->backlinkTarget = record_;
            q->backlinkProperty = origin->schema->indexOf(p.linkOriginPropertyName);
        }
    }
    if (!q->schema) {
        // Unmanaged, or the origin class is not stored: an empty result set.
        auto empty = std::make_shared<ObjectSchema>();
        // The empty schema still carries the origin class name, so the empty results report the
        // class they hold.
        empty->className = p.objectClassName;
        q->schema = empty;
        q->graph = nullptr;
    }
    return AnyResults(q);
}

// --- List -----------------------------------------------------------------------

List::List(std::shared_ptr<detail::Graph> graph, std::shared_ptr<Record> record, int index)
    : graph_(std::move(graph)), record_(std::move(record)), index_(index) {}

// The whole list in user form; an unset or non-array value reads as empty.
Foundation::Array List::current() const {
    const Property& p = record_->schema->properties[static_cast<std::size_t>(index_)];
    const Value stored = record_->value(static_cast<std::size_t>(index_));
    Value user = record_->graph ? graph_->userValue(p, stored) : stored;
    return user.isArray() ? user.asArray() : Foundation::Array{};
}

// Replaces the whole list through the same check and route as Object::set, without the primary-key
// rule.
void List::store(Foundation::Array values) {
    const ObjectSchema& schema = *record_->schema;
    const Property& p = schema.properties[static_cast<std::size_t>(index_)];
    Value checked = detail::checkedUserValue(schema, p, Value(std::move(values)));
    if (!record_->graph) {
        record_->values()[static_cast<std::size_t>(index_)] = std::move(checked);
        return;
    }
    if (record_->invalidated) detail::fail(ErrorCode::invalidObject, "Object has been deleted or invalidated.");
    graph_->setValue(*record_, index_, graph_->storedValue(p, checked));
}

std::size_t List::count() const {
    const Value v = record_->value(static_cast<std::size_t>(index_));
    // The stored array's size; a non-array value counts as 0.
    return v.isArray() ? v.asArray().size() : 0;
}

Value List::at(std::size_t index) const {
    const Property& p = record_->schema->properties[static_cast<std::size_t>(index_)];
    const Value stored = record_->value(static_cast<std::size_t>(index_));
    // Unmanaged lists and lists of plain values index the stored array directly.
    if (!record_->graph || p.type != PropertyType::Object) {
        const auto* values = stored.arrayOrNull();
        if (!values || index >= values->size()) throw std::out_of_range("List index out of range.");
        return (*values)[index];
    }
    // One element made, not the whole list: a list walked by index stays linear.
    const auto& live = graph_->liveLinkPositions(*record_, index_, p, stored);
    if (index >= live.size()) throw std::out_of_range("List index out of range.");
    // live[index] maps the user index to a stored slot holding the target's integer key. For
    // example, stored keys [4, 9, 7] with 9's object gone give live [0, 2], so at(1) reads key 7.
    auto object = graph_->handle(graph_->lookup(p.objectClassName, stored.asArray()[live[index]].asInt()));
    return object ? Value(object) : Value();
}

std::shared_ptr<Object> List::objectAt(std::size_t index) const {
    Value v = at(index);
    return v.isObject() ? std::dynamic_pointer_cast<Object>(v.asObject()) : nullptr;
}

// Element changes edit the stored list in place: an append to a long list
// costs the same as to a short one (in memory and in the file, which writes
// what differs).
Value List::storedElement(Value value) const {
    const ObjectSchema& schema = *record_->schema;
    const Property& p = schema.properties[static_cast<std::size_t>(index_)];
    Foundation::Array one;
    one.push_back(std::move(value));
    Value checked = detail::checkedUserValue(schema, p, Value(std::move(one)));
    if (record_->graph) checked = graph_->storedValue(p, checked);
    return checked.asArray().front();
}

// Unmanaged size 3: insert at 3 returns 3, but remove at 3 throws. Managed object list with stored
// size 3 and live [0, 2]: index 1 gives 2, and index 2 with end gives 3, after the gone link.
std::size_t List::storedPosition(std::size_t index, bool end) const {
    const Property& p = record_->schema->properties[static_cast<std::size_t>(index_)];
    const Value stored = record_->value(static_cast<std::size_t>(index_));
    const std::size_t size = stored.isArray() ? stored.asArray().size() : 0;
    if (!record_->graph || p.type != PropertyType::Object) {
        if (index > size || (index == size && !end)) throw std::out_of_range("List index out of range.");
        return index;
    }
    // Links whose objects are gone are not counted by index.
    const auto& live = graph_->liveLinkPositions(*record_, index_, p, stored);
    if (index < live.size()) return live[index];
    if (index == live.size() && end) return size;
    throw std::out_of_range("List index out of range.");
}

// Unmanaged, a missing or non-array value becomes an empty array before change runs; managed, the
// graph applies change to its stored list.
void List::edit(const std::function<void(Foundation::Array&)>& change) {
    if (!record_->graph) {
        Value& v = record_->values()[static_cast<std::size_t>(index_)];
        if (!v.isArray()) v = Foundation::Array{};
        change(v.mutableArray());
        return;
    }
    if (record_->invalidated) detail::fail(ErrorCode::invalidObject, "Object has been deleted or invalidated.");
    graph_->editList(*record_, index_, change);
}

void List::append(Value value) {
    // The invalidation check comes before storedElement converts the value.
    if (record_->graph && record_->invalidated)
        detail::fail(ErrorCode::invalidObject, "Object has been deleted or invalidated.");
    Value element = storedElement(std::move(value));
    edit([&](Foundation::Array& values) { values.push_back(std::move(element)); });
}

void List::insert(std::size_t index, Value value) {
    // The position is resolved first, so an out-of-range index throws before the value is checked
    // or converted.
    const std::size_t at = storedPosition(index, true);
    if (record_->graph && record_->invalidated)
        detail::fail(ErrorCode::invalidObject, "Object has been deleted or invalidated.");
    Value element = storedElement(std::move(value));
    edit([&](Foundation::Array& values) {
        values.insert(values.begin() + static_cast<std::ptrdiff_t>(at), std::move(element));
    });
}

void List::remove(std::size_t index) {
    // With end false, the position one past the last element is not removable.
    const std::size_t at = storedPosition(index, false);
    edit([&](Foundation::Array& values) { values.erase(values.begin() + static_cast<std::ptrdiff_t>(at)); });
}

// Storing an empty array goes through store, so it is type-checked and refused on an invalidated
// managed object like any other write.
void List::removeAll() { store({}); }

}  // namespace ObjectStore
