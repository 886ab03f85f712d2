/*
 * Reads and edits the colour library's folders, and the colours of the selected folder, for the
 * library view. Folders and colours are read from the store each time, without those flagged
 * deleted and sorted by their order. A folder id is turned into a folder by scanning that list.
 * The selected folder's visible colours are cached, and a row tag is an index into that cache.
 * Writes go through the shared library's folder and colour services and then refresh the view
 * through reload or through optional callbacks, each tested before use; the palette generator and
 * the colour editor are opened through callbacks too.
 */
#include "picker/Views/Library/LibraryFolders.h"

#include "Platform/AppKit/NSAlert.h"
#include "Platform/Foundation/UserDefaults.h"
#include "picker/Colors/NSColorAdditions.h"
#include "picker/Library/ZNLColorsLibrary.h"

#include <algorithm>
#include <cctype>

namespace Vexil::Views {
using namespace AppKit;

namespace {
// Shows a modal warning with a single "Ok" button and returns only when it is dismissed.
void warn(const std::string& message) {
    NSAlert alert;
    alert.alertStyle = NSAlertStyle::warning;
    alert.messageText = message;
    alert.addButtonWithTitle("Ok");
    alert.runModal();
}
}  // namespace

// Empty when the library yields no folder results; the copy into a vector gives callers indexes
// that match the sorted live order.
std::vector<std::shared_ptr<ZNLColorFolder>> LibraryFolders::folders() {
    std::vector<std::shared_ptr<ZNLColorFolder>> out;
    auto all = ZNLColorsLibrary::allFolders();
    if (!all) return out;
    auto live = all->filter("isDeleted == false").sorted("order");
    for (std::size_t i = 0; i < live.count(); ++i) out.push_back(live[i]);
    return out;
}

std::vector<std::shared_ptr<ZNLColorItem>> LibraryFolders::visibleColors(
    const std::shared_ptr<ZNLColorFolder>& folder) {
    std::vector<std::shared_ptr<ZNLColorItem>> out;
    if (!folder || folder->isInvalidated()) return out;
    auto live = folder->objects().filter("isDeleted == false").sorted("order");
    for (std::size_t i = 0; i < live.count(); ++i) out.push_back(live[i]);
    return out;
}

// The index is a position in the sorted live list, not the id: with live folders ids 7 and 3 in
// that order, asking for 3 gives 1.
std::optional<std::size_t> LibraryFolders::indexOfFolder(std::int64_t folderId) {
    auto list = folders();
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i]->folderId() == folderId) return i;
    return std::nullopt;
}

std::shared_ptr<ZNLColorFolder> LibraryFolders::folderWithId(std::int64_t folderId) {
    auto index = indexOfFolder(folderId);
    return index ? folders()[*index] : nullptr;
}

// A null folder, an unknown format id or an unreadable format list all fall back to "CSS Hex".
std::string LibraryFolders::formatName(const std::shared_ptr<ZNLColorFolder>& folder) {
    if (!folder) return "CSS Hex";
    try {
        auto format = loadColorFormat(folder->formatId());
        return format ? format->name : "CSS Hex";
    } catch (const FormatListError&) {
        // An unreadable format list names no format.
        return "CSS Hex";
    }
}

// Any '#' is stripped and the letters are uppercased, so a hexRGB result of "#a1b2c3" on an item
// of order 3 gives "HEX A1B2C3 - 3"; an unreadable colour leaves the hex part empty.
std::string LibraryFolders::hexLabel(const ZNLColorItem& item) {
    auto color = colorWithHex(item.color());
    std::string hex = color ? hexRGB(*color) : std::string();
    hex.erase(std::remove(hex.begin(), hex.end(), '#'), hex.end());
    for (auto& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "HEX " + hex + " - " + std::to_string(item.order());
}

void LibraryFolders::load() {
    selectedFolder = ZNLColorsLibrary::shared().selectedFolder();
    if (showFormatName) showFormatName(formatName(selectedFolder));
}

// Null without a selected folder or once it is invalidated; the query is rebuilt only when the
// selected folder differs from the one it was built for, so the returned pointer lasts until the
// selection changes.
const ObjectStore::Results<ZNLColorItem>* LibraryFolders::visible() const {
    if (!selectedFolder || selectedFolder->isInvalidated()) return nullptr;
    if (visibleFor_ != selectedFolder || !visible_) {
        visible_.emplace(selectedFolder->objects().filter("isDeleted == false").sorted("order"));
        visibleFor_ = selectedFolder;
    }
    return &*visible_;
}

std::size_t LibraryFolders::itemCount() const {
    auto* colors = visible();
    return colors ? colors->count() : 0;
}

// An unknown id changes nothing; otherwise the id is stored as text under "selectedFolder" in the
// user defaults before the view reloads.
void LibraryFolders::selectFolder(std::int64_t folderId) {
    auto folder = folderWithId(folderId);
    if (!folder) return;
    Foundation::UserDefaults::standard().set("selectedFolder", std::to_string(folder->folderId()));
    selectedFolder = folder;
    reload();
    if (showFormatName) showFormatName(formatName(folder));
}

// Null when no next id is available; each new folder is named "Untitled" with order 1, and the
// tabs reload even if creation returned null.
std::shared_ptr<ZNLColorFolder> LibraryFolders::addFolder() {
    auto id = ZNLColorFolder::nextFolderId();
    if (!id) return nullptr;
    auto folder = std::make_shared<ZNLColorFolder>();
    folder->setFolderName("Untitled");
    folder->setIsDefault(false);
    folder->setOrder(1);
    folder->setFolderId(*id);
    auto created = ZNLColorsLibrary::shared().folderService().create(folder);
    if (reloadTabs) reloadTabs();
    return created;
}

void LibraryFolders::renameFolder(std::int64_t folderId, const std::string& name) {
    auto folder = folderWithId(folderId);
    if (!folder) return;
    if (!ZNLColorsLibrary::shared().folderService().renameFolder(folder, name)) warn("Can't rename folder");
}

// The folder is flagged through markDeleted rather than erased, so folders() stops listing it.
bool LibraryFolders::removeFolder(std::int64_t folderId) {
    auto folder = folderWithId(folderId);
    if (!folder) return false;
    ZNLColorsLibrary::shared().folderService().update(folder, [](ZNLColorFolder& f) { markDeleted(f); });
    reload();
    return true;
}

bool LibraryFolders::changeFolderColor(std::int64_t folderId, const NSColor& color) {
    auto folder = folderWithId(folderId);
    if (!folder) return false;
    return ZNLColorsLibrary::shared().folderService().setColorHex(folder, color) != nullptr;
}

// Format id 1 when the folder is not found.
std::int64_t LibraryFolders::formatIdForFolder(std::int64_t folderId) const {
    auto folder = folderWithId(folderId);
    return folder ? folder->formatId() : 1;
}

void LibraryFolders::changeFolderFormat(const ColorFormat& format, std::int64_t folderId) {
    auto folder = folderWithId(folderId);
    if (!folder) return;
    bool written = ZNLColorsLibrary::shared().folderService().setFormatId(folder, format) != nullptr;
    // The label names the selected folder's stored format: another folder's
    // change, or a failed write, leaves it as it is.
    if (showFormatName) showFormatName(formatName(selectedFolder));
    if (written) reload();
}

// Negative or out-of-range tags give null instead of reading past the cached list.
std::shared_ptr<ZNLColorItem> LibraryFolders::colorAt(long tag) const {
    auto* colors = visible();
    if (!colors || tag < 0 || static_cast<std::size_t>(tag) >= colors->count()) return nullptr;
    return colors->at(static_cast<std::size_t>(tag));
}

bool LibraryFolders::deleteColor(long tag) {
    auto item = colorAt(tag);
    if (!item) return false;
    ZNLColorsLibrary::shared().colorService().update(item, [](ZNLColorItem& i) { i.setIsDeleted(true); });
    reload();
    return true;
}

// No selection counts as success. The destination is clamped into the row, so with 4 colours 9
// becomes 3 and -2 becomes 0; with 0 colours the source check returns first, so the clamp never
// gets an upper bound below its lower bound.
bool LibraryFolders::moveColor(long source, long destination) {
    if (!selectedFolder) return true;
    auto count = static_cast<long>(itemCount());
    if (source < 0 || source >= count) return false;
    destination = std::clamp(destination, 0L, count - 1);
    return selectedFolder->moveItems(source, destination);
}

// The colour is added to the target first; if that fails, the source row is left as it was.
bool LibraryFolders::dropColor(const std::string& colorText, long colorIndex, std::int64_t targetFolderId) {
    auto target = folderWithId(targetFolderId);
    if (!target) return false;
    if (!ZNLColorsLibrary::shared().addColor(colorText, target)) return false;
    // The row may have changed since the drag began: flag only the colour the drag carried.
    auto source = colorAt(colorIndex);
    if (source && source->color() == colorText)
        ZNLColorsLibrary::shared().colorService().update(source, [](ZNLColorItem& i) { i.setIsDeleted(true); });
    reload();
    return true;
}

// Any generator already open is closed first, so at most one is held.
void LibraryFolders::generatePalette(long tag) {
    auto item = colorAt(tag);
    if (!item || !openPaletteGenerator) return;
    if (generator_) generator_->close();
    generator_ = openPaletteGenerator(colorWithHex(item->color()));
}

void LibraryFolders::paletteGeneratorDidClose() {
    // generator_ is emptied before close runs, so a second call finds nothing to close.
    if (auto g = std::move(generator_)) g->close();
}

// If no id can be had or the folder cannot be created, a warning is shown and false is returned
// with the generator still open.
bool LibraryFolders::paletteGeneratorDidApply(const std::vector<NSColorRef>& colors, const std::string& name) {
    auto id = ZNLColorFolder::nextFolderId();
    std::shared_ptr<ZNLColorFolder> created;
    if (id) {
        auto folder = std::make_shared<ZNLColorFolder>();
        folder->setFolderName(name);
        folder->setIsDefault(false);
        folder->setOrder(1);
        folder->setFolderId(*id);
        created = ZNLColorsLibrary::shared().folderService().create(folder);
    }
    if (!created) {
        warn("Palette cannot be saved");
        return false;
    }
    // Null colours are skipped; the others are stored as RGBA hex in the order given.
    for (const auto& c : colors)
        if (c) ZNLColorsLibrary::shared().addColor(hexRGBA(*c), created);
    if (reloadTabs) reloadTabs();
    paletteGeneratorDidClose();
    return true;
}

// The item is remembered so that colorChooserDidSave knows which colour to overwrite.
void LibraryFolders::adjustColor(long tag) {
    auto item = colorAt(tag);
    if (!item) return;
    selectedColorItem = item;
    if (openColorEditor) openColorEditor(colorWithHex(item->color()), item);
}

// Does nothing unless adjustColor chose an item; the colour, as RGBA hex, and the name are written
// in one update.
void LibraryFolders::colorChooserDidSave(const NSColor& color, const std::string& name) {
    if (!selectedColorItem) return;
    ZNLColorsLibrary::shared().colorService().update(selectedColorItem, [&](ZNLColorItem& i) {
        i.setColor(hexRGBA(color));
        i.setColorName(name);
    });
    reload();
}

}  // namespace Vexil::Views
