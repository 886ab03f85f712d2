/*
 * Runs each cloud operation against a ClientCore: it sends one or more named calls, decodes the
 * JSON replies, and calls the operation's blocks. A reply the server dropped ends the run with no
 * block at all. An "error" member in a reply becomes the reported error, and a reply that fails to
 * decode becomes a ServerRejectedRequest. Both fetch operations page while the server reports
 * moreComing and fetchAllChanges is set, reporting each intermediate token. Record modification
 * encodes locally first and merges per-record refusals into the server's outcome; long-lived
 * modifications are resumable by ID and finished after their completion block.
 */
#include "Platform/CloudKit/Operations.h"

#include <map>

#include <nlohmann/json.hpp>

#include "Platform/CloudKit/Container.h"
#include "Platform/Foundation/Text.h"

namespace CloudKit {

using wire::Json;

namespace {

// A reply with no "error" member is a success. An error member that cannot be decoded still fails
// the operation, as ServerRejectedRequest with the decoder's message.
OptionalError replyError(const Json& reply) {
    if (!reply.is_object() || !reply.contains("error")) return std::nullopt;
    try {
        return wire::decodeError(reply["error"]);
    } catch (const std::exception& e) {
        return makeCKError(CKErrorServerRejectedRequest, e.what());
    }
}

CKError malformedReply(const std::exception& e) {
    return makeCKError(CKErrorServerRejectedRequest, std::string("malformed reply: ") + e.what());
}

}  // namespace

// Each operation gets a fresh UUID as its ID; resumed() replaces it with the ID being resumed.
CKOperation::CKOperation() : operationID_(Foundation::makeUUIDString()) {}

void CKFetchDatabaseChangesOperation::run(ClientCore& client) {
    // Pages advance a local copy, so previousServerChangeToken keeps the caller's starting token.
    CKServerChangeTokenPtr token = previousServerChangeToken;
    for (;;) {
        auto reply = client.call("fetchDatabaseChanges", Json{{"token", wire::encodeToken(token)}});
        if (!reply) return;
        if (auto error = replyError(*reply)) {
            if (fetchDatabaseChangesCompletionBlock) fetchDatabaseChangesCompletionBlock(nullptr, false, error);
            return;
        }
        std::vector<CKRecordZoneID> changed, deleted;
        bool more = false;
        // The whole page is decoded before any block runs, so a malformed page reports none of its
        // zones.
        try {
            for (const auto& z : wire::member(*reply, "changed")) changed.push_back(wire::decodeZoneID(z));
            for (const auto& z : wire::member(*reply, "deleted")) deleted.push_back(wire::decodeZoneID(z));
            token = wire::decodeToken(wire::member(*reply, "token"));
            more = reply->value("moreComing", false);
        } catch (const std::exception& e) {
            if (fetchDatabaseChangesCompletionBlock)
                fetchDatabaseChangesCompletionBlock(nullptr, false, malformedReply(e));
            return;
        }
        for (const auto& z : changed)
            if (recordZoneWithIDChangedBlock) recordZoneWithIDChangedBlock(z);
        for (const auto& z : deleted)
            if (recordZoneWithIDWasDeletedBlock) recordZoneWithIDWasDeletedBlock(z);
        // With fetchAllChanges false and moreComing true, the completion gets more = true and the
        // newest token, and the caller must fetch again from there.
        if (more && fetchAllChanges) {
            if (changeTokenUpdatedBlock) changeTokenUpdatedBlock(token);
            continue;
        }
        if (fetchDatabaseChangesCompletionBlock) fetchDatabaseChangesCompletionBlock(token, more, std::nullopt);
        return;
    }
}

void CKFetchRecordZoneChangesOperation::run(ClientCore& client) {
    bool anyFailed = false;
    // Zones are fetched one after another, each from its own options' tokens or from none. A
    // failed zone ends with its own error and the next zone still runs, but a dropped reply
    // returns at once and skips the rest and the final completion.
    for (const auto& zoneID : recordZoneIDs) {
        CKServerChangeTokenPtr token, acknowledged;
        if (auto it = optionsByRecordZoneID.find(zoneID); it != optionsByRecordZoneID.end()) {
            token = it->second.previousServerChangeToken;
            acknowledged = it->second.acknowledgedChangeToken;
        }
        for (;;) {
            Json body{{"zone", wire::encodeZoneID(zoneID)}, {"token", wire::encodeToken(token)}};
            // The acknowledged token is sent only when the options set one.
            if (acknowledged) body["acknowledged"] = wire::encodeToken(acknowledged);
            auto reply = client.call("fetchZoneChanges", std::move(body));
            if (!reply) return;
            OptionalError error = replyError(*reply);
            std::vector<CKRecord> records;
            std::vector<std::pair<CKRecordID, std::string>> deleted;
            bool more = false;
            if (!error) {
                try {
                    for (const auto& r : wire::member(*reply, "records"))
                        records.push_back(wire::decodeRecord(r, client.assetStore()));
                    for (const auto& d : wire::member(*reply, "deleted"))
                        deleted.emplace_back(wire::decodeRecordID(wire::member(d, "id")),
                                             wire::stringMember(d, "type"));
                    token = wire::decodeToken(wire::member(*reply, "token"));
                    more = reply->value("moreComing", false);
                } catch (const std::exception& e) {
                    error = malformedReply(e);
                }
            }
            if (error) {
                anyFailed = true;
                if (recordZoneFetchCompletionBlock)
                    recordZoneFetchCompletionBlock(zoneID, token, std::nullopt, false, error);
                break;
            }
            for (const auto& r : records)
                if (recordChangedBlock) recordChangedBlock(r);
            for (const auto& [id, type] : deleted)
                if (recordWithIDWasDeletedBlock) recordWithIDWasDeletedBlock(id, type);
            if (more && fetchAllChanges) {
                if (recordZoneChangeTokensUpdatedBlock) recordZoneChangeTokensUpdatedBlock(zoneID, token, std::nullopt);
                continue;
            }
            if (recordZoneFetchCompletionBlock)
                recordZoneFetchCompletionBlock(zoneID, token, std::nullopt, more, std::nullopt);
            break;
        }
    }
    // Any zone that failed turns the overall result into PartialFailure; the per-zone errors went
    // to recordZoneFetchCompletionBlock.
    if (fetchRecordZoneChangesCompletionBlock)
        fetchRecordZoneChangesCompletionBlock(anyFailed ? OptionalError(makeCKError(CKErrorPartialFailure))
                                                        : std::nullopt);
}

void CKModifyRecordZonesOperation::run(ClientCore& client) {
    Json save = Json::array(), remove = Json::array();
    // Only zone IDs travel; nothing else of a CKRecordZone is sent.
    for (const auto& z : recordZonesToSave) save.push_back(wire::encodeZoneID(z.zoneID));
    for (const auto& z : recordZoneIDsToDelete) remove.push_back(wire::encodeZoneID(z));
    auto reply = client.call("modifyZones", Json{{"save", std::move(save)}, {"delete", std::move(remove)}});
    if (!reply) return;
    // Without a completion block the reply is not decoded, since nothing would receive it.
    if (!modifyRecordZonesCompletionBlock) return;
    if (auto error = replyError(*reply)) {
        modifyRecordZonesCompletionBlock({}, {}, error);
        return;
    }
    std::vector<CKRecordZone> saved;
    std::vector<CKRecordZoneID> deleted;
    try {
        for (const auto& z : wire::member(*reply, "saved")) saved.emplace_back(wire::decodeZoneID(z));
        for (const auto& z : wire::member(*reply, "deleted")) deleted.push_back(wire::decodeZoneID(z));
    } catch (const std::exception& e) {
        modifyRecordZonesCompletionBlock({}, {}, malformedReply(e));
        return;
    }
    modifyRecordZonesCompletionBlock(saved, deleted, std::nullopt);
}

void CKModifySubscriptionsOperation::run(ClientCore& client) {
    Json save = Json::array();
    // Each subscription is sent as just its ID and its content-available flag.
    for (const auto& s : subscriptionsToSave)
        save.push_back(
            Json{{"id", s.subscriptionID}, {"contentAvailable", s.notificationInfo.shouldSendContentAvailable}});
    auto reply =
        client.call("modifySubscriptions", Json{{"save", std::move(save)}, {"delete", subscriptionIDsToDelete}});
    if (!reply) return;
    if (!modifySubscriptionsCompletionBlock) return;
    if (auto error = replyError(*reply)) {
        modifySubscriptionsCompletionBlock({}, {}, error);
        return;
    }
    std::vector<CKDatabaseSubscription> saved;
    std::vector<std::string> deleted;
    try {
        for (const auto& s : wire::member(*reply, "saved")) {
            CKDatabaseSubscription sub(wire::stringMember(s, "id"));
            sub.notificationInfo.shouldSendContentAvailable = s.value("contentAvailable", false);
            saved.push_back(sub);
        }
        // Each deleted entry must be a string; any other JSON type throws and the reply counts as
        // malformed.
        for (const auto& s : wire::member(*reply, "deleted")) deleted.push_back(s.get<std::string>());
    } catch (const std::exception& e) {
        modifySubscriptionsCompletionBlock({}, {}, malformedReply(e));
        return;
    }
    modifySubscriptionsCompletionBlock(saved, deleted, std::nullopt);
}

std::shared_ptr<CKModifyRecordsOperation> CKModifyRecordsOperation::resumed(const std::string& operationID,
                                                                            std::vector<CKRecord> save,
                                                                            std::vector<CKRecordID> remove,
                                                                            CKSavePolicy policy, bool atomic) {
    // Rebuilds a long-lived modification under its earlier ID. resumed_ makes run ask the server
    // to continue it with runLongLived instead of sending the records again.
    auto op = std::make_shared<CKModifyRecordsOperation>(std::move(save), std::move(remove));
    op->operationID_ = operationID;
    op->savePolicy = policy;
    op->atomic = atomic;
    op->configuration.longLived = true;
    op->resumed_ = true;
    return op;
}

void CKModifyRecordsOperation::run(ClientCore& client) {
    // Calls the completion block and then, for a long-lived operation, tells the server it is
    // finished, ignoring that reply. A dropped reply never reaches here, so the server is not told
    // to finish.
    auto complete = [&](std::vector<CKRecord> saved, std::vector<CKRecordID> deleted, const OptionalError& error) {
        if (modifyRecordsCompletionBlock) modifyRecordsCompletionBlock(std::move(saved), std::move(deleted), error);
        if (isLongLived()) client.call("finishLongLived", Json{{"id", operationID_}});
    };
    std::optional<Json> reply;
    // Records that cannot be written (text that is not UTF-8, an asset file
    // gone): each is refused alone, as the server refuses a bad record, and
    // the others still go unless the operation is atomic.
    std::map<CKRecordID, CKError> refused;
    if (resumed_) {
        reply = client.call("runLongLived", Json{{"id", operationID_}});
    } else {
        Json body{{"policy", static_cast<int>(savePolicy)}, {"atomic", atomic}};
        Json save = Json::array(), remove = Json::array();
        // Only UnsendableError is caught per record; any other exception from an encoder leaves
        // run.
        auto encode = [&](Json& into, const CKRecordID& id, auto&& encoder) {
            try {
                into.push_back(encoder());
            } catch (const wire::UnsendableError& e) {
                refused.emplace(id, makeCKError(e.code, e.what()));
            }
        };
        for (const auto& r : recordsToSave) encode(save, r.recordID(), [&] { return wire::encodeRecord(r); });
        for (const auto& id : recordIDsToDelete) encode(remove, id, [&] { return wire::encodeRecordID(id); });
        // Nothing is sent if the operation is atomic and any record was refused; the completion
        // gets the refused error whose record ID sorts first. Nothing is sent either if every
        // record was refused; the completion gets a partial failure. With one of three refused and
        // atomic off, the other two are sent.
        if (!refused.empty() && (atomic || (save.empty() && remove.empty()))) {
            complete({}, {}, atomic ? refused.begin()->second : makePartialFailure(refused));
            return;
        }
        body["save"] = std::move(save);
        body["delete"] = std::move(remove);
        // The server keeps a long-lived request under this operation's ID, which runLongLived and
        // finishLongLived later name.
        if (isLongLived()) body["longLivedID"] = operationID_;
        reply = client.call("modifyRecords", std::move(body));
    }
    if (!reply) return;
    std::vector<CKRecord> saved;
    std::vector<CKRecordID> deleted;
    OptionalError error = replyError(*reply);
    // Local refusals join the outcome: with no server error they form a partial failure, and with
    // a server partial failure they are merged into its items.
    if (!refused.empty()) {
        if (!error) {
            error = makePartialFailure(refused);
        } else if (isCKError(*error) && error->code == CKErrorPartialFailure) {
            auto items = partialErrors(*error);
            items.insert(refused.begin(), refused.end());
            error = makePartialFailure(items);
        }  // a failure of the whole request: everything goes again anyway
    }
    // Saved and deleted records are decoded even when there is an error, so a partial success
    // still reports what went through; missing members are allowed.
    try {
        if (reply->contains("saved"))
            for (const auto& r : (*reply)["saved"]) saved.push_back(wire::decodeRecord(r, client.assetStore()));
        if (reply->contains("deleted"))
            for (const auto& id : (*reply)["deleted"]) deleted.push_back(wire::decodeRecordID(id));
        // Only string tokens are kept, stored per zone under the zone key used in the reply.
        if (auto tokens = reply->find("tokens"); tokens != reply->end() && tokens->is_object())
            for (const auto& [zone, token] : tokens->items())
                if (token.is_string()) zoneTokens[CKRecordZoneID(zone)] = wire::decodeToken(token);
    } catch (const std::exception& e) {
        // A decode failure is reported only when no earlier error would be lost by doing so.
        if (!error) error = malformedReply(e);
    }
    complete(std::move(saved), std::move(deleted), error);
}

}  // namespace CloudKit
