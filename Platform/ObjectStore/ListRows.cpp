// A list property's rows: what a change writes.

#include <algorithm>
#include <limits>

#include "Platform/ObjectStore/detail/FileFormat.h"

namespace ObjectStore::detail {

ListRows::ListRows(sqlite3* db, const ObjectSchema& s, const Property& p)
    : db_(db), property_(p), table_(listTableName(s.className, p.name)) {}

ListRows::~ListRows() = default;

Statement& ListRows::prepared(std::unique_ptr<Statement>& st, const char* sql) {
    if (!st) {
        std::string text(sql);
        for (std::size_t at = text.find("$T"); at != std::string::npos; at = text.find("$T", at))
            text.replace(at, 2, table_);
        st = std::make_unique<Statement>(db_, text);
    }
    return *st;
}

void ListRows::clear(std::int64_t owner) {
    Statement& st = prepared(clear_, "DELETE FROM $T WHERE owner=?");
    st.bind(1, static_cast<sqlite3_int64>(owner));
    st.run();
}

void ListRows::write(std::int64_t owner, const Foundation::Array* values, std::size_t from) {
    write(owner, values, from, values ? values->size() : 0);
}

void ListRows::write(std::int64_t owner, const Foundation::Array* values, std::size_t from, std::size_t to) {
    if (!values) return;
    Statement& st = prepared(insert_, "INSERT INTO $T(owner, position, value) VALUES (?, ?, ?)");
    for (std::size_t pos = from; pos < to; ++pos) {
        st.bind(1, static_cast<sqlite3_int64>(owner));
        st.bind(2, static_cast<sqlite3_int64>(pos));
        bindValue(st, 3, property_, (*values)[pos]);
        st.run();
    }
}

bool ListRows::contiguous(std::int64_t owner, std::size_t count) {
    // Two lookups in the table's key, whatever the list's length. Rows the
    // reader skipped (a null link) or a gap another program left make the
    // last position differ from the count read.
    Statement& st = prepared(bounds_,
                             "SELECT (SELECT position FROM $T WHERE owner=?1 ORDER BY position LIMIT 1),"
                             " (SELECT position FROM $T WHERE owner=?1 ORDER BY position DESC LIMIT 1)");
    st.bind(1, static_cast<sqlite3_int64>(owner));
    bool ok = false;
    if (st.step()) {
        if (count == 0)
            ok = st.type(0) == SQLITE_NULL && st.type(1) == SQLITE_NULL;
        else
            ok = st.type(0) == SQLITE_INTEGER && st.type(1) == SQLITE_INTEGER && st.integer(0) == 0 &&
                 st.integer(1) == static_cast<sqlite3_int64>(count - 1);
    }
    st.reset();
    return ok;
}

void ListRows::update(std::int64_t owner, const Foundation::Array* before, const Foundation::Array* after) {
    if (before == after) return;  // the same storage: unchanged
    static const Foundation::Array kNone;
    const Foundation::Array& b = before ? *before : kNone;
    const Foundation::Array& a = after ? *after : kNone;
    const std::size_t nb = b.size(), na = a.size(), shorter = std::min(nb, na);
    // The list is what it was but for one stretch: before = head, old, tail;
    // after = head, new, tail.
    std::size_t head = 0;
    while (head < shorter && b[head] == a[head]) ++head;
    if (head == nb && head == na) return;
    std::size_t tail = 0;
    while (tail < shorter - head && b[nb - 1 - tail] == a[na - 1 - tail]) ++tail;
    const std::size_t removed = nb - head - tail, added = na - head - tail;
    if (!contiguous(owner, nb)) {
        // Not laid out as read: written whole, as it then reads.
        clear(owner);
        write(owner, after, 0);
        return;
    }
    if (removed > 0) {
        Statement& st = prepared(erase_, "DELETE FROM $T WHERE owner=? AND position>=? AND position<?");
        st.bind(1, static_cast<sqlite3_int64>(owner));
        st.bind(2, static_cast<sqlite3_int64>(head));
        st.bind(3, static_cast<sqlite3_int64>(head + removed));
        st.run();
    }
    if (removed != added && tail > 0) {
        // The tail moves by the difference. Through negative positions, so
        // that no row meets another's (owner, position) on the way, whatever
        // order SQLite updates them in; nothing reads the list in between.
        const auto shift = static_cast<sqlite3_int64>(added) - static_cast<sqlite3_int64>(removed);
        Statement& lift = prepared(lift_, "UPDATE $T SET position=-1-(position+?) WHERE owner=? AND position>=?");
        lift.bind(1, shift);
        lift.bind(2, static_cast<sqlite3_int64>(owner));
        lift.bind(3, static_cast<sqlite3_int64>(head + removed));
        lift.run();
        Statement& settle = prepared(settle_, "UPDATE $T SET position=-1-position WHERE owner=? AND position<0");
        settle.bind(1, static_cast<sqlite3_int64>(owner));
        settle.run();
    }
    write(owner, after, head, head + added);
}

}  // namespace ObjectStore::detail
