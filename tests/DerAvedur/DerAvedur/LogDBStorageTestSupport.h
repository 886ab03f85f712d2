/*
 * Helpers shared by the log store suites. makeLog and makeCommonSchemaLog build logs tagged with a
 * marker, and load drains a single loadLogsWithGroupId call into a Batch, reading each marker back
 * through markerOf. RawDatabase opens the store's file through sqlite3 directly, so tests can read
 * or rewrite rows behind the store's back. testFile gives each test its own file name, and
 * readFile returns a file's raw bytes.
 */
#pragma once
// Shared pieces of the log store suites: logs, loading a batch, the file
// read as the sqlite3 tool would.

#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DerAvedur/DerAvedur/Shared/Model/DAVCommonSchemaLog.h"
#include "DerAvedur/DerAvedur/Shared/Model/DAVLogWithProperties.h"
#include "DerAvedur/DerAvedur/Internals/Storage/DAVLogDBStorage.h"
#include "DerAvedurTestSupport.h"

namespace LogStoreTest {

// A nonzero padding adds a property of that many 'p' characters, which makes one log larger than
// another; zero leaves the property out.
inline std::shared_ptr<DAVLogWithProperties> makeLog(const std::string& marker, std::size_t padding = 0) {
    auto log = std::make_shared<DAVLogWithProperties>();
    log->setType("event");
    log->setTimestamp(Foundation::Date{1700000000.5});
    log->setDevice(DAVTest::makeDevice());
    log->properties.set("marker", Foundation::Value(marker));
    if (padding) log->properties.set("padding", Foundation::Value(std::string(padding, 'p')));
    return log;
}

inline std::shared_ptr<DAVCommonSchemaLog> makeCommonSchemaLog(const std::string& marker, const std::string& token) {
    // The common schema log is converted from a property log, so it has the same device and
    // timestamp; its name is set to the marker because markerOf reads name for this type.
    auto log = makeLog(marker)->toCommonSchemaLogForTargetToken(token, DAVFlagsNormal);
    log->name = marker;
    return log;
}

// Tries the property log type first, then the common schema type; a common schema log without a
// name gives "", and any other type gives "?".
inline std::string markerOf(const std::shared_ptr<DAVLog>& log) {
    if (auto withProperties = std::dynamic_pointer_cast<DAVLogWithProperties>(log))
        return withProperties->properties["marker"].asString();
    if (auto cs = std::dynamic_pointer_cast<DAVCommonSchemaLog>(log)) return cs->name.value_or("");
    return "?";
}

// markers follows the order of logs, and more holds the return value of loadLogsWithGroupId.
struct Batch {
    std::vector<std::string> markers;
    std::vector<std::shared_ptr<DAVLog>> logs;
    std::optional<std::string> batchId;
    bool more = false;
};

inline Batch load(DAVLogDBStorage& storage, const std::string& groupId, std::size_t limit,
                  const std::optional<std::vector<std::string>>& excluded = std::nullopt) {
    Batch batch;
    // The callback captures batch by reference, so it must run before loadLogsWithGroupId returns;
    // counting its calls makes the test fail if it runs late, never, or more than once.
    int calls = 0;
    batch.more = storage.loadLogsWithGroupId(
        groupId, limit, excluded,
        [&](const std::vector<std::shared_ptr<DAVLog>>& logs, const std::optional<std::string>& batchId) {
            ++calls;
            batch.logs = logs;
            batch.batchId = batchId;
        });
    EXPECT_EQ(calls, 1);
    for (const auto& log : batch.logs) batch.markers.push_back(markerOf(log));
    return batch;
}

// Raw access to the file, as the sqlite3 tool would have it.
class RawDatabase {
public:
    explicit RawDatabase(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK); }
    ~RawDatabase() { sqlite3_close(db_); }
    // Every column is read as text, and a SQL NULL becomes the string "<null>", which is what
    // tests compare NULL columns against; a failed prepare is reported with sqlite's message.
    std::vector<std::vector<std::string>> rows(const std::string& query) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_, query.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(statement); ++i) {
                const unsigned char* text = sqlite3_column_text(statement, i);
                row.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
            }
            out.push_back(row);
        }
        // The statement is finalized before returning, so no prepared statement is left open when
        // the destructor closes the connection.
        sqlite3_finalize(statement);
        return out;
    }
    void exec(const std::string& sql) {
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    }

private:
    sqlite3* db_ = nullptr;
};

inline std::string readFile(const std::string& path) {
    // Binary mode keeps the bytes unchanged; a file that cannot be opened reads as an empty
    // string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A unique relative name on each call keeps tests from sharing a store file.
inline std::string testFile() { return "store-tests/" + DAVTest::uniqueName("logs") + ".sqlite"; }

}  // namespace LogStoreTest
