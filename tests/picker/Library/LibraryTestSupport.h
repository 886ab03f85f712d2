/*
 * Sets up a gtest fixture that points the store's default configuration at a file in a new
 * temporary directory for each test, clears or fixes the user defaults the library reads, and
 * installs the test executor and an alert script. TearDown undoes these steps and deletes the
 * directory. The free helpers create folders and colours through the shared library's services.
 * The fixture's static wrappers forward to those helpers, so these objects only reach the test's
 * file once SetUp has run.
 */
#pragma once
// A library on a fresh store file, with scripted alerts, a fixed host name,
// a recorder in place of the shell's recent-colours refresh and the manual
// executor.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/AppKit/NSAlert.h"
#include "Platform/AppKit/NSHost.h"
#include "Platform/AppKit/NSPasteboard.h"
#include "Platform/Foundation/Directories.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/ObjectStore/Realm.h"
#include "picker/Library/LibraryStore.h"
#include "picker/Library/ZNLColorsLibrary.h"

namespace librarytest {

// A folder or colour stored in the shared library, for fixtures of any kind.
inline std::shared_ptr<ZNLColorFolder> addFolder(const std::string& name, std::int64_t folderId, std::int64_t order = 1,
                                                 const std::optional<std::string>& color = std::nullopt) {
    // The folder is built detached and then passed to the folder service's create; callers use the
    // object that create returns. The colour is set only when given, so otherwise it keeps the
    // model default.
    auto f = std::make_shared<ZNLColorFolder>();
    f->setFolderName(name);
    f->setFolderId(folderId);
    f->setOrder(order);
    if (color) f->setColor(*color);
    return ZNLColorsLibrary::shared().folderService().create(f);
}

// The folder may be nullptr, which makes a colour with no owner; deleted lets a fixture start with
// colours that are already flagged.
inline std::shared_ptr<ZNLColorItem> addItem(const std::shared_ptr<ZNLColorFolder>& folder, const std::string& hex,
                                             std::int64_t order, bool deleted = false) {
    auto item = std::make_shared<ZNLColorItem>();
    item->setColor(hex);
    item->setOrder(order);
    item->setIsDeleted(deleted);
    item->setOwner(folder);
    return ZNLColorsLibrary::shared().colorService().create(item);
}

using ObjectStore::Configuration;
using ObjectStore::Realm;

// Each test gets its own store file under dir, so a test sees no objects left by another test.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests compare creation times with executor->now(), so the executor is in place before
        // any object is made.
        executor = Foundation::TestExecutor::install();
        dir = Foundation::temporaryDirectory();
        // configureLibraryStore sets the default path to the application support directory, so
        // useStoreAt must come after it; if the two were swapped, the store would be opened there
        // instead of in dir.
        configureLibraryStore();
        useStoreAt(dir + "/default.realm");
        auto& defaults = Foundation::UserDefaults::standard();
        // UserDefaults::standard is shared between tests, so these keys are reset to give every
        // test the same selected folder, format and hex settings.
        for (auto key : {"selectedFolder", "colorFormat"}) defaults.removeObjectForKey(key);
        defaults.set("hexWithHashtag", true);
        defaults.set("capitalizedHex", true);
        alerts = std::make_unique<AppKit::AlertScript>();
        AppKit::NSHost::setLocalizedName("Test Mac");
    }

    void TearDown() override {
        // Clears any commit failures a test armed but did not use, so they cannot fail a commit in
        // the next test.
        ObjectStore::testing::failNextCommits(0);
        alerts.reset();
        AppKit::NSHost::resetLocalizedName();
        executor.reset();
        // The error_code overload keeps a missing or half-removed directory from throwing during
        // teardown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // Copies the current default and replaces only the path, so the schema version and migration
    // block that configureLibraryStore set are kept.
    static void useStoreAt(const std::string& path) {
        auto c = Configuration::defaultConfiguration();
        c.path = path;
        Configuration::setDefaultConfiguration(c);
    }
    // Every later open fails: the store's directory does not exist.
    void breakStore() { useStoreAt(dir + "/missing/default.realm"); }

    static ZNLColorsLibrary& library() { return ZNLColorsLibrary::shared(); }

    // Forwards without the colour argument, so folders made through the fixture keep the model's
    // default colour.
    static std::shared_ptr<ZNLColorFolder> addFolder(const std::string& name, std::int64_t folderId,
                                                     std::int64_t order = 1) {
        return librarytest::addFolder(name, folderId, order);
    }

    static std::shared_ptr<ZNLColorItem> addItem(const std::shared_ptr<ZNLColorFolder>& folder, const std::string& hex,
                                                 std::int64_t order, bool deleted = false) {
        return librarytest::addItem(folder, hex, order, deleted);
    }

    std::string clipboard() const {
        return AppKit::NSPasteboard::generalPasteboard()
            ->stringForType(AppKit::NSPasteboardTypeString)
            .value_or("<none>");
    }

    std::unique_ptr<Foundation::TestExecutor> executor;
    std::unique_ptr<AppKit::AlertScript> alerts;
    // This is a fresh temporary directory; useStoreAt and breakStore build their store paths under
    // it.
    std::string dir;
};

}  // namespace librarytest
