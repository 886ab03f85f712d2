// The crashes service itself: its shared instance and class methods, and its
// life cycle (enabling, the crash reporter's set-up). Processing the previous
// run's reports is in DAVCrashesReportProcessing.cpp, the service's own files
// in DAVCrashesFiles.cpp, its channel's calls in DAVCrashesChannelDelegate.cpp.
#include "DerAvedurCrashes/DerAvedurCrashes/DAVCrashes.h"

#include <algorithm>

#include "DerAvedur/DerAvedur/DAVDerAvedur.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVDerAvedurUserDefaults.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVDispatcherUtil.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVLogger.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "DerAvedurCrashes/DerAvedurCrashes/Internals/DAVCrashesInternal.h"
#include "DerAvedurCrashes/DerAvedurCrashes/Internals/DAVCrashesLogBuffer.h"
#include "DerAvedurCrashes/DerAvedurCrashes/Internals/Model/DAVAppleErrorLog.h"
#include "DerAvedurCrashes/DerAvedurCrashes/Internals/Model/DAVCrashesCodingClasses.h"
#include "DerAvedurCrashes/DerAvedurCrashes/Internals/Model/DAVHandledErrorLog.h"
#include "DerAvedurCrashes/DerAvedurCrashes/Internals/Util/DAVCrashesUtil.h"
#include "DerAvedurCrashes/DerAvedurCrashes/Internals/WrapperSDK/DAVWrapperCrashesHelper.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/SharedInstance.h"
#include "Platform/Foundation/Text.h"
#include "CrashReporter/VXCrashReport.h"
#include "CrashReporter/VXCrashReporter.h"

namespace {

// The crash reporter calls this after it wrote a report.
VXCrashReporterCallbacks gCrashCallbacks = {0, nullptr, &DAVCrashesLogBuffer::crashCallback};

}  // namespace

namespace DAVCrashesInternal {

// Guards gDelayedProcessingRan, which keeps processing of saved reports to once per process;
// resetSharedInstance clears it under this lock.
std::mutex& processingGuardLock() {
    static std::mutex lock;
    return lock;
}
bool gDelayedProcessingRan = false;

// Reads a user-defaults value as a flag: a stored bool as it is, an integer as true when non-zero,
// anything else (missing, text) as false.
bool boolForKey(const char* key) {
    Foundation::Value value = DAVDerAvedurUserDefaults::shared().objectForKey(key);
    if (value.isBool()) return value.asBool();
    if (auto number = value.integerValue()) return *number != 0;
    return false;
}

}  // namespace DAVCrashesInternal

using namespace DAVCrashesInternal;

// --- shared instance and class methods ----------------------------------------------

std::shared_ptr<DAVCrashes> DAVCrashes::sharedInstance() {
    return Foundation::SharedInstance<DAVCrashes>::process().get();
}

void DAVCrashes::resetSharedInstance() {
    // Holding the old instance in a local keeps it alive past the flag reset. Locals are destroyed
    // in reverse order, so the lock is released before the last reference (if no other holder
    // exists) drops and the destructor removes the memory-pressure observer.
    std::shared_ptr<DAVCrashes> old = Foundation::SharedInstance<DAVCrashes>::process().reset();
    std::lock_guard<std::mutex> guard(processingGuardLock());
    gDelayedProcessingRan = false;
}

DAVServiceClass DAVCrashes::serviceClass() { return DAVServiceClass::of<DAVCrashes>("DAVCrashes"); }

bool DAVCrashes::isEnabled() { return sharedInstance()->isServiceEnabled(); }
void DAVCrashes::setEnabled(bool isEnabled) { sharedInstance()->setServiceEnabled(isEnabled); }

void DAVCrashes::generateTestCrash() {
    auto crashes = sharedInstance();
    // Holds the same recursive lock as applyEnabledState while canBeUsed is checked, so the check
    // does not overlap enabling or disabling.
    std::lock_guard<std::recursive_mutex> guard(crashes->lock_);
    if (!crashes->canBeUsed()) return;
    // Per DAVUtility's header, environment 0 is the App Store; there the call only logs and
    // returns.
    if (DAVUtility::currentAppEnvironment() == 0) {
        DAVLogWarning(kDAVCrashesLogTag,
                      "GenerateTestCrash was just called in an App Store environment. The call "
                      "will be ignored.");
        return;
    }
    if (DAVDerAvedur::isDebuggerAttached())
        DAVLogWarning(kDAVCrashesLogTag,
                      "The debugger is attached. The following crash cannot be detected by the SDK!");
    // The warning is only informational: the trap still runs with a debugger attached.
    __builtin_trap();
}

bool DAVCrashes::hasCrashedInLastSession() { return sharedInstance()->didCrashInLastSession(); }

bool DAVCrashes::hasReceivedMemoryWarningInLastSession() {
    return sharedInstance()->didReceiveMemoryWarningInLastSession();
}

std::shared_ptr<DAVErrorReport> DAVCrashes::lastSessionCrashReport() {
    auto crashes = sharedInstance();
    std::lock_guard<std::mutex> guard(crashes->stateLock_);
    return crashes->lastSessionCrashReport_;
}

DAVUserConfirmationHandler DAVCrashes::userConfirmationHandler() {
    auto crashes = sharedInstance();
    std::lock_guard<std::mutex> guard(crashes->stateLock_);
    return crashes->userConfirmationHandler_;
}

void DAVCrashes::setUserConfirmationHandler(DAVUserConfirmationHandler handler) {
    auto crashes = sharedInstance();
    std::lock_guard<std::mutex> guard(crashes->stateLock_);
    crashes->userConfirmationHandler_ = std::move(handler);
}

void DAVCrashes::notifyWithUserConfirmation(DAVUserConfirmation userConfirmation) {
    sharedInstance()->notifyWithUserConfirmationInstance(userConfirmation);
}

void DAVCrashes::applicationDidReportException(const VXCrashUncaughtException& exception) {
    auto crashes = sharedInstance();
    // With a debugger attached the exception is not forwarded at all.
    if (DAVDerAvedur::isDebuggerAttached()) return;
    VXCrashUncaughtExceptionHandler handler;
    {
        std::lock_guard<std::recursive_mutex> guard(crashes->lock_);
        // The handler is copied under lock_ and called after the lock is released, so a handler
        // that records the exception and aborts never runs holding lock_.
        handler = crashes->exceptionHandler_;
    }
    if (handler) handler(exception);
}

void DAVCrashes::disableMachExceptionHandler() {
    auto crashes = sharedInstance();
    std::lock_guard<std::mutex> guard(crashes->stateLock_);
    // Only read when the crash reporter is built, which happens once per instance, so a later call
    // changes nothing.
    crashes->enableMachExceptionHandler_ = false;
}

std::shared_ptr<DAVCrashesDelegate> DAVCrashes::delegate() {
    auto crashes = sharedInstance();
    std::lock_guard<std::mutex> guard(crashes->stateLock_);
    // The delegate is held weakly, so this is null once the application has released it.
    return crashes->delegate_.lock();
}

void DAVCrashes::setDelegate(const std::shared_ptr<DAVCrashesDelegate>& delegate) {
    auto crashes = sharedInstance();
    std::lock_guard<std::mutex> guard(crashes->stateLock_);
    crashes->delegate_ = delegate;
}

bool DAVCrashes::validatePropertiesForAttachment(const DAVErrorAttachmentLog& attachment) {
    // Checks only that all four fields are present, not their content or size.
    return attachment.errorId && attachment.attachmentId && attachment.data && attachment.contentType;
}

void DAVCrashes::sendErrorAttachments(const std::vector<std::shared_ptr<DAVErrorAttachmentLog>>& attachments,
                                      const std::string& incidentIdentifier) {
    sharedInstance()->sendErrorAttachmentsInstance(attachments, incidentIdentifier);
}

// --- life cycle ------------------------------------------------------------------------

DAVCrashes::DAVCrashes() {
    // Values stored under the old key names for this service are moved to the current names before
    // anything reads them.
    DAVDerAvedurUserDefaults::shared().migrateKeys(
        {
            {"DAVDerAvedurCrashesIsEnabled", "kDAVCrashesIsEnabledKey"},
            {"DAVDerAvedurAppDidReceiveMemoryWarning", "DAVAppDidReceiveMemoryWarning"},
            {"DAVDerAvedurCrashesUserConfirmation", "DAVUserConfirmation"},
        },
        kServiceName);
    // The store reads these logs back from their archives.
    DAVRegisterCrashesCodingClasses();
    // Each name maps to itself, so these classes go through the same process-wide map as renamed
    // ones; the map also holds other services' entries.
    DAVUtility::addMigrationClasses({
        {"DAVAppleErrorLog", "DAVAppleErrorLog"},
        {"DAVThread", "DAVThread"},
        {"DAVWrapperException", "DAVWrapperException"},
        {"DAVAbstractErrorLog", "DAVAbstractErrorLog"},
        {"DAVHandledErrorLog", "DAVHandledErrorLog"},
        {"DAVException", "DAVException"},
        {"DAVStackFrame", "DAVStackFrame"},
        {"DAVBinary", "DAVBinary"},
        {"DAVErrorAttachmentLog", "DAVErrorAttachmentLog"},
        {"DAVErrorReport", "DAVErrorReport"},
    });
    crashesPathComponent_ = DAVCrashesUtil::crashesDir();
    logBufferPathComponent_ = DAVCrashesUtil::logBufferDir();
    appStartTime_ = Foundation::Date{Foundation::clock().now()};
    // setupLogBuffer: the slots take the buffer files; what the files hold
    // from the last run waits for processLogBufferAfterCrash.
    DAVCrashesLogBuffer::setup(*DAVUtility::fullURLForPathComponent(logBufferPathComponent_));
}

DAVCrashes::~DAVCrashes() {
    // Removes the observer that applyEnabledState registers. Its callback holds only a weak
    // pointer, so a notification already in flight finds no instance.
    if (memoryPressureSource_) Foundation::NotificationCenter::defaultCenter().removeObserver(*memoryPressureSource_);
}

std::shared_ptr<DAVChannelUnitConfiguration> DAVCrashes::channelUnitConfiguration() const {
    return std::make_shared<DAVChannelUnitConfiguration>(kGroupId, 2, 1, 1, 3);
}

void DAVCrashes::startWithChannelGroup(const std::shared_ptr<DAVChannelGroupProtocol>& channelGroup,
                                       const std::optional<std::string>& appSecret,
                                       const std::optional<std::string>& transmissionTargetToken,
                                       bool fromApplication) {
    // The base start runs first; then the service joins the channel group as a delegate, and only
    // after that are the last run's log buffer and memory-warning state processed.
    DAVServiceAbstract::startWithChannelGroup(channelGroup, appSecret, transmissionTargetToken, fromApplication);
    if (channelGroup) channelGroup->addDelegate(shared_from_this());
    processLogBufferAfterCrash();
    processMemoryWarningInLastSession();
    DAVLogVerbose(kDAVCrashesLogTag, "Started crash service.");
}

void DAVCrashes::updateConfigurationWithAppSecret(const std::optional<std::string>& appSecret,
                                                  const std::optional<std::string>& transmissionTargetToken) {
    // Order matters here: the previous run's log buffer is processed before the base class takes
    // the new secret or token.
    processLogBufferAfterCrash();
    DAVServiceAbstract::updateConfigurationWithAppSecret(appSecret, transmissionTargetToken);
}

void DAVCrashes::applyEnabledState(bool isEnabled) {
    // This is the recursive lock that generateTestCrash and applicationDidReportException also
    // take.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    DAVServiceAbstract::applyEnabledState(isEnabled);
    enabled_ = isEnabled;
    if (isEnabled) {
        auto setupDelegate = DAVWrapperCrashesHelper::crashHandlerSetupDelegate();
        // Without a wrapper delegate the uncaught exception handler is on. A wrapper delegate can
        // turn it off and is told before and after the handlers are set up.
        const bool enableUncaughtExceptionHandler =
            setupDelegate ? setupDelegate->shouldEnableUncaughtExceptionHandler() : true;
        if (setupDelegate) setupDelegate->willSetUpCrashHandlers();
        configureCrashReporterWithUncaughtExceptionHandlerEnabled(enableUncaughtExceptionHandler);
        if (setupDelegate) setupDelegate->didSetUpCrashHandlers();

        // Memory pressure: warning and critical.
        if (!memoryPressureSource_) {
            // The observer is registered only once; enabling again while it exists reuses it.
            std::weak_ptr<DAVCrashes> weakSelf = shared_from_this();
            memoryPressureSource_ = Foundation::NotificationCenter::defaultCenter().addObserver(
                kDAVMemoryPressureNotification, [weakSelf](const Foundation::Notification& notification) {
                    // A missing level counts as 2. The mask passes warning and critical: level 1
                    // gives 1 & 6 = 0 and is ignored; 2 and 4 go on.
                    const auto level = notification.userInfo["level"].integerValue().value_or(2);
                    if ((level & 6) == 0) return;
                    // didReceiveMemoryWarning always runs on the main queue; the weak pointer
                    // turns the call into nothing once the service is gone.
                    Foundation::DispatchQueue::main()->async([weakSelf] {
                        if (auto crashes = weakSelf.lock()) crashes->didReceiveMemoryWarning();
                    });
                });
        }

        // Reports collected while the service was disabled are dropped.
        if (!isInstanceEnabled()) vxCrashReporter_->purgePendingCrashReport();
        // A pending report marks the last session as crashed under stateLock_ and is then
        // converted by handleLatestCrashReport.
        if (vxCrashReporter_->hasPendingCrashReport()) {
            {
                std::lock_guard<std::mutex> state(stateLock_);
                didCrashInLastSession_ = true;
            }
            DAVLogDebug(kDAVCrashesLogTag, "The application crashed in the last session.");
            handleLatestCrashReport();
        }

        // The list is kept under stateLock_ for crashFiles(). A non-empty list clears the done
        // flag before the delayed run starts, so unprocessedCrashReports waits for that run.
        auto files = persistedCrashReports();
        {
            std::lock_guard<std::mutex> state(stateLock_);
            crashFiles_ = files;
        }
        if (!files.empty()) {
            {
                std::lock_guard<std::mutex> processed(processedLock_);
                delayedProcessingDone_ = false;
            }
            startDelayedCrashProcessing();
        } else {
            // With nothing saved, any waiters are released at once and the context history keeps
            // only the current session.
            signalDelayedProcessingDone();
            clearContextHistoryAndKeepCurrentSession();
        }

        if (DAVDerAvedur::isDebuggerAttached()) {
            DAVLogInfo(kDAVCrashesLogTag,
                       "Crashes service has been enabled but the service cannot detect crashes "
                       "due to running the application with a debugger attached.");
        } else {
            DAVLogInfo(kDAVCrashesLogTag, "Crashes service has been enabled.");
        }
        return;
    }

    // On disable the observer is removed and forgotten, so a later enable registers a new one.
    if (memoryPressureSource_) {
        Foundation::NotificationCenter::defaultCenter().removeObserver(*memoryPressureSource_);
        memoryPressureSource_.reset();
    }
    // Disabling deletes every trace: wrapper exceptions, the crashes directory, the log buffer,
    // the analyzer marker, the pending report, the unprocessed list, the context history and the
    // memory-warning flag.
    DAVLogDebug(kDAVCrashesLogTag, "Cleaning up all crash files.");
    DAVWrapperExceptionManager::deleteAllWrapperExceptions();
    deleteAllFromCrashesDirectory();
    DAVCrashesLogBuffer::empty();
    removeAnalyzerFile();
    // The reporter is null when the service was never enabled in this instance.
    if (vxCrashReporter_) vxCrashReporter_->purgePendingCrashReport();
    clearUnprocessedReports();
    clearContextHistoryAndKeepCurrentSession();
    DAVDerAvedurUserDefaults::shared().removeObjectForKey(kMemoryWarningKey);
    // Whoever waits for the processing stops waiting: there is none now.
    processedChanged_.notify_all();
    DAVLogInfo(kDAVCrashesLogTag, "Crashes service has been disabled.");
}

void DAVCrashes::configureCrashReporterWithUncaughtExceptionHandlerEnabled(bool enabled) {
    // The reporter is built once per instance. Later enables reuse it, and a new handler flag or
    // Mach setting is ignored.
    if (vxCrashReporter_) {
        DAVLogDebug(kDAVCrashesLogTag, "Already configured VXCrashReporter.");
        return;
    }
    if (enabled) {
        DAVLogDebug(kDAVCrashesLogTag, "EnableUncaughtExceptionHandler is set to YES");
    } else {
        DAVLogDebug(kDAVCrashesLogTag,
                    "EnableUncaughtExceptionHandler is set to NO, we're running in a Xamarin runtime.");
    }
    bool mach;
    {
        std::lock_guard<std::mutex> state(stateLock_);
        mach = enableMachExceptionHandler_;
    }
    // BSD signal handlers are the default; Mach exception handling is used only while
    // enableMachExceptionHandler_ is still set.
    uint32_t type = VXCrashReporterSignalHandlerTypeBSD;
    if (mach) {
        type = VXCrashReporterSignalHandlerTypeMach;
        DAVLogVerbose(kDAVCrashesLogTag, "Enabled Mach exception handler.");
    }
    vxCrashReporter_ = std::make_shared<VXCrashReporter>(
        std::make_shared<VXCrashReporterConfig>(type, VXCrashReporterSymbolicationStrategyNone, enabled));

    // Under a debugger the reporter exists, so applyEnabledState's pending-report calls still
    // work, but it is never enabled and no callbacks or handler are installed.
    if (DAVDerAvedur::isDebuggerAttached()) {
        DAVLogWarning(kDAVCrashesLogTag,
                      "Detecting crashes is NOT enabled due to running the app with a debugger attached.");
        return;
    }

    // The handler is captured before enabling so the one installed by enabling can be told apart
    // from one already present.
    const VXCrashUncaughtExceptionHandler initialHandler = vxcrash_get_uncaught_exception_handler();
    vxCrashReporter_->setCrashCallbacks(&gCrashCallbacks);
    VXCrashReporterError error;
    if (!vxCrashReporter_->enableCrashReporter(&error))
        DAVLogError(kDAVCrashesLogTag, "Could not enable crash reporter: %s", error.localizedDescription.c_str());

    const VXCrashUncaughtExceptionHandler currentHandler = vxcrash_get_uncaught_exception_handler();
    // There are three outcomes. A new handler is kept. An unchanged handler is still kept when the
    // uncaught handler was turned off, so applicationDidReportException can forward to it. In
    // every other case none is kept and an error is logged.
    if (currentHandler && currentHandler != initialHandler) {
        exceptionHandler_ = currentHandler;
        DAVLogDebug(kDAVCrashesLogTag, "Exception handler successfully initialized.");
    } else if (currentHandler && !enabled) {
        exceptionHandler_ = currentHandler;
        DAVLogDebug(
            kDAVCrashesLogTag,
            "Exception handler successfully initialized but it has not been registered due to the wrapper SDK.");
    } else {
        DAVLogError(kDAVCrashesLogTag,
                    "Exception handler could not be set. Make sure there is no other exception handler set up!");
    }
    // Uncaught C++ exceptions reach the handler through the crash reporter's
    // terminate hook; there is no application exception reporting to hook.
}
