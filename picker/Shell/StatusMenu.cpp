/*
 * Builds the status item and keeps the changing parts of its menu current. Recent colours come
 * from the existing History folder, through its folder index when there is one and otherwise a
 * query for non-deleted colours, newest first. Each rebuild first removes the items the last one
 * inserted, and it is skipped while the menu is open. A pick calls rememberPick before its
 * refresh, so the build reuses the pick's format and text; refresh forgets that format on every
 * path. The formats submenu is filled from the bundled formats.json, and the chosen format's id is
 * stored under "colorFormat".
 */
#include "picker/Shell/StatusMenu.h"

#include <fstream>
#include <iterator>

#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/NSImage.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Diagnostics.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"
#include "picker/Colors/NSColorAdditions.h"
#include "picker/Library/FolderIndex.h"
#include "picker/Library/ZNLColorsLibrary.h"

using namespace AppKit;

namespace {

// Fixed positions in the menu: the separator goes in at 7 and recent colour i at 9 + i, with its
// tag set to the same number, so recentColor gets i back as tag - 9.
constexpr long kRecentSeparatorIndex = 7;
constexpr long kFirstRecentTag = 9;
constexpr std::size_t kMostRecentItems = 10;

// The History folder's live colours, newest first.
std::optional<ObjectStore::Results<ZNLColorItem>> historyList(const std::shared_ptr<ZNLColorFolder>& folder) {
    if (!folder) return std::nullopt;
    // A failing query counts as no list, so the menu and clearHistory fall back to doing nothing
    // rather than throwing.
    try {
        return folder->objects().filter(ObjectStore::Predicate("isDeleted == false")).sorted("created", false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Its first `count`, from the folder index: a pick's menu refresh reads the
// few colours it shows, not every colour of the library.
std::vector<std::shared_ptr<ZNLColorItem>> newestInHistory(const std::shared_ptr<ZNLColorFolder>& folder,
                                                           std::size_t count) {
    if (!folder) return {};
    if (auto index = libraryservice::FolderIndex::of(*folder)) return index->newestColors(*folder, count);
    auto list = historyList(folder);
    if (!list) return {};
    auto all = list->objects();
    // With no index the whole sorted list is read and cut down: 25 live colours with count 10
    // leave the 10 newest.
    if (all.size() > count) all.resize(count);
    return all;
}

NSImageRef swatchImage(const NSColorRef& color) {
    // The colour is turned into RGBA once and captured by value, so the drawing block does not
    // depend on the colour object afterwards.
    const RGBA fill = toRGBA(color);
    return NSImage::imageWithSize({26.0, 26.0}, false, [fill](CGRect dst, CoreGraphics::DrawingContext& ctx) {
        ctx.fillRoundedRect(dst, 3.0, fill);
        return true;
    });
}

}  // namespace

void StatusMenu::setUpStatusItem() {
    statusItem = NSStatusBar::systemStatusBar().statusItemWithLength(NSVariableStatusItemLength);
    if (auto button = statusItem->button()) button->setImage(NSImage::imageNamed("Image"));
    statusItem->menu = menu.lock();
}

std::optional<CGPoint> StatusMenu::statusItemOrigin() const {
    if (!statusItem) return std::nullopt;
    auto button = statusItem->button();
    if (!button || !button->window()) return std::nullopt;
    // Where the item really is (a panel's icon may be anywhere): its bottom
    // left corner, or its top left on a panel along the bottom of its screen,
    // the side the notice shows on.
    const CGRect f = statusItem->frame();
    auto screen = statusItem->screen();
    // A frame centre below the screen's centre means the item is in the lower half, so the top
    // left corner (minX, maxY) is returned; otherwise the frame's origin.
    if (screen && f.midY() < screen->frame().midY()) return CGPoint{f.minX(), f.maxY()};
    return f.origin;
}

void StatusMenu::buildRecentItems(NSMenu& menu) {
    if (!storeAvailable) return;
    // Reading the menu never makes a History the user deleted come back.
    auto folder = ZNLColorsLibrary::existingHistoryFolder();
    if (!folder) return;
    const auto colours = newestInHistory(folder, kMostRecentItems);
    const std::size_t n = colours.size();
    if (n == 0) return;
    // Only a colour not shown before in this format is named and formatted.
    texts_.begin(pickFormat_ ? *pickFormat_ : ShownFormat::current());
    auto separator = NSMenuItem::separatorItem();
    menu.insertItem(separator, kRecentSeparatorIndex);
    recentItems.push_back(separator);
    const auto click = onRecentClick;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& c = colours[i];
        const ColorText& shown = texts_.text(c->color(), c->colorName());
        const std::string& text = shown.text;
        NSAttributedString title(shown.tableName + "\n", NSFont::systemFontOfSize(12.0));
        title.append(text, NSFont::systemFontOfSize(10.0), NSColor::darkGrayColor());
        // The handler is copied into the item, so clicks do not reach through this object.
        auto item = NSMenuItem::make(text, [click](NSMenuItem& sender) {
            if (click) click(sender);
        });
        item->actionName = "handleRecentItemClickWithSender:";
        item->attributedTitle = title;
        item->image = swatchImage(shown.color);
        item->tag = kFirstRecentTag + static_cast<long>(i);
        menu.insertItem(item, kFirstRecentTag + static_cast<long>(i));
        recentItems.push_back(item);
    }
    texts_.end();
}

void StatusMenu::refresh(const std::function<void(NSMenu&)>& build) {
    Foundation::printLine("Update menu");
    // An open menu is left alone, and a pick's format is dropped so a later rebuild does not reuse
    // it.
    if (isMenuVisible) {
        pickFormat_.reset();
        return;
    }
    auto shown = menu.lock();
    if (!shown) {
        pickFormat_.reset();
        return;
    }
    // Only what the last build inserted is removed, which relies on recentItems holding exactly
    // those items.
    for (const auto& item : recentItems) shown->removeItem(item);
    recentItems.clear();
    build(*shown);
    pickFormat_.reset();
    Foundation::printLine("Update menu done");
}

void StatusMenu::rememberPick(const ShownFormat& format, const PickedColor& picked) {
    texts_.remember(picked.hex, picked.colorName, format, picked.text);
    pickFormat_ = format;
}

std::optional<ColorText> StatusMenu::recentColor(const NSMenuItem& sender) {
    if (!storeAvailable) return std::nullopt;
    // Tag 12 gives index 3, so the four newest are read; a tag below 9 belongs to another item and
    // gives nothing. If History has shrunk since the build, the index can be past the end and
    // nothing is returned too.
    const long index = sender.tag - kFirstRecentTag;
    if (index < 0) return std::nullopt;
    const auto colours =
        newestInHistory(ZNLColorsLibrary::existingHistoryFolder(), static_cast<std::size_t>(index) + 1);
    if (static_cast<std::size_t>(index) >= colours.size()) return std::nullopt;
    const auto& c = colours[static_cast<std::size_t>(index)];
    // The text uses the current format, not the format the menu was built with.
    return ColorText::of(c->color(), c->colorName(), ShownFormat::current().format);
}

void StatusMenu::clearHistory() {
    if (!storeAvailable) return;
    auto folder = ZNLColorsLibrary::existingHistoryFolder();
    if (!folder) return;
    // Flagged, not removed: the sync engine sends the deletions up and
    // removes the colours once the cloud has them, so they never come back
    // from another device. Every query leaves flagged colours out.
    std::vector<std::shared_ptr<ZNLColorItem>> live;
    if (auto list = historyList(folder)) live = list->objects();
    auto& service = ZNLColorsLibrary::shared().colorService();
    // Each colour goes through the colour service so the change is recorded for sync; the caller
    // refreshes the menu.
    for (const auto& item : live) service.update(item, [](ZNLColorItem& i) { markDeleted(i); });
}

void StatusMenu::buildFormatsMenu() {
    auto path = Foundation::Bundle::main().pathForResource("formats", "json");
    if (!path) return;
    auto menu = formatsMenu.lock();
    std::ifstream in(*path, std::ios::binary);
    if (in && menu) {
        Foundation::Data data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        try {
            // A file that does not decode leaves the submenu without format items; the header
            // still shows the current format below.
            Formats list = Formats::decode(data);
            if (list.formats)
                for (const auto& format : *list.formats) addFormatItem(format);
        } catch (const FormatListError&) {
            // No format items; the current format is still shown.
        }
    }
    const ColorFormat current = currentColorFormat();
    if (auto item = formatsMenuItem.lock()) {
        item->title = current.name;
        item->image = NSImage::imageNamed(current.image);
    }
}

void StatusMenu::addFormatItem(const ColorFormat& format) {
    auto menu = formatsMenu.lock();
    if (!menu) return;
    const auto chosen = onFormatChosen;
    auto item = NSMenuItem::make(format.name, [chosen](NSMenuItem& sender) {
        if (chosen) chosen(sender);
    });
    item->actionName = "handleFormatChangeWithSender:";
    item->tag = static_cast<long>(format.id);
    // The icon is looked up off the main thread and set on it.
    std::weak_ptr<NSMenuItem> weakItem = item;
    const std::string imageName = format.image;
    // The image is looked up on a background queue and set on the main queue; the weak reference
    // keeps an item that is gone from being held or touched.
    Foundation::DispatchQueue::global()->async([weakItem, imageName] {
        auto image = NSImage::imageNamed(imageName);
        Foundation::DispatchQueue::main()->async([weakItem, image] {
            if (auto i = weakItem.lock()) i->image = image;
        });
    });
    // Only the item whose id equals the stored "colorFormat" is checked.
    item->state = Foundation::UserDefaults::standard().integerForKey("colorFormat") == format.id
                      ? NSControlStateValueOn
                      : NSControlStateValueOff;
    menu->addItem(item);
}

void StatusMenu::chooseFormat(NSMenuItem& sender) {
    // The item's tag is the format id, so it is what gets stored; every item is then unchecked
    // before the sender is checked, and the header item copies its title and image.
    Foundation::UserDefaults::standard().set("colorFormat", static_cast<std::int64_t>(sender.tag));
    if (auto menu = formatsMenu.lock())
        for (const auto& item : menu->itemArray()) item->state = NSControlStateValueOff;
    sender.state = NSControlStateValueOn;
    if (auto item = formatsMenuItem.lock()) {
        item->title = sender.title;
        item->image = sender.image;
    }
}
