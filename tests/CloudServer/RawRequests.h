#pragma once
// Requests to a CloudServer as the daemon hands them over, for the storage
// tests: one zone "Z" of user "u", records with one colour field.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "CloudServer/Server.h"
#include "Platform/CloudKit/Wire.h"

namespace rawrequests {

using CloudKit::CloudServer;
using CloudKit::wire::Json;

inline Json zoneID(const std::string& name = "Z") {
    return Json{{"zone", name}, {"owner", CloudKit::CKCurrentUserDefaultName}};
}

inline Json record(const std::string& name, const std::string& colour, std::optional<std::string> tag = std::nullopt,
                   const std::string& zone = "Z") {
    Json r{{"type", "T"},
           {"id", {{"name", name}, {"zone", zone}, {"owner", CloudKit::CKCurrentUserDefaultName}}},
           {"fields", Json::array({Json::array({"color", {{"string", colour}}})})},
           {"changed", Json::array({"color"})}};
    if (tag) r["tag"] = *tag;
    return r;
}

inline long errorCode(const Json& reply) { return reply.contains("error") ? reply["error"].value("code", 0L) : 0; }

// The first per-item error of a partial failure.
inline long itemCode(const Json& reply) {
    auto items = CloudKit::partialErrors(CloudKit::wire::decodeError(reply["error"]));
    return items.empty() ? 0 : items.begin()->second.code;
}

struct Raw {
    CloudServer& server;
    std::string device = "d";
    std::string user = "u";
    Json operator()(const std::string& method, const Json& body) { return server.handle(user, device, method, body); }
    // Policy 0 refuses a stale change tag; 2 saves the changed keys whatever the tag.
    Json save(const Json& records, int policy = 2, bool atomic = false) {
        return (*this)("modifyRecords", Json{{"policy", policy}, {"atomic", atomic}, {"save", records}});
    }
    Json fetch(const Json& token = nullptr) {
        return (*this)("fetchZoneChanges", Json{{"zone", zoneID()}, {"token", token}});
    }
    // The zone and a subscription to the database's changes.
    void setUp() {
        ASSERT_EQ(errorCode((*this)("modifyZones", Json{{"save", Json::array({zoneID()})}})), 0);
        ASSERT_EQ(errorCode((*this)("modifySubscriptions",
                                    Json{{"save", Json::array({Json{{"id", "s"}, {"contentAvailable", true}}})}})),
                  0);
    }
};

}  // namespace rawrequests
