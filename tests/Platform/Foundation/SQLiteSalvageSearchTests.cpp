#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "Platform/Foundation/SQLitePageReader.h"

namespace {

using Foundation::SQLiteProbe;

// A table read by key: reading from a start gives its first key past the start,
// which fails when that row is damaged.
struct Table {
    std::set<std::int64_t> keys;
    std::set<std::int64_t> damaged;
    std::vector<std::int64_t> probes;

    SQLiteProbe operator()(std::int64_t after) {
        probes.push_back(after);
        const auto it = keys.upper_bound(after);
        if (it == keys.end()) return SQLiteProbe::End;
        return damaged.count(*it) ? SQLiteProbe::Damaged : SQLiteProbe::Row;
    }
};

TEST(SQLiteSalvageSearch, FindsTheFirstStartPastTheDamage) {
    struct Case {
        const char* name;
        std::set<std::int64_t> keys;
        std::set<std::int64_t> damaged;
        std::int64_t from;
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"one damaged row", {1, 2, 3, 4}, {2}, 1, 2},
        {"a damaged run", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {3, 4, 5, 6, 7}, 2, 7},
        {"damage over a wide key range", {10, 1000, 5000000, 9000000000}, {1000, 5000000}, 10, 5000000},
        {"damage up to the end", {1, 2, 3}, {2, 3}, 1, std::nullopt},
        {"nothing after the start", {1}, {}, 1, std::nullopt},
        {"negative keys", {-50, -20, -3, 8}, {-20, -3}, -50, -3},
    };
    for (const Case& c : cases) {
        Table table{c.keys, c.damaged, {}};
        const std::optional<std::int64_t> found =
            Foundation::firstReadableStart(c.from, [&](std::int64_t after) { return table(after); });
        EXPECT_EQ(found, c.expected) << c.name;
        if (found) {
            // Reading resumes at the first row past the damage, none skipped.
            EXPECT_EQ(table(*found), SQLiteProbe::Row) << c.name;
            EXPECT_NE(table(*found - 1), SQLiteProbe::Row) << c.name;
        }
        EXPECT_LT(table.probes.size(), 140u) << c.name;  // doubling and bisecting, not a walk
    }
}

}  // namespace
