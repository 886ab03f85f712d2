# Unity builds (CMAKE_UNITY_BUILD, on in the asan-ubsan and tsan presets and
# in CI's debug tree): each target's sources are compiled sixteen to a file
# (CMAKE_UNITY_BUILD_BATCH_SIZE, set in CMakeLists.txt), so the headers they
# share are parsed, and their inline code compiled, once per sixteen: about
# half the time of one object per source, and a sixth (clang) to a quarter
# (g++) less than eight to a file. The debug preset keeps one object per
# source, so a developer's build compiles every source on its own (by g++)
# and shows a missing include.
#
# Sources of one unity file share one translation unit, so two sources of a
# target must not both define the same name with internal linkage (anonymous
# namespace or static): the same signature does not compile, and a different
# one quietly becomes an overload, so a call may reach the other source's
# function. Such sources are compiled alone here, one of each pair. The list
# was made by comparing, target by target, the internal functions of each
# object of the debug tree (nm) and from what the unity builds refused; a
# source that joins a target with a name another source of it already uses
# with internal linkage belongs here too.
#
# vexil_unity_alone(<target> <sources, relative to the repository root>...)
function(vexil_unity_alone target)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(unity ${target} UNITY_BUILD)
  if(NOT unity)
    return()
  endif()
  get_target_property(dir ${target} SOURCE_DIR)
  list(TRANSFORM ARGN PREPEND ${PROJECT_SOURCE_DIR}/)
  set_source_files_properties(${ARGN} DIRECTORY ${dir} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

function(vexil_unity_exclusions)
  # registry() and Registry; bigEndian().
  vexil_unity_alone(Foundation Platform/Foundation/KeyedArchiver.cpp Platform/Foundation/PropertyList.cpp)
  # The portals' callbacks (onResponse, onReply, onOwnerChanged), their
  # constants and Exchange; atom(); Freed.
  vexil_unity_alone(DesktopServices
    Platform/DesktopServices/PortalPickColor.cpp Platform/DesktopServices/PortalFileChooser.cpp
    Platform/DesktopServices/PortalScreenshot.cpp Platform/DesktopServices/GlobalShortcutsPortal.cpp)
  vexil_unity_alone(X11Display Platform/X11/Dialogs.cpp Platform/X11/Session.cpp)
  # readFile(), send(), collect(), exec(), now() and the schemas (kSchema).
  vexil_unity_alone(CloudKit Platform/CloudKit/Transport.cpp)
  vexil_unity_alone(CloudServer
    CloudServer/Daemon.cpp CloudServer/Accounts.cpp CloudServer/Storage.cpp CloudServer/PostgresAccounts.cpp)
  # The Wayland clients' State, registryGlobal(), registryRemove() and
  # kRegistryListener.
  vexil_unity_alone(WaylandDisplay Platform/Wayland/WaylandClipboard.cpp)
  # Each type's ObjectTypeRegistration is named `registration`.
  vexil_unity_alone(Nimbus Nimbus/RecordState.cpp)
  # isASCII(), once for a string, twice for a string_view.
  vexil_unity_alone(Templates picker/Templates/Extension.cpp picker/Templates/Characters.cpp)
  # defaults().
  vexil_unity_alone(Shell picker/Shell/Preferences.cpp picker/Shell/ZNLShortcutController.cpp)
  # Each logging source's kTag; kHistoryKey, kDeviceFields, migrationLock(),
  # exists(), joined(), trimmed(), sameObject(), defaultHeaders(), lock(),
  # contains().
  vexil_unity_alone(DerAvedur
    DerAvedur/DerAvedur/DAVDerAvedur.cpp
    DerAvedur/DerAvedur/Internals/Channel/DAVChannelUnitDefault.cpp
    DerAvedur/DerAvedur/Internals/Channel/DAVChannelUnitDefault+Enqueueing.cpp
    DerAvedur/DerAvedur/Internals/Channel/DAVChannelUnitDefault+Sending.cpp
    DerAvedur/DerAvedur/Internals/Channel/DAVRirIvovovozuChannelDelegate.cpp
    DerAvedur/DerAvedur/Internals/HttpClient/DAVHttpClient.cpp
    DerAvedur/DerAvedur/Internals/HttpClient/DAVDependencyConfiguration.cpp
    DerAvedur/DerAvedur/Internals/Ingestion/DAVHttpIngestion.cpp
    DerAvedur/DerAvedur/Internals/Ingestion/DAVRirIvovovozuIngestion.cpp
    DerAvedur/DerAvedur/Internals/Storage/DAVLogDBStorage.cpp
    DerAvedur/DerAvedur/Internals/Storage/DAVLogDBStorage+Claiming.cpp
    DerAvedur/DerAvedur/Internals/Storage/DAVLogDBStorage+Loading.cpp
    DerAvedur/DerAvedur/Internals/Storage/DAVLogDBStorage+Salvage.cpp
    DerAvedur/DerAvedur/Internals/Storage/DAVLogDBStorage+Saving.cpp
    DerAvedur/DerAvedur/Internals/Storage/DAVLogJournal.cpp
    DerAvedur/DerAvedur/Internals/Storage/DAVDBStorage.cpp
    DerAvedur/DerAvedur/Shared/Context/DAVUserIdContext.cpp
    DerAvedur/DerAvedur/Shared/Model/DAVDevice.cpp
    DerAvedur/DerAvedur/Shared/Util/DAVUtility.cpp
    DerAvedur/DerAvedur/Shared/Util/DAVUtility+StringFormatting.cpp)
  # lastPathComponent().
  vexil_unity_alone(DerAvedurCrashes DerAvedurCrashes/DerAvedurCrashes/Internals/Util/DAVErrorLogFormatter.cpp)
  # g_imageList. (The crash-time sources, futex_wait() and read_word()
  # among them, are compiled alone already: CrashReporter.)
  vexil_unity_alone(VXCrashReporter CrashReporter/VXCrashSharedImageList.cpp)

  # Tests: kRed; a fixture named X11Display; IndependentReader and
  # readFile(); fitFontToWidth(); window(); exception(); waitFor().
  vexil_unity_alone(CoreGraphicsTests tests/Platform/CoreGraphics/CairoTests.cpp)
  vexil_unity_alone(X11DisplayTests tests/Platform/X11/DialogDisplayTests.cpp)
  vexil_unity_alone(ExportTests tests/picker/Export/SwatchExchangeTests.cpp)
  vexil_unity_alone(ViewsTests tests/picker/Views/SmallControlsTests.cpp)
  vexil_unity_alone(AppKitModelTests tests/Platform/AppKit/WindowTests.cpp)
  vexil_unity_alone(DerAvedurCrashesModelTests tests/DerAvedurCrashes/DerAvedurCrashes/ErrorLogModelTests.cpp)
  vexil_unity_alone(WaybarTrayTests tests/Platform/Wayland/WaybarTrayTests.cpp)
endfunction()
