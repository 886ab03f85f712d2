/*
 * Drives the two HTTP ingestion classes against a local IngestionServer, through a shared
 * DAVHttpClient and a TestExecutor that runs dispatched work only when asked. The tests then check
 * both the requests the server records and the completions each send reports. The fixture gives
 * every test a fresh executor, server and client, plus a record() handler that appends each
 * completion to a vector. Tests start their sends and then run the executor until the expected
 * number of completions has arrived. Refused sends are expected to complete inside sendAsync
 * itself, and the static URL and ETag helpers and the masking of secrets in verbose traces are
 * checked as well.
 */
#include <gtest/gtest.h>

#include "ChannelTestSupport.h"
#include "DerAvedur/DerAvedur/Internals/HttpClient/DAVHttpClient.h"
#include "DerAvedur/DerAvedur/Internals/Ingestion/DAVDerAvedurIngestion.h"
#include "DerAvedur/DerAvedur/Internals/Ingestion/DAVRirIvovovozuIngestion.h"
#include "DerAvedur/DerAvedur/Internals/Ingestion/DAVTicketCache.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "IngestionServer.h"
#include "Platform/Foundation/Dispatch.h"

namespace {

constexpr const char* kSecret = "5f1d3a9e-7c44-4b1f-9e2a-0c6b8d4e2f11";
constexpr const char* kInstallId = "0B1D7C1E-2C3A-4F3B-8D8E-6F1A2B3C4D5E";

// One finished send as the handler reported it; the refused cases expect an error with no
// response.
struct Completion {
    std::string callId;
    std::optional<DAVHttpResponse> response;
    std::optional<Foundation::Error> error;
};

// Builds a batch of count test logs with timestamps one second apart starting at 1700000000, so a
// 3-log batch gets 1700000000, 1700000001 and 1700000002; count 0 gives an empty container.
std::shared_ptr<DAVLogContainer> container(int count, const std::string& batchId = "batch-1") {
    std::vector<std::shared_ptr<DAVLog>> logs;
    for (int i = 0; i < count; ++i) {
        auto log = DAVTest::makeLog(i);
        log->setTimestamp(Foundation::Date{1700000000.0 + i});
        logs.push_back(log);
    }
    return std::make_shared<DAVLogContainer>(batchId, logs);
}

// A common-schema log addressed by one transmission target token; ticket keys are written into the
// protocol extension only when some are given.
std::shared_ptr<DAVCommonSchemaLog> csLog(const std::string& token, std::vector<std::string> ticketKeys = {}) {
    auto log = std::make_shared<DAVCommonSchemaLog>();
    log->ver = "3.0";
    log->name = "Vexil.ColorPicked";
    log->setTimestamp(Foundation::Date{1700000000.0});
    log->addTransmissionTargetToken(token);
    log->ext = std::make_shared<DAVCSExtensions>();
    log->ext->protocolExt = std::make_shared<DAVProtocolExtension>();
    if (!ticketKeys.empty()) log->ext->protocolExt->ticketKeys = ticketKeys;
    return log;
}

class Ingestion : public ::testing::Test {
protected:
    // The ticket cache is a process-wide singleton, so it is cleared here to keep tickets set by
    // one test out of the next test's Tickets header; before that the executor runs until the
    // client has no call in progress.
    void TearDown() override {
        server->release();
        executor->runUntil([&] { return client->callsInProgress() == 0; });
        DAVTicketCache::sharedInstance().clearCache();
    }

    // The data argument is ignored: only the call id, response and error are kept, in the order
    // the completions arrive.
    DAVSendAsyncCompletionHandler record() {
        return [this](const std::string& callId, const std::optional<DAVHttpResponse>& response,
                      const std::optional<Foundation::Data>&, const std::optional<Foundation::Error>& error) {
            completions.push_back({callId, response, error});
        };
    }

    // An ingestion aimed at the local server with the test install id and app secret; the refused
    // cases show that clearing the secret afterwards disables it.
    std::shared_ptr<DAVDerAvedurIngestion> derAvedurIngestion() {
        auto ingestion = std::make_shared<DAVDerAvedurIngestion>(client, server->url(), kInstallId);
        ingestion->setAppSecret(std::string(kSecret));
        return ingestion;
    }

    // Declared first, so by member order the executor is installed before the server and client
    // are constructed.
    std::unique_ptr<Foundation::TestExecutor> executor = Foundation::TestExecutor::install();
    std::unique_ptr<DAVTest::IngestionServer> server = std::make_unique<DAVTest::IngestionServer>();
    std::shared_ptr<DAVHttpClient> client = std::make_shared<DAVHttpClient>();
    std::vector<Completion> completions;
};

TEST_F(Ingestion, DerAvedurBatchArrivesWithItsHeadersAndJson) {
    auto ingestion = derAvedurIngestion();
    EXPECT_TRUE(ingestion->isReadyToSend());
    auto small = container(1, "small");
    auto large = container(10, "large");
    ingestion->sendAsync(small, record());
    ingestion->sendAsync(large, record());
    // Neither send does anything until the executor is driven; this runs it until both completions
    // are in.
    ASSERT_TRUE(executor->runUntil([&] { return completions.size() == 2; }));

    for (const auto& request : server->requests()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/logs");
        EXPECT_EQ(request.query, "api-version=1.0.0");
        EXPECT_EQ(request.header("App-Secret"), kSecret);
        EXPECT_EQ(request.header("Install-ID"), kInstallId);
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        // Requests may arrive in either order, so the batches are told apart by log count; only
        // the 10-log batch is expected to carry a gzip Content-Encoding, while the recorded body
        // is compared with the plain serialization.
        const bool isLarge = request.logCount() == 10;
        EXPECT_EQ(request.body, *(isLarge ? large : small)->serializeLog());
        EXPECT_EQ(request.header("Content-Encoding"), isLarge ? std::optional<std::string>("gzip") : std::nullopt);
    }
    // The serialized JSON is checked on its own: the first log's type, and its 1700000000-second
    // timestamp rendered as an ISO 8601 string with milliseconds and a Z suffix.
    auto first = nlohmann::json::parse(*small->serializeLog()).at("logs").at(0);
    EXPECT_EQ(first.at("type"), "colorPicked");
    EXPECT_EQ(first.at("timestamp"), "2023-11-14T22:13:20.000Z");
    for (const auto& completion : completions) {
        // For this ingestion the call id reported back is the container's batch id.
        EXPECT_TRUE(completion.callId == "small" || completion.callId == "large");
        EXPECT_EQ(completion.response->statusCode, 200);
    }
}

// The body made while the batch before is on the wire is the one sent:
// nothing later is serialized again.
TEST_F(Ingestion, ABodyMadeAheadOfSendingIsTheOneSent) {
    auto ingestion = derAvedurIngestion();
    auto batch = container(3, "ahead");
    // preparePayload serializes the batch ahead of sending and sets payloadPrepared.
    ingestion->preparePayload(batch);
    ASSERT_TRUE(batch->payloadPrepared);
    const std::string prepared = *batch->serializeLog();
    // Changing a log after preparation changes what serializeLog now returns, as the next
    // assertion proves, so a matching body at the server can only come from the prepared payload.
    batch->logs[0]->setTimestamp(Foundation::Date{1800000000.0});
    ASSERT_NE(*batch->serializeLog(), prepared);
    ingestion->sendAsync(batch, record());
    ASSERT_TRUE(executor->runUntil([&] { return completions.size() == 1; }));
    ASSERT_EQ(server->requests().size(), 1u);
    EXPECT_EQ(server->requests()[0].body, prepared);
    EXPECT_EQ(completions[0].response->statusCode, 200);
}

TEST_F(Ingestion, RefusedBatchesCompleteAtOnceWithoutARequest) {
    auto invalid = container(2);
    // A null entry among the logs makes the container invalid.
    invalid->logs[1] = nullptr;
    struct Case {
        const char* name;
        std::function<void(DAVDerAvedurIngestion&)> setUp;
        std::shared_ptr<DAVLogContainer> batch;
        long code;
        const char* description;
    };
    // Code 1 covers an empty, missing or invalid container; code 100 covers an ingestion disabled
    // either by a cleared app secret or by setEnabled(false, false).
    const std::vector<Case> cases = {
        {"no logs", nullptr, container(0), 1, "Invalid log container."},
        {"no container", nullptr, nullptr, 1, "Invalid log container."},
        {"an invalid log", nullptr, invalid, 1, "Invalid log container."},
        {"no app secret", [](DAVDerAvedurIngestion& i) { i.setAppSecret(std::nullopt); }, container(1), 100,
         "Canceled, ingestion is disabled."},
        {"disabled", [](DAVDerAvedurIngestion& i) { i.setEnabled(false, false); }, container(1), 100,
         "Canceled, ingestion is disabled."},
    };
    for (const auto& c : cases) {
        // A fresh ingestion per case keeps one case's setUp from reaching the next.
        auto ingestion = derAvedurIngestion();
        if (c.setUp) c.setUp(*ingestion);
        completions.clear();
        ingestion->sendAsync(c.batch, record());
        // No executor run happens between sendAsync and these checks, so each refusal must
        // complete synchronously and leave no call in progress.
        ASSERT_EQ(completions.size(), 1u) << c.name;
        EXPECT_FALSE(completions[0].response) << c.name;
        EXPECT_EQ(completions[0].error->code, c.code) << c.name;
        EXPECT_EQ(completions[0].error->description, c.description) << c.name;
        EXPECT_EQ(client->callsInProgress(), 0u) << c.name;
    }
    // Draining afterwards shows no request was queued later either.
    executor->drain();
    EXPECT_EQ(server->requestCount(), 0u);
}

TEST_F(Ingestion, CollectorBatchIsJsonLinesAddressedByItsTokens) {
    // Only ticketKey1 has a cached ticket, so unknownKey must be left out of the Tickets header.
    DAVTicketCache::sharedInstance().setTicket("d:ticket-secret-1", "ticketKey1");
    auto ingestion = std::make_shared<DAVRirIvovovozuIngestion>(client, server->url());
    auto logs = std::vector<std::shared_ptr<DAVLog>>{csLog("tokenA-1", {"ticketKey1", "unknownKey"}), csLog("tokenA-1"),
                                                     csLog("tokenB-2")};
    ingestion->sendAsync(std::make_shared<DAVLogContainer>("batch", logs), record());
    ASSERT_TRUE(executor->runUntil([&] { return completions.size() == 1; }));
    EXPECT_NE(completions[0].callId, "batch");  // a fresh call id per call
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.path, "/RirIvovovozu/1.0");
    // Tokens are joined in first-seen order with duplicates dropped: the three logs carry
    // tokenA-1, tokenA-1 and tokenB-2, giving two entries.
    EXPECT_EQ(request.header("apikey"), "tokenA-1,tokenB-2");
    EXPECT_EQ(request.header("Tickets"), "{\"ticketKey1\":\"d:ticket-secret-1\"}");
    // The expected value is the logs' 1700000000-second timestamp expressed in milliseconds.
    EXPECT_EQ(request.header("Upload-Time"), "1700000000000");
    std::string expected;
    // The body is JSON lines: each log's compact serialization followed by a newline, in batch
    // order.
    for (const auto& log : logs) expected += *log->serializeLogWithPrettyPrinting(false) + "\n";
    EXPECT_EQ(request.body, expected);

    completions.clear();
    // An empty container is refused with code 1 inside sendAsync, before any request is made.
    ingestion->sendAsync(std::make_shared<DAVLogContainer>("empty", std::vector<std::shared_ptr<DAVLog>>{}), record());
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].error->code, 1);
}

TEST_F(Ingestion, SendUrlIsBuiltFromBasePathAndQuery) {
    // With an empty query dictionary no question mark is appended.
    EXPECT_EQ(DAVHttpIngestion::buildURLWithBaseURL("https://ingestion.invalid", "/logs", {}),
              "https://ingestion.invalid/logs");
    // Query keys and values are percent-encoded and joined with &: the space in "a b" becomes %20
    // and the quote in c"d becomes %22.
    EXPECT_EQ(DAVHttpIngestion::buildURLWithBaseURL("https://ingestion.invalid", "/logs",
                                                    Foundation::Dictionary{{"api-version", Foundation::Value("1.0.0")},
                                                                           {"a b", Foundation::Value("c\"d")}}),
              "https://ingestion.invalid/logs?api-version=1.0.0&a%20b=c%22d");

    DAVTest::MessageRecorder messages;
    auto ingestion = std::make_shared<DAVDerAvedurIngestion>(client, "https://ingestion.invalid", kInstallId);
    // User info, port and base path all survive into the send URL, with /logs and the api-version
    // query appended.
    ingestion->setBaseURL("http://user:pw@127.0.0.1:8443/base");
    EXPECT_EQ(ingestion->sendURL(), "http://user:pw@127.0.0.1:8443/base/logs?api-version=1.0.0");
    EXPECT_EQ(ingestion->baseURL(), "http://user:pw@127.0.0.1:8443/base");
    // An unparsable base URL leaves the previous send URL in place and is reported at info level
    // with both the old URL and the rejected text.
    ingestion->setBaseURL("no url at all");
    EXPECT_EQ(ingestion->sendURL(), "http://user:pw@127.0.0.1:8443/base/logs?api-version=1.0.0");
    EXPECT_TRUE(messages.contains(DAVLogLevelInfo,
                                  "Failed to update HTTP URL "
                                  "http://user:pw@127.0.0.1:8443/base/logs?api-version=1.0.0 with no url at all"));
}

TEST_F(Ingestion, ETagIsFoundInAnyLetterCase) {
    // The header name is matched without regard to letter case, so all three spellings find the
    // value, quotes included.
    for (const char* name : {"ETag", "etag", "eTaG"}) {
        DAVHttpResponse response{200, {{"Content-Type", "text/plain"}, {name, "\"v1\""}}};
        EXPECT_EQ(DAVHttpIngestion::eTagFromResponse(response), "\"v1\"") << name;
    }
    // A differently spelled name such as E-Tag yields no ETag at all.
    EXPECT_FALSE(DAVHttpIngestion::eTagFromResponse(DAVHttpResponse{200, {{"E-Tag", "x"}}}));
}

TEST_F(Ingestion, TracesNeverShowASecret) {
    DAVTest::MessageRecorder messages;
    // At verbose level, request headers and response bodies are traced, so the checks below cover
    // them too.
    DAVLogger::setCurrentLogLevel(DAVLogLevelVerbose);
    DAVTicketCache::sharedInstance().setTicket("d:ticket-secret-1", "ticketKey1");
    server->setResponseBody("{\"token\": \"response-token-secret\", \"status\": \"ok\"}", "application/json");
    auto collector = std::make_shared<DAVRirIvovovozuIngestion>(client, server->url());
    collector->sendAsync(std::make_shared<DAVLogContainer>(
                             "batch", std::vector<std::shared_ptr<DAVLog>>{csLog("tokenA-secretA", {"ticketKey1"})}),
                         record());
    ASSERT_TRUE(executor->runUntil([&] { return completions.size() == 1; }));
    // The second send gets an empty reply, so masked response JSON can only come from the
    // collector's reply.
    server->setResponseBody("", "");
    auto derAvedur = derAvedurIngestion();
    derAvedur->sendAsync(container(1), record());
    ASSERT_TRUE(executor->runUntil([&] { return completions.size() == 2; }));

    bool sawSecretHeader = false, sawResponse = false;
    for (const auto& message : messages.messages()) {
        // No app secret, token, ticket or response token may appear unmasked in any message.
        for (const char* secret : {kSecret, "tokenA-secretA", "ticket-secret-1", "response-token-secret"})
            EXPECT_EQ(message.text.find(secret), std::string::npos) << message.text;
        // The App-Secret header is expected in the trace as 28 asterisks followed by the last
        // eight characters of the value.
        sawSecretHeader |= message.text.find("App-Secret = " + std::string(28, '*') + "8d4e2f11") != std::string::npos;
        // The JSON reply is expected in the trace with the token's value replaced by three
        // asterisks.
        sawResponse |= message.text.find("\"token\" : \"***\"") != std::string::npos;
    }
    EXPECT_TRUE(sawSecretHeader);
    EXPECT_TRUE(sawResponse);
    // The verbose headers line is expected to begin with the client version header.
    EXPECT_TRUE(
        messages.containsPrefix(DAVLogLevelVerbose, "Headers: Client-Version = ACS-iOS-ObjectiveC-no-4.1.1-no, "));
}

}  // namespace
