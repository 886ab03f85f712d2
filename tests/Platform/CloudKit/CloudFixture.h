/*
 * Provides a test fixture around one in-process cloud server. Each simulated device is a container
 * that talks to the shared server through an in-process transport under a user name and a device
 * id. Each helper builds an operation, wires its blocks to a local result, adds it to the private
 * database and drains the test executor, so every block has run by the time the helper returns.
 * Results come back as plain structs, where completed tells whether the final block fired.
 */
#pragma once
// One in-process cloud server on the manual clock, with helpers that run an
// operation and collect what its blocks reported.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CloudServer/InProcessTransport.h"
#include "Platform/CloudKit/Container.h"
#include "CloudServer/Server.h"
#include "Platform/Foundation/Dispatch.h"

namespace cloudtest {

using namespace CloudKit;

// Builds a record named name in the zone ZNLColorItemsZone, with the hex string stored under the
// key color.
inline CKRecord colourRecord(const std::string& name, const std::string& hex) {
    CKRecord r("ZNLColorItem", CKRecordID(name, CKRecordZoneID("ZNLColorItemsZone")));
    r.setObject("color", hex);
    return r;
}

// Holds what a zone-changes fetch reported: changed and deleted records, the final token and error
// from the zone's completion, and a count of intermediate token updates.
struct ZoneFetch {
    std::vector<CKRecord> records;
    std::vector<CKRecordID> deleted;
    CKServerChangeTokenPtr token;
    OptionalError error;
    int tokenUpdates = 0;
    bool completed = false;
};

struct ModifyResult {
    std::vector<CKRecord> saved;
    std::vector<CKRecordID> deleted;
    OptionalError error;
    bool completed = false;
};

class CloudFixture : public ::testing::Test {
protected:
    // Set up before the server is made; operations wait on this executor until drain() runs them.
    std::unique_ptr<Foundation::TestExecutor> exec = Foundation::TestExecutor::install();
    std::shared_ptr<CloudServer> server = std::make_shared<CloudServer>();

    // Devices made with the same user share that user's data on the server, and the id tells the
    // devices apart.
    std::shared_ptr<CKContainer> device(const std::string& id, const std::string& user = "user") {
        return CKContainer::make(std::make_shared<InProcessTransport>(server, user, id));
    }

    OptionalError createZones(const std::shared_ptr<CKContainer>& c, const std::vector<std::string>& names) {
        std::vector<CKRecordZone> zones;
        for (const auto& n : names) zones.emplace_back(CKRecordZoneID(n));
        auto op = std::make_shared<CKModifyRecordZonesOperation>(zones, std::vector<CKRecordZoneID>{});
        OptionalError result;
        bool done = false;
        // The block captures locals by reference, which works only because drain() below runs it
        // before the helper returns.
        op->modifyRecordZonesCompletionBlock = [&](auto&, auto&, const OptionalError& e) {
            result = e;
            done = true;
        };
        c->privateCloudDatabase()->add(op);
        exec->drain();
        // A block that never ran would leave result empty, so this check tells a missing
        // completion apart from success.
        EXPECT_TRUE(done);
        return result;
    }

    // By default only changed keys are saved, and the save is all-or-nothing.
    ModifyResult modify(const std::shared_ptr<CKContainer>& c, std::vector<CKRecord> save,
                        std::vector<CKRecordID> remove = {}, CKSavePolicy policy = CKSavePolicy::changedKeys,
                        bool atomic = true) {
        auto op = std::make_shared<CKModifyRecordsOperation>(std::move(save), std::move(remove));
        op->savePolicy = policy;
        op->atomic = atomic;
        ModifyResult result;
        op->modifyRecordsCompletionBlock = [&](const auto& saved, const auto& deleted, const OptionalError& e) {
            // Setting completed here tells a successful callback with no error apart from no
            // callback at all.
            result = {saved, deleted, e, true};
        };
        c->privateCloudDatabase()->add(op);
        exec->drain();
        return result;
    }

    ZoneFetch fetchZone(const std::shared_ptr<CKContainer>& c, const std::string& zone, CKServerChangeTokenPtr token,
                        bool fetchAll = true) {
        CKRecordZoneID id(zone);
        std::map<CKRecordZoneID, CKFetchRecordZoneChangesOptions> options;
        // The given token is sent as the previous change token. fetchAll asks the operation to
        // keep fetching until no changes remain.
        options[id].previousServerChangeToken = std::move(token);
        auto op = std::make_shared<CKFetchRecordZoneChangesOperation>(std::vector<CKRecordZoneID>{id}, options);
        op->fetchAllChanges = fetchAll;
        ZoneFetch result;
        op->recordChangedBlock = [&](const CKRecord& r) { result.records.push_back(r); };
        op->recordWithIDWasDeletedBlock = [&](const CKRecordID& rid, const std::string&) {
            result.deleted.push_back(rid);
        };
        op->recordZoneChangeTokensUpdatedBlock = [&](auto&, auto&, auto&) { ++result.tokenUpdates; };
        op->recordZoneFetchCompletionBlock = [&](auto&, const CKServerChangeTokenPtr& t, auto&, bool,
                                                 const OptionalError& e) {
            result.token = t;
            result.error = e;
            result.completed = true;
        };
        c->privateCloudDatabase()->add(op);
        exec->drain();
        return result;
    }
};

}  // namespace cloudtest
