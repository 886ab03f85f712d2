/*
 * Turns a crash report into two records: a full error log (threads, registers, exception and the
 * binary images its frames fall in) and a short error report. Both get their id from
 * errorIdForCrashReport, so the two built from one report carry the same id. The anonymous helpers
 * convert dates, UUID bytes, frames and images. addressText and architectureName format values for
 * every builder. errorReportFromLog rebuilds the short report from a finished log.
 */
#include "DerAvedurCrashes/DerAvedurCrashes/Internals/Util/DAVErrorLogFormatter.h"

#include <cinttypes>
#include <set>

#include "DerAvedur/DerAvedur/Shared/Context/DAVDeviceTracker.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVDerAvedurUserDefaults.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Text.h"
#include "CrashReporter/VXCrashReport.h"

namespace {

// Mach CPU type numbers. A 64-bit type is its base type with kCpuArch64 set, so 64-bit ARM is 12 |
// 0x1000000 = 0x100000C.
constexpr std::uint64_t kCpuTypeX86 = 7;
constexpr std::uint64_t kCpuTypeArm = 12;
constexpr std::uint64_t kCpuTypePowerPC = 18;
constexpr std::uint64_t kCpuArch64 = 0x1000000;

// Converts to seconds since the epoch as a double, keeping the fraction; an absent date stays
// absent.
std::optional<Foundation::Date> toDate(const std::optional<VXCrashReportDate>& date) {
    if (!date) return std::nullopt;
    const auto since = std::chrono::duration<double>(date->time_since_epoch());
    return Foundation::Date{since.count()};
}

// Expects 16 bytes, giving 32 uppercase hex digits. These are cut 8-4-4-4-12 and joined with
// dashes, the usual UUID text form.
std::string uuidText(const VXCrashReport::UUID& bytes) {
    std::string hex = Foundation::uppercase(Foundation::hexString(Foundation::Data(bytes.begin(), bytes.end())));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

// Prefers the machine info's processor, and falls back to the system info's when the machine info
// or its processor is missing.
std::shared_ptr<const VXCrashReportProcessorInfo> processorOf(const VXCrashReport& report) {
    if (report.hasMachineInfo() && report.machineInfo()->processorInfo()) return report.machineInfo()->processorInfo();
    return report.systemInfo()->processorInfo();
}

// Returns the first thread flagged as crashed, or null when none is; the error id, the log and its
// registers all rely on this same choice.
std::shared_ptr<const VXCrashReportThreadInfo> crashedThread(const VXCrashReport& report) {
    for (const auto& thread : report.threads())
        if (thread->crashed()) return thread;
    return nullptr;
}

// One frame per entry, in order: the instruction pointer as padded address text and, when symbol
// info exists, the symbol name as code. Frames without symbols leave code unset.
std::vector<std::shared_ptr<DAVStackFrame>> framesOf(const VXCrashReportStackFrames& frames) {
    std::vector<std::shared_ptr<DAVStackFrame>> result;
    for (const auto& info : frames) {
        auto frame = std::make_shared<DAVStackFrame>();
        frame->address = DAVErrorLogFormatter::addressText(info->instructionPointer());
        if (info->symbolInfo()) frame->code = info->symbolInfo()->symbolName();
        result.push_back(std::move(frame));
    }
    return result;
}

// Returns the text after the last slash: "/a/b/lib.dylib" gives "lib.dylib". A path without a
// slash comes back whole, and a trailing slash gives empty text.
std::string lastPathComponent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::shared_ptr<DAVBinary> binaryOf(const VXCrashReportBinaryImageInfo& image,
                                    const std::shared_ptr<const VXCrashReportProcessorInfo>& fallbackProcessor) {
    auto binary = std::make_shared<DAVBinary>();
    binary->binaryId = image.imageUUID();
    binary->startAddress = DAVErrorLogFormatter::addressText(image.imageBaseAddress());
    const std::uint64_t size = image.imageSize();
    // The end address is the image's last byte, inclusive: base 0x1000 with size 0x200 ends at
    // 0x11ff. A size of zero gives the base itself rather than wrapping below it.
    binary->endAddress = DAVErrorLogFormatter::addressText(image.imageBaseAddress() + (size > 0 ? size - 1 : 0));
    binary->name = lastPathComponent(image.imageName());
    binary->path = image.imageName();
    // The image's own code type wins over the report's processor; the three architecture fields
    // are filled only for Mach-encoded processors.
    const auto& processor = image.codeType() ? image.codeType() : fallbackProcessor;
    if (processor && processor->typeEncoding() == VXCrashReportProcessorTypeEncodingMach) {
        binary->architecture = DAVErrorLogFormatter::architectureName(processor->type(), processor->subtype());
        binary->primaryArchitectureId = static_cast<std::int64_t>(processor->type());
        binary->architectureVariantId = static_cast<std::int64_t>(processor->subtype());
    }
    return binary;
}

}  // namespace

// Always "0x" followed by 16 lowercase hex digits, zero padded: 26 gives 0x000000000000001a, so
// every address has the same width.
std::string DAVErrorLogFormatter::addressText(std::uint64_t address) {
    return Foundation::format("0x%016" PRIx64, address);
}

// Maps a Mach CPU type and subtype to a name; the subtype matters only for 64-bit x86, 32-bit ARM
// and 64-bit ARM, and an unknown type gives nothing. For example, type 0x100000C with subtype 2
// gives arm64e, and with any other subtype gives arm64.
std::optional<std::string> DAVErrorLogFormatter::architectureName(std::uint64_t cpuType, std::uint64_t cpuSubtype) {
    switch (cpuType) {
        case kCpuTypeX86:
            return std::string("i386");
        case kCpuTypeX86 | kCpuArch64:
            return std::string(cpuSubtype == 8 ? "x86_64h" : "x86_64");
        case kCpuTypeArm:
            switch (cpuSubtype) {
                case 6:
                    return std::string("armv6");
                case 9:
                    return std::string("armv7");
                case 11:
                    return std::string("armv7s");
                default:
                    return std::string("arm");
            }
        case kCpuTypeArm | kCpuArch64:
            return std::string(cpuSubtype == 2 ? "arm64e" : "arm64");
        case kCpuTypePowerPC:
            return std::string("ppc");
        case kCpuTypePowerPC | kCpuArch64:
            return std::string("ppc64");
        default:
            return std::nullopt;
    }
}

// Returns the value stored under "InstallId" in the shared user defaults, or nothing when it is
// missing or not text.
std::optional<std::string> DAVErrorLogFormatter::reporterKey() {
    Foundation::Value installId = DAVDerAvedurUserDefaults::shared().objectForKey("InstallId");
    if (installId.isString()) return installId.asString();
    return std::nullopt;
}

// Uses the report's own UUID when present. Otherwise the fields are joined with "|" into one text,
// signal name, code and address first, then only those of the crash time, process id, start time
// and top crashed frame that exist.
std::string DAVErrorLogFormatter::errorIdForCrashReport(const VXCrashReport& report) {
    if (report.uuidRef()) return uuidText(*report.uuidRef());
    // No UUID in the report: hash what identifies this crash into a version 4
    // form, so the log and the report of the same bytes agree.
    std::string identity = report.signalInfo()->name() + "|" + report.signalInfo()->code() + "|" +
                           addressText(report.signalInfo()->address());
    // Times are written with six decimals; a missing timestamp, missing process info or a crashed
    // thread without frames simply leaves that part out of the identity.
    if (auto time = toDate(report.systemInfo()->timestamp()))
        identity += Foundation::format("|%.6f", time->secondsSince1970);
    if (report.hasProcessInfo()) {
        identity += Foundation::format("|%" PRIu64, report.processInfo()->processID());
        if (auto start = toDate(report.processInfo()->processStartTime()))
            identity += Foundation::format("|%.6f", start->secondsSince1970);
    }
    if (auto thread = crashedThread(report); thread && !thread->stackFrames().empty())
        identity += "|" + addressText(thread->stackFrames().front()->instructionPointer());
    Foundation::Data digest = Foundation::sha256(identity);
    VXCrashReport::UUID bytes{};
    // Only the first 16 of the 32 SHA-256 bytes are kept.
    std::copy(digest.begin(), digest.begin() + 16, bytes.begin());
    // Sets the version nibble to 4 and the top two variant bits to 10: a byte 6 of 0xa7 becomes
    // 0x47, and a byte 8 of 0xf3 becomes 0xb3.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    return uuidText(bytes);
}

std::shared_ptr<DAVAppleErrorLog> DAVErrorLogFormatter::errorLogFromCrashReport(const VXCrashReport& report) {
    auto log = std::make_shared<DAVAppleErrorLog>();
    log->errorId = errorIdForCrashReport(report);
    log->fatal = true;

    const auto crashTime = toDate(report.systemInfo()->timestamp());
    // Without a crash time, the log is stamped with the current time, and the device is looked up
    // for whichever stamp was chosen.
    log->setTimestamp(crashTime ? *crashTime : Foundation::Date{Foundation::clock().now()});
    log->setDevice(DAVDeviceTracker::sharedInstance()->deviceForTimestamp(log->timestamp()));

    if (report.hasProcessInfo()) {
        const auto& process = *report.processInfo();
        log->processId = static_cast<std::int64_t>(process.processID());
        log->processName = process.processName();
        log->parentProcessId = static_cast<std::int64_t>(process.parentProcessID());
        log->parentProcessName = process.parentProcessName();
        log->applicationPath = process.processPath();
        log->appLaunchTimestamp = toDate(process.processStartTime());
    }
    // A report without process information still names the application.
    if (!log->processName) log->processName = report.applicationInfo()->applicationIdentifier();
    // The process id and path always end up set: the id defaults to 0, and the path falls back to
    // the process name, which may itself be the application identifier.
    if (!log->processId) log->processId = 0;
    if (!log->applicationPath) log->applicationPath = log->processName;

    // Architecture fields stay empty unless the processor is Mach-encoded.
    if (auto processor = processorOf(report);
        processor && processor->typeEncoding() == VXCrashReportProcessorTypeEncodingMach) {
        log->primaryArchitectureId = static_cast<std::int64_t>(processor->type());
        log->architectureVariantId = static_cast<std::int64_t>(processor->subtype());
        log->architecture = architectureName(processor->type(), processor->subtype());
    }

    const auto& signal = *report.signalInfo();
    log->osExceptionType = signal.name();
    log->osExceptionCode = signal.code();
    log->osExceptionAddress = addressText(signal.address());

    // Images that hold a frame of some thread or of the exception.
    std::set<const VXCrashReportBinaryImageInfo*> used;
    // Records each image containing a frame's instruction pointer, keyed by the image object's
    // address. An image therefore counts only when imageForAddress returns the same object that
    // images() lists.
    auto noteImages = [&](const VXCrashReportStackFrames& frames) {
        for (const auto& frame : frames)
            if (auto image = report.imageForAddress(frame->instructionPointer())) used.insert(image.get());
    };

    std::vector<std::shared_ptr<DAVThread>> threads;
    for (const auto& info : report.threads()) {
        noteImages(info->stackFrames());
        // A thread that could not be walked has nothing to show.
        if (info->stackFrames().empty()) continue;
        auto thread = std::make_shared<DAVThread>();
        thread->threadId = info->threadNumber();
        thread->frames = framesOf(info->stackFrames());
        threads.push_back(std::move(thread));
    }
    log->threads = std::move(threads);

    // The crashed thread's id and registers are set even when that thread had no frames and was
    // left out of threads. Register values use the address format.
    if (auto crashed = crashedThread(report)) {
        log->errorThreadId = crashed->threadNumber();
        Foundation::Dictionary registers;
        for (const auto& reg : crashed->registers())
            registers.set(reg->registerName(), Foundation::Value(addressText(reg->registerValue())));
        log->registers = std::move(registers);
    }

    // The exception name and reason are kept whenever exception info exists. The exception object
    // is made only when it has at least one frame, and those frames' images join the used set
    // before the binaries are built.
    if (report.hasExceptionInfo()) {
        const auto& info = *report.exceptionInfo();
        log->exceptionType = info.exceptionName();
        log->exceptionReason = info.exceptionReason();
        if (info.stackFrames() && !info.stackFrames()->empty()) {
            noteImages(*info.stackFrames());
            auto exception = std::make_shared<DAVException>();
            exception->type = info.exceptionName();
            exception->message = info.exceptionReason();
            exception->frames = framesOf(*info.stackFrames());
            log->exception = std::move(exception);
        }
    }

    // Images without a build id cannot be matched to symbols and are left out.
    std::vector<std::shared_ptr<DAVBinary>> binaries;
    // Must run after every noteImages call. Report image order is kept, and processorOf supplies
    // the fallback architecture for images without their own code type.
    for (const auto& image : report.images())
        if (used.count(image.get()) && image->hasImageUUID()) binaries.push_back(binaryOf(*image, processorOf(report)));
    log->binaries = std::move(binaries);
    return log;
}

// Builds the short report straight from the crash report, without making a log. Without process
// info the process id is 0 and there is no start time; an absent crash time goes to the device
// lookup as empty.
std::shared_ptr<DAVErrorReport> DAVErrorLogFormatter::errorReportFromCrashReport(const VXCrashReport& report) {
    const auto crashTime = toDate(report.systemInfo()->timestamp());
    std::optional<Foundation::Date> startTime;
    std::uint64_t processId = 0;
    if (report.hasProcessInfo()) {
        startTime = toDate(report.processInfo()->processStartTime());
        processId = report.processInfo()->processID();
    }
    std::optional<std::string> exceptionName, exceptionReason;
    if (report.hasExceptionInfo()) {
        exceptionName = report.exceptionInfo()->exceptionName();
        exceptionReason = report.exceptionInfo()->exceptionReason();
    }
    return std::make_shared<DAVErrorReport>(
        errorIdForCrashReport(report), reporterKey(), report.signalInfo()->name(), exceptionName, exceptionReason,
        startTime, crashTime, DAVDeviceTracker::sharedInstance()->deviceForTimestamp(crashTime), processId);
}

// Takes the same fields from a finished log. The device is the one stored on the log rather than a
// fresh lookup, and a missing process id becomes 0.
std::shared_ptr<DAVErrorReport> DAVErrorLogFormatter::errorReportFromLog(const DAVAppleErrorLog& log) {
    return std::make_shared<DAVErrorReport>(log.errorId, reporterKey(), log.osExceptionType, log.exceptionType,
                                            log.exceptionReason, log.appLaunchTimestamp, log.timestamp(), log.device(),
                                            static_cast<std::uint64_t>(log.processId.value_or(0)));
}
