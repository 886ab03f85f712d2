// A zone fetch with a token in a zone of 100,000 records beside the same
// fetch in a zone of 400 records (the reference), in the same run, on two
// servers filled the same way (records of the same size, in memory storage,
// so only the fetch itself is timed). Each iteration changes one record in
// each zone (not timed), then fetches from the token of the previous fetch:
// both replies must hold exactly that record, in its new state.
//
// time_ratio = large-zone fetch time / small-zone fetch time; the goal is at
// most 2. Neither side is favoured: same request, same batch limit, same
// record shape; the large zone only has more records the fetch must skip.

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

#include "CloudServer/Server.h"
#include "bench/support/SideBySide.h"

namespace {

using CloudKit::CloudServer;
using CloudKit::wire::Json;

bool failed = false;

struct Zone {
    CloudServer server;
    std::size_t size;
    std::uint64_t turn = 0;

    explicit Zone(std::size_t records) : size(records) {
        server.setLimits(CloudServer::Limits{0, 0, 0, 0, 0, 0, 0});
        server.handle("u", "d", "modifyZones", Json{{"save", Json::array({zone()})}});
        for (std::size_t start = 0; start < records; start += 400) {
            Json save = Json::array();
            for (std::size_t i = start; i < std::min(records, start + 400); ++i) save.push_back(record(i, "#000000"));
            server.handle("u", "d", "modifyRecords", Json{{"policy", 2}, {"atomic", false}, {"save", save}});
        }
    }
    static Json zone() { return Json{{"zone", "Z"}, {"owner", "__defaultOwner__"}}; }
    static Json record(std::size_t i, const std::string& colour) {
        return Json{{"type", "ZNLColorItem"},
                    {"id", {{"name", "colour-" + std::to_string(i)}, {"zone", "Z"}, {"owner", "__defaultOwner__"}}},
                    {"fields", Json::array({Json::array({"color", {{"string", colour}}}),
                                            Json::array({"colorName", {{"string", "a name of some length"}}})})},
                    {"changed", Json::array({"color", "colorName"})}};
    }
    Json token() {
        Json reply = server.handle("u", "d", "fetchZoneChanges", Json{{"zone", zone()}, {"token", nullptr}});
        while (reply.value("moreComing", false))
            reply = server.handle("u", "d", "fetchZoneChanges", Json{{"zone", zone()}, {"token", reply["token"]}});
        return reply["token"];
    }
    // Changes one record (the same one in both zones); returns its colour.
    std::string change() {
        std::string colour = "#" + std::to_string(100000 + turn++ % 800000);
        server.handle("u", "d", "modifyRecords",
                      Json{{"policy", 2}, {"save", Json::array({record(size / 2 % 400, colour)})}});
        return colour;
    }
};

bool holdsOnly(const Json& reply, const std::string& colour) {
    return reply.is_object() && !reply.contains("error") && reply["records"].size() == 1 && reply["deleted"].empty() &&
           reply["records"][0]["fields"][0][1]["string"] == colour;
}

void tokenFetch(benchmark::State& state) {
    Zone large(100000), small(400);
    bench::SideBySide sides(state);
    Json largeToken = large.token(), smallToken = small.token();
    for (auto _ : state) {
        std::string largeColour = large.change(), smallColour = small.change();
        Json largeReply, smallReply;
        sides.iteration(
            [&] {
                largeReply = large.server.handle("u", "d", "fetchZoneChanges",
                                                 Json{{"zone", Zone::zone()}, {"token", largeToken}});
            },
            [&] {
                smallReply = small.server.handle("u", "d", "fetchZoneChanges",
                                                 Json{{"zone", Zone::zone()}, {"token", smallToken}});
            });
        if (!holdsOnly(largeReply, largeColour) || !holdsOnly(smallReply, smallColour)) {
            std::fprintf(stderr, "a token fetch did not bring exactly the changed record\n");
            failed = true;
            state.SkipWithError("wrong reply");
            break;
        }
        largeToken = largeReply["token"];
        smallToken = smallReply["token"];
    }
    sides.report(1, "zone_of_400", true);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("token_fetch_in_100000_records", tokenFetch)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    return bench::runBenchmarks(argc, argv, failed);
}
