// What differs between two versions of a class's rows: the tables compared
// whole in key order, or row by row for the keys the change log names.

#include <algorithm>
#include <cstring>
#include <memory>

#include "Platform/ObjectStore/detail/Core.h"
#include "Platform/ObjectStore/detail/FileFormat.h"
#include "Platform/ObjectStore/detail/Sqlite.h"

namespace ObjectStore::detail {

namespace {

// Equal stored cells: the same SQL type and the same value or bytes.
bool sameCell(sqlite3_stmt* a, sqlite3_stmt* b, int col) {
    // Differing SQL types are never equal, so an integer 1 and a float 1.0 count as a change.
    const int type = sqlite3_column_type(a, col);
    if (type != sqlite3_column_type(b, col)) return false;
    switch (type) {
        case SQLITE_INTEGER:
            return sqlite3_column_int64(a, col) == sqlite3_column_int64(b, col);
        case SQLITE_FLOAT: {
            const double x = sqlite3_column_double(a, col), y = sqlite3_column_double(b, col);
            // Bitwise comparison: a NaN equals a NaN of the same bits, while 0.0 and -0.0 differ,
            // unlike with ==.
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
            const void* x = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(a, col))
                                                : sqlite3_column_blob(a, col);
            const int nx = sqlite3_column_bytes(a, col);
            const void* y = type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(b, col))
                                                : sqlite3_column_blob(b, col);
            const int ny = sqlite3_column_bytes(b, col);
            // Zero lengths match without memcmp, since SQLite may give a null pointer for an empty
            // blob.
            return nx == ny && (nx == 0 || std::memcmp(x, y, static_cast<std::size_t>(nx)) == 0);
        }
        default:
            // Reached for SQLITE_NULL: two nulls are equal.
            return true;
    }
}

// Steps two statements over rows ordered by their first `keyColumns`
// integer columns, calling `match` for rows of equal keys and `only` for a
// row one side alone has (older: true for the older side).
template <class Match, class Only>
void mergeRows(Statement* older, Statement* newer, int keyColumns, Match&& match, Only&& only) {
    auto compare = [&] {
        for (int c = 0; c < keyColumns; ++c) {
            const auto a = older->integer(c), b = newer->integer(c);
            if (a != b) return a < b ? -1 : 1;
        }
        return 0;
    };
    // A null statement stands for a side with no rows; both sides must already be sorted ascending
    // on the key columns.
    bool hasOld = older && older->step(), hasNew = newer && newer->step();
    while (hasOld || hasNew) {
        // Once one side runs out, the other's remaining rows are reported alone. Example: older
        // keys 1,3 and newer 2,3 give only(1, true), only(2, false), then match for 3.
        const int c = !hasOld ? 1 : !hasNew ? -1 : compare();
        if (c == 0) {
            match();
            hasOld = older->step();
            hasNew = newer->step();
        } else if (c < 0) {
            only(*older, true);
            hasOld = older->step();
        } else {
            only(*newer, false);
            hasNew = newer->step();
        }
    }
}

}  // namespace

RowDifferences compareRows(sqlite3* older, sqlite3* newer, const ObjectSchema& s, bool values) {
    RowDifferences out;
    const std::string table = tableName(s.className);
    // A table missing in a version reads as empty: with the older one absent, every newer row
    // counts as inserted.
    const bool hasOld = hasTable(older, "class_" + s.className), hasNew = hasTable(newer, "class_" + s.className);
    const auto cols = singleColumns(s);
    // Column 0 is always _key; the single-value columns follow only when values are compared, so
    // cell comparison starts at column 1.
    std::string sql = "SELECT _key";
    if (values)
        for (auto* p : cols) sql += ", " + quoted(p->name);
    sql += " FROM " + table + " ORDER BY _key";
    std::unique_ptr<Statement> a = hasOld ? std::make_unique<Statement>(older, sql) : nullptr;
    std::unique_ptr<Statement> b = hasNew ? std::make_unique<Statement>(newer, sql) : nullptr;
    // Counts the key column, so with three single columns this is 4 and cells 1 to 3 are compared.
    const int columns = values ? static_cast<int>(cols.size()) + 1 : 1;
    mergeRows(
        a.get(), b.get(), 1,
        [&] {
            const std::int64_t key = b->integer(0);
            // keys and inserted are filled in ascending key order, which the binary searches over
            // them below rely on.
            out.keys.push_back(key);
            for (int c = 1; c < columns; ++c)
                if (!sameCell(a->handle(), b->handle(), c)) {
                    out.modified.push_back(key);
                    break;
                }
        },
        [&](Statement& st, bool old) {
            if (old) {
                out.removed.push_back(st.integer(0));
            } else {
                out.keys.push_back(st.integer(0));
                out.inserted.push_back(st.integer(0));
            }
        });
    // Without values only the key column was read, so modified stays empty and lists are not
    // compared.
    if (!values) return out;
    // A list that differs changes its owner (when both versions have it).
    for (auto& p : s.properties) {
        if (!p.isStored() || !p.isArray) continue;
        const std::string list = listTableName(s.className, p.name);
        // Ordered on owner then position so mergeRows can pair items by those two key columns.
        const std::string listSql = "SELECT owner, position, value FROM " + list + " ORDER BY owner, position";
        std::unique_ptr<Statement> la = hasTable(older, "list_" + s.className + "_" + p.name)
                                            ? std::make_unique<Statement>(older, listSql)
                                            : nullptr;
        std::unique_ptr<Statement> lb = hasTable(newer, "list_" + s.className + "_" + p.name)
                                            ? std::make_unique<Statement>(newer, listSql)
                                            : nullptr;
        std::vector<std::int64_t> owners;
        mergeRows(
            la.get(), lb.get(), 2,
            [&] {
                // Same owner and position: only the value, column 2, is compared.
                if (!sameCell(la->handle(), lb->handle(), 2)) owners.push_back(lb->integer(0));
            },
            [&](Statement& st, bool) { owners.push_back(st.integer(0)); });
        // Only owners present in the newer version and not inserted there are marked.
        for (std::int64_t owner : owners)
            if (std::binary_search(out.keys.begin(), out.keys.end(), owner) &&
                !std::binary_search(out.inserted.begin(), out.inserted.end(), owner))
                out.modified.push_back(owner);
    }
    // Owners arrive in list order, may repeat, and may already be marked by their cells; sorting
    // and removing duplicates leaves each key once, ascending.
    std::sort(out.modified.begin(), out.modified.end());
    out.modified.erase(std::unique(out.modified.begin(), out.modified.end()), out.modified.end());
    return out;
}

namespace {

// A row's own cells (and its lists) as two versions hold them: whether it
// is in each, and whether they differ.
struct RowCompare {
    // Prepares per-key lookups once so compare can be called for many keys; a statement stays null
    // where the version has no such table.
    RowCompare(sqlite3* older, sqlite3* newer, const ObjectSchema& s, bool values) {
        const auto cols = singleColumns(s);
        std::string sql = "SELECT _key";
        if (values)
            for (auto* p : cols) sql += ", " + quoted(p->name);
        sql += " FROM " + tableName(s.className) + " WHERE _key=?";
        columns = values ? static_cast<int>(cols.size()) + 1 : 1;
        if (hasTable(older, "class_" + s.className)) a = std::make_unique<Statement>(older, sql);
        if (hasTable(newer, "class_" + s.className)) b = std::make_unique<Statement>(newer, sql);
        if (!values) return;
        for (auto& p : s.properties) {
            if (!p.isStored() || !p.isArray) continue;
            const std::string name = "list_" + s.className + "_" + p.name;
            const std::string listSql = "SELECT position, value FROM " + listTableName(s.className, p.name) +
                                        " WHERE owner=? ORDER BY position";
            lists.emplace_back(hasTable(older, name) ? std::make_unique<Statement>(older, listSql) : nullptr,
                               hasTable(newer, name) ? std::make_unique<Statement>(newer, listSql) : nullptr);
        }
    }

    // 0: in neither; 1: older only; 2: newer only; 3: both, the same; 4: both, differing.
    int compare(std::int64_t key) {
        // find leaves each statement on the found row, so its cells are read here, and the
        // statements are reset before the next key binds them.
        const bool inOld = a && find(*a, key), inNew = b && find(*b, key);
        int out = inOld && inNew ? 3 : inOld ? 1 : inNew ? 2 : 0;
        if (out == 3)
            for (int c = 1; c < columns; ++c)
                if (!sameCell(a->handle(), b->handle(), c)) {
                    out = 4;
                    break;
                }
        if (a) a->reset();
        if (b) b->reset();
        // Lists are checked only for rows present and equal in both versions; any other outcome is
        // final.
        if (out != 3) return out;
        for (auto& [la, lb] : lists) {
            if (!la || !lb) continue;
            la->bind(1, static_cast<sqlite3_int64>(key));
            lb->bind(1, static_cast<sqlite3_int64>(key));
            bool differ = false;
            for (;;) {
                // Items are stepped in lockstep, and a side ending first means the lengths differ:
                // older positions 0,1 against newer 0 gives ra true, rb false.
                const bool ra = la->step(), rb = lb->step();
                if (!ra && !rb) break;
                if (ra != rb || la->integer(0) != lb->integer(0) || !sameCell(la->handle(), lb->handle(), 1)) {
                    differ = true;
                    break;
                }
            }
            la->reset();
            lb->reset();
            if (differ) return 4;
        }
        return 3;
    }

    static bool find(Statement& st, std::int64_t key) {
        st.bind(1, static_cast<sqlite3_int64>(key));
        // True when a row with the key exists; the statement is left on it for the caller to read
        // and reset.
        return st.step();
    }

    std::unique_ptr<Statement> a, b;
    int columns = 1;
    std::vector<std::pair<std::unique_ptr<Statement>, std::unique_ptr<Statement>>> lists;
};

}  // namespace

RowDifferences compareKeys(sqlite3* older, sqlite3* newer, const ObjectSchema& s, bool values,
                           const std::vector<std::int64_t>& touched) {
    RowDifferences out;
    RowCompare rows(older, newer, s, values);
    // Results follow the order of touched rather than being sorted, and a key listed twice is
    // reported twice.
    for (std::int64_t key : touched) {
        // Example: 4 puts the key in keys and modified, 2 in keys and inserted, 3 in keys alone, 1
        // in removed, 0 nowhere.
        const int c = rows.compare(key);
        if (c == 1) out.removed.push_back(key);
        if (c >= 2) out.keys.push_back(key);
        if (c == 2) out.inserted.push_back(key);
        if (c == 4) out.modified.push_back(key);
    }
    return out;
}

}  // namespace ObjectStore::detail
