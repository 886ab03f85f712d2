/*
 * Builds the crash reporter's settings through a chain of delegating constructors. Each shorter
 * constructor forwards to the next longer one with one default filled in, ending at the
 * four-argument one, which alone stores the fields. The defaults are BSD signal handlers, no
 * symbolication, the uncaught-exception handler registered and an empty base directory.
 * defaultConfiguration returns those defaults on the heap behind a shared_ptr.
 */
#include "CrashReporter/VXCrashReporterConfig.h"

#include <utility>

VXCrashReporterConfig::VXCrashReporterConfig()
    : VXCrashReporterConfig(VXCrashReporterSignalHandlerTypeBSD, VXCrashReporterSymbolicationStrategyNone) {}

VXCrashReporterConfig::VXCrashReporterConfig(uint32_t signalHandlerType, uint32_t symbolicationStrategy)
    : VXCrashReporterConfig(signalHandlerType, symbolicationStrategy, true) {}

VXCrashReporterConfig::VXCrashReporterConfig(uint32_t signalHandlerType, uint32_t symbolicationStrategy,
                                             bool shouldRegisterUncaughtExceptionHandler)
    : VXCrashReporterConfig(signalHandlerType, symbolicationStrategy, shouldRegisterUncaughtExceptionHandler,
                            std::string()) {}

VXCrashReporterConfig::VXCrashReporterConfig(uint32_t signalHandlerType, uint32_t symbolicationStrategy,
                                             bool shouldRegisterUncaughtExceptionHandler,
                                             std::string crashReportBaseDirectory)
    : m_signalHandlerType(signalHandlerType),
      m_symbolicationStrategy(symbolicationStrategy),
      m_shouldRegisterUncaughtExceptionHandler(shouldRegisterUncaughtExceptionHandler),
      m_crashReportBaseDirectory(std::move(crashReportBaseDirectory)) {}

std::shared_ptr<VXCrashReporterConfig> VXCrashReporterConfig::defaultConfiguration() {
    return std::make_shared<VXCrashReporterConfig>();
}
