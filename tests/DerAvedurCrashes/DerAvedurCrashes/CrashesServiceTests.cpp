// The crashes service end to end: a run crashes (a child process, this binary
// started again with "--crash-child <scenario>") or leaves a packed report as
// its pending report; the next run, here, starts the SDK against a local
// ingestion server on the manual clock and is checked by what arrives.
#include "tests/CrashReporter/AllocationGuard.h"
#include "CrashReporter/VXCrashSignalHandler.h"
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "CrashReportFixture.h"
#include "CrashesTestSupport.h"
#include "DerAvedur/DerAvedur/Shared/Model/DAVLogWithProperties.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVDerAvedurUserDefaults.h"
#include "DerAvedurCrashes/DerAvedurCrashes/Internals/DAVCrashesLogBuffer.h"
#include "DerAvedurCrashes/DerAvedurCrashes/Internals/Model/DAVException.h"
#include "DerAvedurCrashes/DerAvedurCrashes/Internals/WrapperSDK/DAVWrapperCrashesHelper.h"
#include "Platform/Foundation/NotificationCenter.h"
#include "Platform/Foundation/Text.h"
#include "support/TestEnvironment.h"

using namespace CrashesTest;

// --- what the crashing children run --------------------------------------------------

extern "C" {
// Because the pointer is volatile, the compiler has to load it at run time and cannot fold the
// null dereference away.
int* volatile crashes_test_null = nullptr;

// noinline keeps the faulting load in a function of its own, and C linkage gives that function an
// unmangled name.
__attribute__((noinline)) int crashes_test_crash_on_null() { return *crashes_test_null + 1; }
}

namespace {

// A run that starts the SDK as the application does, then dies.
int crashChild(const std::string& scenario) {
    // Whatever runs once a crash signal arrives (the reporter's writer, the
    // service's post-crash callback) must not allocate: registered before the
    // reporter's, this arms the allocation guard as the signal comes in.
    for (int signo : VXCrashSignalHandler::kCrashSignals) {
        // The handler ignores its signal, siginfo and context arguments and only arms the guard.
        VXCrashSignalHandler::sharedHandler().registerHandlerForSignal(
            signo,
            [](int, siginfo_t*, ucontext_t*, void*) {
                crashtest::armAllocationGuard();
                return false;
            },
            nullptr, nullptr);
    }
    // The manual executor has to be installed before the SDK starts, so the start-up work queued
    // on it runs only when drain() is called.
    auto executor = Foundation::TestExecutor::install();
    // Never reached: nothing leaves the child before it dies.
    DAVDerAvedur::setLogUrl("http://127.0.0.1:9");
    DAVDerAvedur::configureWithAppSecret(std::string(kAppSecret));
    DAVDerAvedur::startService(DAVCrashes::serviceClass());
    // Runs the start-up work queued on the manual executor, so the crash reporter is in place
    // before the child dies.
    executor->drain();
    if (scenario == "buffered") {
        // Handed to a channel but not yet stored when the crash comes.
        auto unit = DAVDerAvedur::sharedInstance()->channelGroup()->addChannelUnitWithConfiguration(
            DAVChannelUnitConfiguration::initDefaultConfigurationWithGroupId("Events"));
        // Three events named buffered-1 to buffered-3 go to the Events unit; the next run checks
        // for exactly these names.
        for (int i = 1; i <= 3; ++i) {
            auto log = std::make_shared<DAVLogWithProperties>();
            log->setType("event");
            log->properties.set("name", Foundation::Value("buffered-" + std::to_string(i)));
            unit->enqueueItem(log, DAVFlagsNormal);
        }
        // The guard is armed only after enqueueing, because enqueueing may allocate; from here
        // until the crash nothing may.
        crashtest::armAllocationGuard();
        return crashes_test_crash_on_null();
    }
    if (scenario == "null") {
        crashtest::armAllocationGuard();
        return crashes_test_crash_on_null();
    }
    // The test expects this uncaught throw to end the child with SIGABRT.
    if (scenario == "exception") throw std::runtime_error("boom");
    // The test expects a test crash to end the child with SIGILL.
    if (scenario == "trap") DAVCrashes::generateTestCrash();
    // The test expects an exception reported by the application to end the child with SIGABRT,
    // with its type and reason carried into the report.
    if (scenario == "reported") DAVCrashes::applicationDidReportException({"RangeError", "index 3 beyond bounds", {}});
    // Reached only by a scenario that failed to die or a name that is not known; the exit status 3
    // then fails the parent's signal check.
    return 3;
}

// --- a crash of the last run ----------------------------------------------------------

class CrashesEndToEnd : public ServiceFixture {};

// The child really dies on the null load, and this process, acting as the next run, must pick the
// report up, send it and remove every file of it.
TEST_F(CrashesEndToEnd, ACrashOnNullIsSentOnTheNextRunAndItsFilesAreGone) {
    CRASHES_SKIP_WHEN_SANITIZED();
    Child child = runCrashChild("null");
    // exited is false when the child was ended by a signal, and status then holds the signal
    // number.
    ASSERT_FALSE(child.exited) << child.describe();
    ASSERT_EQ(child.status, SIGSEGV);
    ASSERT_TRUE(fs::exists(pendingReportPath()));

    startSdk();
    EXPECT_TRUE(DAVCrashes::hasCrashedInLastSession());
    auto report = DAVCrashes::lastSessionCrashReport();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->signal(), "SIGSEGV");
    EXPECT_EQ(report->appProcessIdentifier(), static_cast<std::uint64_t>(child.pid));
    // Saved, then purged from the crash reporter; no marker is left.
    EXPECT_FALSE(fs::exists(pendingReportPath()));
    EXPECT_EQ(savedReports().size(), 1u);
    // The analyzer marker exists only while a report is being converted, so it must be gone once
    // startup has finished.
    EXPECT_FALSE(fs::exists(sdkPath("crashes/DAVCrashes.analyzer")));

    // Nothing before the processing delay.
    EXPECT_TRUE(sentLogs("appleError").empty());
    // The manual clock moves only when told, so the log can appear only after the processing delay
    // has been passed.
    executor->advance(DAVCrashes::kProcessingDelay);
    ASSERT_TRUE(waitForLogs("appleError", 1));

    const nlohmann::json log = sentLogs("appleError")[0];
    // The log's id is the report's incident identifier, which ties the sent log to the report that
    // was read.
    EXPECT_EQ(log["id"], *report->incidentIdentifier());
    EXPECT_EQ(log["osExceptionType"], "SIGSEGV");
    EXPECT_EQ(log["osExceptionCode"], "SEGV_MAPERR");
    // The fault address is written as 0x followed by 16 hex digits, here all zero for the null
    // load.
    EXPECT_EQ(log["osExceptionAddress"], "0x0000000000000000");
    EXPECT_EQ(log["fatal"], true);
    EXPECT_EQ(log["processId"], child.pid);
    EXPECT_EQ(log["primaryArchitectureId"], 0x1000007);
    // The child is this same binary started again, so this process's own resolved executable path
    // matches the child's.
    EXPECT_EQ(log["applicationPath"], fs::canonical("/proc/self/exe").string());
    ASSERT_FALSE(log["threads"].empty());
    bool crashedThreadFound = false;
    for (const auto& thread : log["threads"]) {
        ASSERT_FALSE(thread["frames"].empty());
        for (const auto& frame : thread["frames"]) EXPECT_TRUE(frame.contains("address"));
        // At least one sent thread has to carry the id named as errorThreadId.
        crashedThreadFound |= thread["id"] == log["errorThreadId"];
    }
    EXPECT_TRUE(crashedThreadFound);
    bool executableFound = false;
    for (const auto& binary : log["binaries"])
        executableFound |=
            binary["id"] == executableBuildId() && binary["path"] == fs::canonical("/proc/self/exe").string();
    EXPECT_TRUE(executableFound) << log["binaries"].dump();
    EXPECT_TRUE(log.contains("device"));

    // The last request carries the API version in its query and the app secret in a header.
    const auto request = server->requests().back();
    EXPECT_EQ(request.query, "api-version=1.0.0");
    EXPECT_EQ(request.header("App-Secret"), kAppSecret);

    // Once the send is done, the saved report and the service's list of crash files are both
    // empty.
    EXPECT_TRUE(savedReports().empty());
    EXPECT_TRUE(DAVCrashes::sharedInstance()->crashFiles().empty());
}

// Three children crash in turn, and each restart adds one appleError log, so the logs are read at
// indexes 0, 1 and 2.
TEST_F(CrashesEndToEnd, ExceptionsAndTestCrashesNameTheirCause) {
    CRASHES_SKIP_WHEN_SANITIZED();
    Child exception = runCrashChild("exception");
    ASSERT_EQ(exception.status, SIGABRT) << exception.describe();
    startSdk();
    executor->advance(DAVCrashes::kProcessingDelay);
    ASSERT_TRUE(waitForLogs("appleError", 1));
    nlohmann::json log = sentLogs("appleError")[0];
    EXPECT_EQ(log["osExceptionType"], "SIGABRT");
    EXPECT_EQ(log["exceptionType"], "std::runtime_error");
    EXPECT_EQ(log["exceptionReason"], "boom");
    EXPECT_EQ(log["exception"]["type"], "std::runtime_error");
    EXPECT_FALSE(log["exception"]["frames"].empty());

    Child trap = runCrashChild("trap");
    ASSERT_EQ(trap.status, SIGILL) << trap.describe();
    restartSdk();
    executor->advance(DAVCrashes::kProcessingDelay);
    ASSERT_TRUE(waitForLogs("appleError", 2));
    EXPECT_EQ(sentLogs("appleError")[1]["osExceptionType"], "SIGILL");

    // An exception the application reports itself goes the same way.
    Child reported = runCrashChild("reported");
    ASSERT_EQ(reported.status, SIGABRT) << reported.describe();
    restartSdk();
    executor->advance(DAVCrashes::kProcessingDelay);
    ASSERT_TRUE(waitForLogs("appleError", 3));
    log = sentLogs("appleError")[2];
    EXPECT_EQ(log["exceptionType"], "RangeError");
    EXPECT_EQ(log["exceptionReason"], "index 3 beyond bounds");
}

TEST_F(CrashesEndToEnd, LogsBufferedAtCrashTimeAreSentOnTheNextRun) {
    CRASHES_SKIP_WHEN_SANITIZED();
    Child child = runCrashChild("buffered");
    ASSERT_EQ(child.status, SIGSEGV) << child.describe();
    startSdk();
    // Advances the clock by 3 to pass the buffer unit's flush interval, which the existing note
    // names, so the buffered events are sent.
    executor->advance(3);  // the buffer unit's flush interval
    ASSERT_TRUE(waitForLogs("event", 3));
    std::set<std::string> names;
    for (const auto& log : sentLogs("event")) names.insert(log["properties"]["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"buffered-1", "buffered-2", "buffered-3"}));
    // The files are emptied once read: a later launch sends nothing again.
    for (const std::string& name : filesIn(sdkPath("crasheslogbuffer")))
        EXPECT_EQ(fs::file_size(sdkPath("crasheslogbuffer/" + name)), 0u) << name;
}

// A marker found at startup means the previous conversion never finished, so the report is purged
// instead of being read again.
TEST_F(CrashesEndToEnd, AMarkerFromADeadConversionPurgesTheReportAndSendsNothing) {
    CRASHES_SKIP_WHEN_SANITIZED();
    Child child = runCrashChild("null");
    ASSERT_EQ(child.status, SIGSEGV) << child.describe();
    fs::create_directories(sdkPath("crashes"));
    std::ofstream(sdkPath("crashes/DAVCrashes.analyzer")).close();

    DAVTest::MessageRecorder recorder;
    startSdk();
    EXPECT_TRUE(recorder.contains(DAVLogLevelError, "Error on loading the crash report, it will be purged."));
    EXPECT_FALSE(fs::exists(pendingReportPath()));
    EXPECT_FALSE(fs::exists(sdkPath("crashes/DAVCrashes.analyzer")));
    EXPECT_TRUE(savedReports().empty());
    EXPECT_FALSE(DAVCrashes::lastSessionCrashReport());
    // Lets the processing delay and some margin pass, so a late send would still show up.
    settle(5);
    EXPECT_TRUE(sentLogs("appleError").empty());
}

// --- packed reports: no crash needed ----------------------------------------------------

class CrashesService : public ServiceFixture {
protected:
    // Only the first uuid byte changes, so each tag gives its report a distinct incident id.
    void leavePendingReport(uint8_t uuidTag = 0xa0) {
        ReportFixture fixture;
        fixture.uuid[0] = uuidTag;
        writePendingReport(fixture.bytes());
    }
    // For tag 0xb0 this gives "B0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF", the fixture's uuid bytes as
    // the upper-case string the tests expect as the log id.
    static std::string errorIdFor(uint8_t uuidTag) {
        return Foundation::format("%02X", uuidTag) + "A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF";
    }
};

// A run that processes the report while the ingestion cannot be reached keeps
// the error log in the log store; the next start sends it, with no new crash
// and no new log to set the channel going.
TEST_F(CrashesService, AReportStoredWhileOfflineArrivesAtTheNextStartWithNoNewCrash) {
    // The SDK is set up by hand here, not through startSdk, so that the log URL can point at port
    // 9, where nothing listens.
    leavePendingReport();
    executor = Foundation::TestExecutor::install();
    server = std::make_unique<DAVTest::IngestionServer>();
    client = std::make_shared<DAVHttpClient>();
    DAVDependencyConfiguration::setHttpClient(client);
    DAVDerAvedur::setLogUrl("http://127.0.0.1:9");  // nothing listens there
    DAVDerAvedur::configureWithAppSecret(std::string(kAppSecret));
    DAVDerAvedur::startService(DAVCrashes::serviceClass());
    executor->drain();
    // Waits past the processing delay so the report is processed and its log stored, while the
    // request to port 9 cannot succeed.
    settle(DAVCrashes::kProcessingDelay + 5);
    EXPECT_FALSE(fs::exists(pendingReportPath()));
    // The local server gets nothing in this run; restartSdk then sends the stored log to it.
    EXPECT_EQ(server->requestCount(), 0u);

    restartSdk();
    ASSERT_TRUE(waitForLogs("appleError", 1));
    EXPECT_EQ(sentLogs("appleError")[0]["id"], errorIdFor(0xa0));
}

TEST_F(CrashesService, UserConfirmationSendDontSendAndAlwaysSend) {
    std::vector<std::size_t> asked;
    // Records how many reports each call is given and checks it runs on the main thread; returning
    // true means the SDK waits for an answer.
    auto askUser = [&](const std::vector<std::shared_ptr<DAVErrorReport>>& reports) {
        EXPECT_TRUE(Foundation::DispatchQueue::isMainThread());
        asked.push_back(reports.size());
        return true;
    };

    // Don't send: the report and its file go, nothing is sent.
    leavePendingReport(0xa0);
    startSdk();
    DAVCrashes::setUserConfirmationHandler(askUser);
    executor->advance(DAVCrashes::kProcessingDelay);
    // One report means one call with a batch of 1, made only after the delay and before any
    // answer.
    EXPECT_EQ(asked, (std::vector<std::size_t>{1}));
    auto waiting = DAVCrashes::sharedInstance()->unprocessedCrashReports();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0]->incidentIdentifier(), errorIdFor(0xa0));
    // DontSend deletes the report and its saved file, and nothing is sent.
    DAVCrashes::notifyWithUserConfirmation(DAVUserConfirmationDontSend);
    EXPECT_TRUE(savedReports().empty());
    EXPECT_TRUE(DAVCrashes::sharedInstance()->unprocessedCrashReports().empty());
    executor->advance(5);

    // Send: this one report goes.
    leavePendingReport(0xb0);
    restartSdk();
    DAVCrashes::setUserConfirmationHandler(askUser);
    executor->advance(DAVCrashes::kProcessingDelay);
    EXPECT_EQ(asked, (std::vector<std::size_t>{1, 1}));
    EXPECT_TRUE(sentLogs("appleError").empty());
    DAVCrashes::notifyWithUserConfirmation(DAVUserConfirmationSend);
    ASSERT_TRUE(waitForLogs("appleError", 1));
    EXPECT_EQ(sentLogs("appleError")[0]["id"], errorIdFor(0xb0));

    // Always send: stored, and the next run does not ask.
    leavePendingReport(0xc0);
    restartSdk();
    DAVCrashes::setUserConfirmationHandler(askUser);
    executor->advance(DAVCrashes::kProcessingDelay);
    DAVCrashes::notifyWithUserConfirmation(DAVUserConfirmationAlways);
    ASSERT_TRUE(waitForLogs("appleError", 2));
    // Always is stored under CrashesUserConfirmation, and the next run reads it from there.
    EXPECT_EQ(DAVDerAvedurUserDefaults::shared().objectForKey("CrashesUserConfirmation"), Foundation::Value(true));

    leavePendingReport(0xd0);
    restartSdk();
    DAVCrashes::setUserConfirmationHandler(askUser);
    executor->advance(DAVCrashes::kProcessingDelay);
    ASSERT_TRUE(waitForLogs("appleError", 3));
    // The fourth run is not asked because Always is stored, so the count stays at 3.
    EXPECT_EQ(asked.size(), 3u);
    std::vector<std::string> ids;
    for (const auto& log : sentLogs("appleError")) ids.push_back(log["id"]);
    // 0xa0 is missing because it was refused; the other three arrive in the order their runs sent
    // them.
    EXPECT_EQ(ids, (std::vector<std::string>{errorIdFor(0xb0), errorIdFor(0xc0), errorIdFor(0xd0)}));
}

TEST_F(CrashesService, AHandlerThatAnswersNoAndMisplacedAnswers) {
    DAVTest::MessageRecorder recorder;
    leavePendingReport();
    startSdk();
    // An answer before any processing, with no handler, is a mistake.
    DAVCrashes::notifyWithUserConfirmation(DAVUserConfirmationSend);
    // notifyWithUserConfirmation with nothing awaiting an answer only logs an error, and the
    // report is still processed later.
    EXPECT_TRUE(recorder.containsPrefix(DAVLogLevelError, "Incorrect usage of notifyWithUserConfirmation"));
    // A handler that returns false lets sending go ahead without waiting for an answer.
    DAVCrashes::setUserConfirmationHandler([](const auto&) { return false; });
    executor->advance(DAVCrashes::kProcessingDelay);
    ASSERT_TRUE(waitForLogs("appleError", 1));
    EXPECT_TRUE(recorder.contains(DAVLogLevelDebug,
                                  "The user confirmation handler is not implemented or returned "
                                  "NO, continue sending logs"));
}

// Records the order in which the delegate is called; process decides what
// crashesShouldProcessErrorReport answers.
class RecordingDelegate : public DAVCrashesDelegate {
public:
    bool process = true;
    std::vector<std::shared_ptr<DAVErrorAttachmentLog>> attachments;
    std::vector<std::string> calls;

    bool crashesShouldProcessErrorReport(DAVCrashes&, const std::shared_ptr<DAVErrorReport>&) override {
        calls.push_back("shouldProcess");
        return process;
    }
    std::optional<std::vector<std::shared_ptr<DAVErrorAttachmentLog>>> attachmentsWithCrashes(
        DAVCrashes&, const std::shared_ptr<DAVErrorReport>&) override {
        return attachments;
    }
    void crashesWillSendErrorReport(DAVCrashes&, const std::shared_ptr<DAVErrorReport>& report) override {
        EXPECT_TRUE(Foundation::DispatchQueue::isMainThread());
        calls.push_back("willSend " + report->signal().value_or(""));
    }
    void crashesDidSucceedSendingErrorReport(DAVCrashes&, const std::shared_ptr<DAVErrorReport>& report) override {
        EXPECT_TRUE(Foundation::DispatchQueue::isMainThread());
        calls.push_back("didSucceed " + report->incidentIdentifier().value_or(""));
    }
    void crashesDidFailSendingErrorReport(DAVCrashes&, const std::shared_ptr<DAVErrorReport>&,
                                          const std::optional<Foundation::Error>&) override {
        calls.push_back("didFail");
    }
};

TEST_F(CrashesService, AttachmentsUpToSevenMebibytesGoWithTheReport) {
    auto delegate = std::make_shared<RecordingDelegate>();
    // One attachment at exactly the limit, one a byte over it, and one text attachment whose
    // content type is removed below; only the first can be sent.
    delegate->attachments = {
        DAVErrorAttachmentLog::attachmentWithBinary(Foundation::Data(DAVCrashes::kMaxAttachmentSize, 'a'),
                                                    std::string("exact.bin"), std::string("application/octet-stream")),
        DAVErrorAttachmentLog::attachmentWithBinary(Foundation::Data(DAVCrashes::kMaxAttachmentSize + 1, 'b'),
                                                    std::string("over.bin"), std::string("application/octet-stream")),
        DAVErrorAttachmentLog::attachmentWithText("notes", std::string("notes.txt")),
    };
    delegate->attachments[2]->contentType.reset();  // incomplete: dropped
    leavePendingReport();
    DAVTest::MessageRecorder recorder;
    startSdk();
    DAVCrashes::setDelegate(delegate);
    executor->advance(DAVCrashes::kProcessingDelay);
    ASSERT_TRUE(waitForLogs("errorAttachment", 1));
    ASSERT_TRUE(waitForLogs("appleError", 1));
    // The send callbacks follow the server's answer, on the main thread.
    ASSERT_TRUE(executor->runUntil([&] { return delegate->calls.size() >= 3; }));

    auto sent = sentLogs("errorAttachment");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["fileName"], "exact.bin");
    EXPECT_EQ(sent[0]["errorId"], errorIdFor(0xa0));
    EXPECT_EQ(Foundation::base64DecodeStrict(sent[0]["data"].get<std::string>())->size(),
              DAVCrashes::kMaxAttachmentSize);
    EXPECT_TRUE(recorder.contains(
        DAVLogLevelError, "Discarding attachment with size above 7340032 bytes: size=7340033, fileName=over.bin."));
    EXPECT_TRUE(recorder.contains(DAVLogLevelError, "Not all required fields are present in DAVErrorAttachmentLog."));
    EXPECT_EQ(delegate->calls,
              (std::vector<std::string>{"shouldProcess", "willSend SIGSEGV", "didSucceed " + errorIdFor(0xa0)}));
}

TEST_F(CrashesService, AReportTheDelegateRefusesIsDiscarded) {
    auto delegate = std::make_shared<RecordingDelegate>();
    delegate->process = false;
    leavePendingReport();
    startSdk();
    DAVCrashes::setDelegate(delegate);
    // The report is saved at start; the delegate's refusal after the delay is what removes it.
    EXPECT_EQ(savedReports().size(), 1u);
    executor->advance(DAVCrashes::kProcessingDelay);
    EXPECT_TRUE(savedReports().empty());
    EXPECT_TRUE(DAVCrashes::sharedInstance()->unprocessedCrashReports().empty());
    settle(5);
    EXPECT_TRUE(sentLogs("appleError").empty());
}

// With automatic processing off, the wrapper picks which of the reports are sent, and files that
// are no reports are left alone.
TEST_F(CrashesService, WithoutAutomaticProcessingTheWrapperChoosesWhatIsSent) {
    // Saved reports of earlier runs, among files that are no reports.
    fs::create_directories(sdkPath("crashes"));
    for (uint8_t tag : {0xa0, 0xb0}) {
        ReportFixture fixture;
        fixture.uuid[0] = tag;
        auto bytes = fixture.bytes();
        // The file name is the tag in decimal: 0xa0 gives 78000000160 and 0xb0 gives 78000000176.
        std::ofstream(sdkPath("crashes/78000000" + std::to_string(tag)), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::ofstream(sdkPath("crashes/empty")).close();
    std::ofstream(sdkPath("crashes/settings.plist")) << "not a report";
    std::ofstream(sdkPath("crashes/garbage")) << "not a report";

    DAVTest::MessageRecorder recorder;
    startSdk();
    // Three of the five files are listed as crash files, but only two of them decode as reports.
    EXPECT_EQ(DAVCrashes::sharedInstance()->crashFiles().size(), 3u);
    DAVWrapperCrashesHelper::setAutomaticProcessing(false);
    executor->advance(DAVCrashes::kProcessingDelay);
    EXPECT_TRUE(recorder.containsPrefix(DAVLogLevelWarning,
                                        "Crash report found but couldn't parse it, discard the crash report: "));
    auto waiting = DAVWrapperCrashesHelper::unprocessedCrashReports();
    ASSERT_EQ(waiting.size(), 2u);
    settle(3);
    EXPECT_TRUE(sentLogs("appleError").empty());

    // The wrapper keeps one report; the other one and its file go.
    EXPECT_FALSE(DAVWrapperCrashesHelper::sendCrashReportsOrAwaitUserConfirmationForFilteredIds({errorIdFor(0xa0)}));
    EXPECT_TRUE(recorder.contains(DAVLogLevelDebug,
                                  "Automatic crash processing is disabled and \"AlwaysSend\" is "
                                  "false. Awaiting user confirmation."));
    EXPECT_EQ(DAVWrapperCrashesHelper::unprocessedCrashReports().size(), 1u);
    EXPECT_FALSE(fs::exists(sdkPath("crashes/78000000176")));
    DAVCrashes::notifyWithUserConfirmation(DAVUserConfirmationSend);
    ASSERT_TRUE(waitForLogs("appleError", 1));
    settle(3);
    ASSERT_EQ(sentLogs("appleError").size(), 1u);
    EXPECT_EQ(sentLogs("appleError")[0]["id"], errorIdFor(0xa0));
    // What is no report stays where it is.
    auto left = filesIn(sdkPath("crashes"));
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"empty", "garbage", "settings.plist"}));
}

TEST_F(CrashesService, OldKeysMoveToTheirNewNames) {
    // Values under the old keys are moved to the new keys when the shared instance is created, and
    // the old entries are removed.
    Foundation::UserDefaults::standard().set("DAVUserConfirmation", Foundation::Value(true));
    Foundation::UserDefaults::standard().set("kDAVCrashesIsEnabledKey", Foundation::Value(false));
    DAVCrashes::sharedInstance();
    EXPECT_EQ(DAVDerAvedurUserDefaults::shared().objectForKey("CrashesUserConfirmation"), Foundation::Value(true));
    EXPECT_EQ(DAVDerAvedurUserDefaults::shared().objectForKey("CrashesIsEnabled"), Foundation::Value(false));
    EXPECT_TRUE(Foundation::UserDefaults::standard().objectForKey("DAVUserConfirmation").isNull());
    startSdk();
    EXPECT_FALSE(DAVCrashes::isEnabled());
}

TEST_F(CrashesService, TheTenArchiveClassNamesAreRegisteredForMigration) {
    DAVCrashes::sharedInstance();
    const auto migrations = DAVUtility::migrationClasses();
    for (const char* name :
         {"DAVAppleErrorLog", "DAVThread", "DAVWrapperException", "DAVAbstractErrorLog", "DAVHandledErrorLog",
          "DAVException", "DAVStackFrame", "DAVBinary", "DAVErrorAttachmentLog", "DAVErrorReport"}) {
        // Each of the ten archive names maps to itself.
        auto found = migrations.find(name);
        ASSERT_NE(found, migrations.end()) << name;
        EXPECT_EQ(found->second, name);
    }
}

TEST_F(CrashesService, TwoReportsSavedInOneSecondAreBothKept) {
    // The manual clock stands still: both saves happen in the same second.
    leavePendingReport(0xa0);
    startSdk();
    leavePendingReport(0xb0);
    DAVCrashes::resetSharedInstance();
    DAVDerAvedur::resetSharedInstance();
    startSdk();
    auto saved = savedReports();
    ASSERT_EQ(saved.size(), 2u);
    // Saving twice within one second gives the second file the first file's name plus "-1", so
    // neither overwrites the other.
    EXPECT_EQ(saved[1], saved[0] + "-1");
    executor->advance(DAVCrashes::kProcessingDelay);
    ASSERT_TRUE(waitForLogs("appleError", 2));
    std::set<std::string> ids;
    for (const auto& log : sentLogs("appleError")) ids.insert(log["id"]);
    EXPECT_EQ(ids, (std::set<std::string>{errorIdFor(0xa0), errorIdFor(0xb0)}));
}

TEST_F(CrashesService, AReportThatCannotBeSavedIsKeptForTheNextStart) {
    // A file where the directory should be: nothing can be saved in it.
    fs::create_directories(DAVUtility::sdkDirectory());
    // An empty file is created where the crashes directory belongs, so creating that directory
    // fails.
    std::ofstream(sdkPath("crashes")).close();
    leavePendingReport();
    DAVTest::MessageRecorder recorder;
    startSdk();
    EXPECT_TRUE(fs::exists(pendingReportPath()));
    EXPECT_TRUE(recorder.contains(DAVLogLevelError, "Couldn't save the crash report; it is kept for the next start."));

    // Once the blocking file is gone, the next start can save the pending report it kept and then
    // delete it.
    fs::remove(sdkPath("crashes"));
    DAVCrashesUtil::resetDirectory();
    restartSdk();
    EXPECT_FALSE(fs::exists(pendingReportPath()));
    EXPECT_EQ(savedReports().size(), 1u);
}

TEST_F(CrashesService, AnUndecodablePendingReportIsPurged) {
    // A valid header followed by one byte that cannot be a message: the report is purged, but the
    // run still counts as having crashed.
    writePendingReport({'v', 'x', 'c', 'r', 'a', 's', 'h', 1, 0xff});
    DAVTest::MessageRecorder recorder;
    startSdk();
    EXPECT_TRUE(recorder.containsPrefix(DAVLogLevelWarning, "Couldn't parse crash report: "));
    EXPECT_FALSE(fs::exists(pendingReportPath()));
    EXPECT_TRUE(savedReports().empty());
    EXPECT_TRUE(DAVCrashes::hasCrashedInLastSession());
}

TEST_F(CrashesService, DisablingLeavesNoFilesAndDoesNotBlockWaiters) {
    leavePendingReport();
    startSdk();
    // An entry is written to the log buffer so its files have content that disabling must empty.
    DAVCrashesLogBuffer::addLog(*std::make_shared<DAVLogWithProperties>(), "internal-1",
                                *std::make_shared<DAVEncrypter>());
    DAVCrashesLogBuffer::writeAtCrash();
    std::ofstream(sdkPath("crashes/DAVCrashes.analyzer")).close();
    // A second pending report is left while the first is already saved, so disabling has both
    // kinds of file to remove.
    leavePendingReport(0xb0);
    ASSERT_EQ(savedReports().size(), 1u);

    DAVCrashes::setEnabled(false);
    EXPECT_FALSE(DAVCrashes::isEnabled());
    EXPECT_TRUE(savedReports().empty());
    EXPECT_FALSE(fs::exists(sdkPath("crashes/DAVCrashes.analyzer")));
    EXPECT_FALSE(fs::exists(pendingReportPath()));
    for (const std::string& name : filesIn(sdkPath("crasheslogbuffer")))
        EXPECT_EQ(fs::file_size(sdkPath("crasheslogbuffer/" + name)), 0u) << name;
    // Waiting for processing that will never come returns at once.
    EXPECT_TRUE(DAVCrashes::sharedInstance()->unprocessedCrashReports().empty());
    // The delayed processing finds the service disabled and sends nothing.
    settle(5);
    EXPECT_TRUE(sentLogs("appleError").empty());

    // Enabled again: the crash reporter is the same, nothing is left to process.
    auto reporter = DAVCrashes::sharedInstance()->crashReporter();
    DAVCrashes::setEnabled(true);
    EXPECT_TRUE(DAVCrashes::isEnabled());
    // Enabling again reuses the same crash reporter object instead of creating a new one.
    EXPECT_EQ(DAVCrashes::sharedInstance()->crashReporter(), reporter);
    EXPECT_TRUE(DAVCrashes::sharedInstance()->crashFiles().empty());
    EXPECT_TRUE(DAVCrashes::sharedInstance()->unprocessedCrashReports().empty());
}

TEST_F(CrashesService, MemoryPressureIsRememberedForTheNextRun) {
    startSdk();
    EXPECT_FALSE(DAVCrashes::hasReceivedMemoryWarningInLastSession());
    // A level of 1 is not recorded as a memory warning; the level of 4 posted below is.
    Foundation::NotificationCenter::defaultCenter().post(kDAVMemoryPressureNotification, nullptr,
                                                         {{"level", Foundation::Value(1)}});
    executor->drain();
    EXPECT_TRUE(DAVDerAvedurUserDefaults::shared().objectForKey("AppDidReceiveMemoryWarning").isNull());
    Foundation::NotificationCenter::defaultCenter().post(kDAVMemoryPressureNotification, nullptr,
                                                         {{"level", Foundation::Value(4)}});
    executor->drain();
    EXPECT_EQ(DAVDerAvedurUserDefaults::shared().objectForKey("AppDidReceiveMemoryWarning"), Foundation::Value(true));

    restartSdk();
    // The next run reads the flag as the last session's warning and clears the stored key.
    EXPECT_TRUE(DAVCrashes::hasReceivedMemoryWarningInLastSession());
    EXPECT_TRUE(DAVDerAvedurUserDefaults::shared().objectForKey("AppDidReceiveMemoryWarning").isNull());
}

TEST_F(CrashesService, HandledErrorsAreSentWithTheirPropertiesAndAttachments) {
    auto exception = std::make_shared<DAVException>();
    exception->type = "ColorParseError";
    exception->message = "not a colour";
    exception->frames = std::vector<std::shared_ptr<DAVStackFrame>>{std::make_shared<DAVStackFrame>()};
    (*exception->frames)[0]->methodName = "parse";

    // Before the service starts there is nothing to send with.
    EXPECT_FALSE(DAVCrashes::sharedInstance()->trackModelException(exception, {}, {}));
    startSdk();
    auto errorId = DAVCrashes::sharedInstance()->trackModelException(
        exception, {{"colour", Foundation::Value("#12")}},
        {DAVErrorAttachmentLog::attachmentWithText("input: #12", std::string("input.txt"))});
    ASSERT_TRUE(errorId);
    EXPECT_TRUE(Foundation::isUUIDString(*errorId));
    ASSERT_TRUE(waitForLogs("handledError", 1));
    ASSERT_TRUE(waitForLogs("errorAttachment", 1));
    const auto log = sentLogs("handledError")[0];
    EXPECT_EQ(log["id"], *errorId);
    EXPECT_EQ(log["exception"]["type"], "ColorParseError");
    EXPECT_EQ(log["properties"]["colour"], "#12");
    EXPECT_EQ(sentLogs("errorAttachment")[0]["errorId"], *errorId);

    // A handled error's report carries the same id but no signal and a process id of 0.
    auto report = DAVCrashes::sharedInstance()->buildHandledErrorReportWithErrorID(*errorId);
    EXPECT_EQ(report->incidentIdentifier(), *errorId);
    EXPECT_FALSE(report->signal());
    EXPECT_EQ(report->appProcessIdentifier(), 0u);

    DAVCrashes::setEnabled(false);
    EXPECT_FALSE(DAVCrashes::sharedInstance()->trackModelException(exception, {}, {}));
}

}  // namespace

int main(int argc, char** argv) {
    // A child is started as this binary with --crash-child and a scenario, and runs that scenario
    // instead of the tests.
    if (argc == 3 && std::strcmp(argv[1], "--crash-child") == 0) return crashChild(argv[2]);
    vexil::test::prepareEnvironment();
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    vexil::test::finishEnvironment(result);
    return result;
}
