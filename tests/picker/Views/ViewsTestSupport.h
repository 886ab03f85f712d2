/*
 * Sets up and tears down the shared fixture for the picker's view tests. SetUp points the default
 * object store at a new temporary folder, installs a random source seeded with 7 so generated
 * names and palettes repeat from run to run, and appends every usage event to `events`; TearDown
 * closes the remaining windows and then undoes each of these. Editors opened through openEditor
 * report to a RecordingOwner, which notes each cancel and save together with the editor that sent
 * it. The remaining helpers list visible windows, pick those showing a colour chooser and count
 * one event name.
 */
#pragma once
// A harness with a library on a fresh store, a seeded random source and the
// usage events recorded.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Foundation/Directories.h"
#include "Platform/Harness/Harness.h"
#include "Platform/ObjectStore/Realm.h"
#include "Platform/Foundation/RandomSource.h"
#include "picker/Library/LibraryStore.h"
#include "picker/Library/ZNLColorsLibrary.h"
#include "picker/Views/Editor/UsageEvents.h"
#include "picker/Views/Editor/ZNLColorChooserViewController.h"

namespace viewstest {

using namespace AppKit;

// Records only: the editor pointers identify which editor called and stay usable only while that
// editor exists.
class RecordingOwner : public ZNLColorChooserDelegate {
public:
    void colorChooserDidCancel(ZNLColorChooserViewController& e) override { cancelled.push_back(&e); }
    void colorChooserDidSave(const NSColorRef& c, const std::string& name, ZNLColorChooserViewController& e) override {
        saved.push_back({c, name, &e});
    }
    struct Save {
        NSColorRef color;
        std::string name;
        ZNLColorChooserViewController* editor;
    };
    std::vector<ZNLColorChooserViewController*> cancelled;
    std::vector<Save> saved;
};

class ViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = Foundation::temporaryDirectory();
        configureLibraryStore();
        useStoreAt(dir + "/default.realm");
        setRandomSource(std::make_shared<SeededRandomSource>(7));
        // The observer captures this fixture, so TearDown removes it before the fixture goes away.
        setUsageEventObserver([this](const std::string& e) { events.push_back(e); });
    }
    void TearDown() override {
        // Open windows keep their producers alive: close them as a user would.
        for (auto& w : AppKit::NSApplication::shared().windows()) w->close();
        // Lets the closes finish while the store, random source and observer are still in place,
        // before they are removed and the folder deleted.
        h.drain();
        setUsageEventObserver(nullptr);
        setRandomSource(nullptr);
        std::error_code ec;
        // The error_code form reports a failed removal through ec instead of throwing during
        // teardown.
        std::filesystem::remove_all(dir, ec);
    }
    static void useStoreAt(const std::string& path) {
        auto c = ObjectStore::Configuration::defaultConfiguration();
        c.path = path;
        ObjectStore::Configuration::setDefaultConfiguration(c);
    }
    // Points the store at a path whose folder was never created; mendStore returns to the path
    // SetUp used.
    void breakStore() { useStoreAt(dir + "/missing/default.realm"); }
    void mendStore() { useStoreAt(dir + "/default.realm"); }

    // Each editor gets a new empty item and the shared owner, and opens at (300, 300) unless told
    // otherwise; draining lets it appear before the test goes on.
    std::shared_ptr<EditorWindowProducer> openEditor(NSColorRef c, std::optional<CGPoint> origin = CGPoint{300, 300}) {
        auto producer = ZNLColorChooserViewController::open(c, std::make_shared<ZNLColorItem>(), owner, origin);
        h.drain();
        return producer;
    }
    std::vector<std::shared_ptr<NSWindow>> visibleWindows() const {
        std::vector<std::shared_ptr<NSWindow>> out;
        for (auto& w : AppKit::NSApplication::shared().windows())
            if (w->isVisible()) out.push_back(w);
        return out;
    }
    std::vector<std::shared_ptr<NSWindow>> editorWindows() const {
        std::vector<std::shared_ptr<NSWindow>> out;
        for (auto& w : visibleWindows())
            if (std::dynamic_pointer_cast<ZNLColorChooserViewController>(w->contentViewController())) out.push_back(w);
        return out;
    }
    long count(const std::string& event) const { return std::count(events.begin(), events.end(), event); }

    Harness::UIHarness h;
    std::string dir;
    std::vector<std::string> events;
    std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
};

}  // namespace viewstest
