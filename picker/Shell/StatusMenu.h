#pragma once
// The status item and its menu's changing parts: the recent colours (the ten
// newest of "History", each with its text in the current format) and the
// formats submenu.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/AppKit/NSMenu.h"
#include "Platform/AppKit/NSStatusBar.h"
#include "picker/Colors/ColorFormat.h"
#include "picker/Shell/ColorText.h"

class StatusMenu {
public:
    // Outlets, connected by the main interface.
    std::weak_ptr<AppKit::NSMenu> menu;
    std::weak_ptr<AppKit::NSMenu> formatsMenu;
    std::weak_ptr<AppKit::NSMenuItem> formatsMenuItem;

    std::shared_ptr<AppKit::NSStatusItem> statusItem;
    std::vector<AppKit::NSMenuItemRef> recentItems;
    bool isMenuVisible = false;
    // False when the library store could not be opened: no recent colours.
    bool storeAvailable = true;
    // The items' actions (the delegate's handlers).
    std::function<void(AppKit::NSMenuItem&)> onRecentClick;
    std::function<void(AppKit::NSMenuItem&)> onFormatChosen;

    void setUpStatusItem();
    // The status item's button window origin, where notices are shown.
    std::optional<AppKit::CGPoint> statusItemOrigin() const;

    // --- recent colours ---
    void buildRecentItems(AppKit::NSMenu& menu);
    // "Update menu"; unless the menu is open, the section is rebuilt by
    // `build` (the delegate's buildRecentItems) and "Update menu done".
    void refresh(const std::function<void(AppKit::NSMenu&)>& build);
    // The next build is a pick's: its format is known and its text made.
    void rememberPick(const ShownFormat& format, const PickedColor& picked);
    // The text of the recent colour an item stands for, as History holds it now.
    std::optional<ColorText> recentColor(const AppKit::NSMenuItem& sender);
    // Flags every live colour of History as deleted (the refresh is the caller's).
    void clearHistory();

    // --- formats ---
    void buildFormatsMenu();
    void addFormatItem(const ColorFormat& format);
    void chooseFormat(AppKit::NSMenuItem& sender);

private:
    ColorTextCache texts_;
    std::optional<ShownFormat> pickFormat_;
};
