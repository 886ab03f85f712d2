#pragma once
// The application delegate: runs the launch steps and answers the
// application, the menu, the magnifier and the clipboard watcher. The work is
// its collaborators', one job each: the status menu and its recent colours
// (StatusMenu), the floating notice (FloatingNotice), the clipboard watcher
// (ClipboardWatcher), the cloud set-up (CloudSetUp) and the pick
// (PickUseCase); the review prompt is ReviewPrompt's. Its fields of those
// names are the collaborators' state. Launch runs its steps in a fixed
// order; each step is a virtual member so a test can record the order and
// replace a step.
//
// The picker work fills the seams marked "picker": the global shortcuts, the
// magnifier, the library window, the colour editor, the palettes and
// preferences windows and the web pages.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppKit/Animation.h"
#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/NSEvent.h"
#include "Platform/AppKit/NSMenu.h"
#include "Platform/Foundation/Error.h"
#include "Platform/ObjectStore/Results.h"
#include "picker/Colors/ColorFormat.h"
#include "picker/Picker/Magnifier.h"
#include "picker/Shell/CLPasteboard.h"
#include "picker/Shell/ClipboardWatcher.h"
#include "picker/Shell/CloudSetUp.h"
#include "picker/Shell/FloatingNotice.h"
#include "picker/Shell/PickUseCase.h"
#include "picker/Shell/StatusMenu.h"

enum class ZNLAnimationState { show, hide, idle };

// Registers the launch defaults the shell stores itself.
class ZNLSettings {
public:
    // "useCloudKit" is stored true when it has no value.
    static void registerDefaults();
};

class AppDelegate : public AppKit::NSApplicationDelegate,
                    public AppKit::NSMenuDelegate,
                    public CLPasteboardDelegate,
                    public ZNLMousePointerDelegate,
                    public AppKit::NSAnimationDelegate,
                    public std::enable_shared_from_this<AppDelegate> {
    // The collaborators (before the fields that name their state).
    StatusMenu menu_;
    FloatingNotice notice_;
    ClipboardWatcher clipboard_;
    CloudSetUp cloud_;

public:
    AppDelegate();
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The application's delegate when it is this class.
    static std::shared_ptr<AppDelegate> shared();

    // --- outlets (connected by the main interface) ---------------------------------------
    std::weak_ptr<AppKit::NSMenuItem> magnifierMenuItem;
    std::weak_ptr<AppKit::NSMenuItem> libraryMenuItem;
    std::weak_ptr<AppKit::NSMenuItem>& formatsMenuItem = menu_.formatsMenuItem;
    std::weak_ptr<AppKit::NSMenu>& formatsMenu = menu_.formatsMenu;
    std::weak_ptr<AppKit::NSMenu> tabBarMenu;
    std::weak_ptr<AppKit::NSMenu>& statusMenu = menu_.menu;
    // What the main interface made; kept as the interface's owner would.
    std::vector<std::shared_ptr<void>> topLevelObjects;

    // --- fields -------------------------------------------------------------------------
    AppKit::NSEvent::MonitorToken clickMonitor;
    AppKit::NSEvent::MonitorToken closeKeysMonitor;  // Escape and Ctrl+W close Preferences and editors
    ZNLAnimationState animationState = ZNLAnimationState::idle;
    std::shared_ptr<AppKit::NSStatusItem>& statusItem = menu_.statusItem;
    std::shared_ptr<AppKit::NSWindowController> windowController;
    std::shared_ptr<AppKit::NSWindow> window;
    std::shared_ptr<AppKit::NSWindow> settingsWindow;
    std::shared_ptr<AppKit::NSWindowController> preferences;
    std::shared_ptr<CLPasteboard>& pasteboardObserver = clipboard_.pasteboardObserver;
    bool& ignoreLastClipboardItem = clipboard_.ignoreLastClipboardItem;
    // The change count of the library window's own copy the flag is for.
    std::optional<long>& ignoredChangeCount = clipboard_.ignoredChangeCount;
    // Called by the library window right after it copies a colour.
    void ignoreOwnCopy();
    std::shared_ptr<Nimbus::SyncEngine>& syncEngine = cloud_.syncEngine;
    bool& isMenuVisible = menu_.isMenuVisible;
    ObjectStore::NotificationTokenRef token;
    std::shared_ptr<ARFloatingWindow>& floatingWindow = notice_.window;
    std::vector<AppKit::NSMenuItemRef>& recentItems = menu_.recentItems;

    // --- application delegate -----------------------------------------------------------
    void applicationDidFinishLaunching() override;
    void applicationWillTerminate() override;
    void didReceiveRemoteNotification(const Foundation::Dictionary& userInfo) override;
    void didRegisterForRemoteNotificationsWithDeviceToken(const Foundation::Data&) override {}
    void didFailToRegisterForRemoteNotificationsWithError(const Foundation::Error&) override {}
    // The application was hidden or is about to be shown again: the
    // telemetry session tracker waits for these notifications.
    void applicationDidHide() override;
    void applicationWillUnhide() override;

    // "cloudKitNewData": the refresh, on the main thread whatever thread posted.
    void cloudKitDidUpdateData();

    // --- launch steps, in order -------------------------------------------------------
    virtual void resetCloudSyncFlags();
    virtual void registerSettingsDefaults();  // ZNLSettings.registerDefaults
    virtual void becomeStatusMenuDelegate();
    virtual void configureLibraryStore();  // also checks that the store opens
    virtual void repairItemOwners();
    virtual void registerBundleDefaults();
    virtual void registerFixedDefaults();
    virtual void startTelemetry();
    virtual void createDefaultFolder();
    virtual void setUpStatusItem();
    virtual void setUpShortcuts();  // picker
    virtual void buildRecentItems(AppKit::NSMenu& menu);
    virtual void buildFormatsMenu();
    virtual void scheduleReadyNotice();
    virtual void setUpClipboardMonitor();
    virtual void setUpCloudKit();
    virtual void observeStore();
    virtual void removeClickMonitor();

    // False when the library store could not be opened at launch: sync and
    // the store observation were skipped.
    bool isStoreAvailable() const { return storeAvailable_; }

    // --- floating notice ----------------------------------------------------------------
    void showFloatingColor(const std::string& text, const AppKit::NSColorRef& color, bool hideColor, double x,
                           double y);
    // How long a notice stays: "infoDisplayTime" (Preferences' "Notice time")
    // within kShortestNotice..kLongestNotice; kNoticeTime when unset or no number.
    static constexpr double kNoticeTime = FloatingNotice::kNoticeTime;
    static constexpr double kShortestNotice = FloatingNotice::kShortestNotice;
    static constexpr double kLongestNotice = FloatingNotice::kLongestNotice;
    static double noticeTime() { return FloatingNotice::noticeTime(); }
    static double boundedNoticeTime(double seconds) { return FloatingNotice::boundedNoticeTime(seconds); }
    // "Vexil is running" by the status icon (a second start); false when
    // there is no icon to show it by.
    bool showRunningNotice();

    // --- status menu --------------------------------------------------------------------
    void refreshRecentItems();
    void handleRecentItemClick(AppKit::NSMenuItem& sender);
    void clearHistory();
    void addFormatItem(const ColorFormat& format);
    void handleFormatChange(AppKit::NSMenuItem& sender);
    void menuWillOpen(AppKit::NSMenu& menu) override;
    void menuDidClose(AppKit::NSMenu& menu) override;

    // --- picked colours -----------------------------------------------------------------
    virtual void didPickColor(const AppKit::NSColorRef& color);
    void addClipboardColor(const std::string& text) override;

    // The magnifier's pick (forwards to didPickColor).
    void didPickColor(ZNLMousePointer& picker, const AppKit::NSColorRef& color) override;

    // --- status-menu actions (picker/Shell/MenuActions.cpp) -----------------------------
    virtual void showMagnifier();
    virtual void toggleLibrary();
    virtual void addNewColor();
    virtual void newPalette();
    virtual void showPreferences();
    virtual void getFeedback();
    virtual void gotoCommunity();
    virtual void quitItemPressed();
    // The library window's slide (0.25 s) and its end.
    void slideWindow(const std::shared_ptr<AppKit::NSWindow>& window, AppKit::CGRect start, AppKit::CGRect end);
    void animationDidEnd(AppKit::NSAnimation& animation) override;
    // The library window's rectangles on the main screen: along its bottom
    // edge, and that moved down by its own height. None without a screen.
    static std::optional<AppKit::CGRect> libraryShownRect();
    static std::optional<AppKit::CGRect> libraryHiddenRect();
    // The library window is on screen (it is kept, ordered out, while hidden).
    bool isLibraryShown() const { return window && window->isVisible(); }
    // The magnifier every opener uses.
    virtual std::shared_ptr<ZNLEventHanlder> screenPicker() { return ZNLEventHanlder::shared(); }
    // The colour editor's save: stores the colour in "History" with the name.
    // `closeEditor` closes the editor's window.
    void colorChooserDidSave(const AppKit::NSColorRef& color, const std::optional<std::string>& name,
                             const std::function<void()>& closeEditor);
    bool openLink(const std::string& url);
    // Shows a stored shortcut as the menu item's key equivalent; one that
    // could not be bound (another program holds it) is not shown there.
    static void applyShortcut(const std::optional<std::string>& keyCode, AppKit::NSEventModifierFlags modifiers,
                              const std::shared_ptr<AppKit::NSMenuItem>& item, bool bound = true);
    // A stored shortcut (defaults key) could not be had: once per session the
    // person is told, and how to choose another.
    void tellShortcutTaken(const std::string& key);
    bool toldShortcutTaken = false;
    static constexpr const char* kShortcutTakenTitle = "A Vexil shortcut is taken";
    // A click in another program: dismisses the library window when asked to.
    void handleOutsideClick();
    static constexpr const char* kFeedbackURL = "https://vexil.app/vexil/feedback";
    static constexpr const char* kCommunityURL = "https://community.vexil.app/?ref=vexil";

    // The status item's button window origin, where notices are shown.
    std::optional<AppKit::CGPoint> statusItemOrigin() const;

protected:
    // Opens the configured store once: when it cannot be opened, one alert
    // says why and the steps that need the store are skipped.
    void checkLibraryStore();

private:
    bool storeAvailable_ = true;
    // The library's instance on the main thread, opened once at launch and
    // kept: every later open on this thread (the launch steps, picks, the
    // menu) finds it instead of making and loading another.
    std::shared_ptr<ObjectStore::Realm> store_;
    PickUseCase pick_;
};
