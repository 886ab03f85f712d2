// The library window on a folder of N colours (1,000, 10,000, 100,000),
// through the headless backend, beside raw SQLite in the same run, taking
// turns:
//
//   open/N    ours: the window made, shown and laid out on the selected
//             folder (its cells made, labelled and placed), the store open
//             already as in the running application. Raw SQLite: the
//             folder's visible colours read from a file holding the same
//             rows (live ones of the folder by order), keeping each one's
//             text and order. Before timing, the first cells of the window
//             must show the raw side's first colours and order numbers.
//   scroll/N  ours: the row scrolled by one page (the clip view's width)
//             twenty times and back, then jumped to the middle, the end and
//             the start; the time is per step. Counter budget_ratio = time
//             per step / 16 ms (a frame at 60 Hz).
//   reload/N  a colour flagged elsewhere (not timed), then the window's
//             reload: the folder's visible colours brought up to date
//             (the changed row taken out and, when it passes the filter,
//             put back at its place) and the cells in view made again; the
//             raw side reads the visible colours after the same change.
//             Afterwards the first cells must show the raw side's first
//             colours.
//
// Counters: time_ratio = our time / raw time (the raw side builds no
// cell, no label and no view: it favours the raw side, which is the floor
// of any window showing the same data); rss_KB_per_colour = the growth of
// the process's resident memory from before the first open to after it,
// per colour of the folder.

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/AppKit/NSScrollView.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Foundation/Directories.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Harness/Harness.h"
#include "bench/support/ScratchHome.h"
#include "bench/support/SideBySide.h"
#include "picker/Library/LibraryStore.h"
#include "picker/Library/ZNLColorsLibrary.h"
#include "picker/Library/ZNLDataService.h"
#include "picker/Views/Library/ZNLColorsLibraryItem.h"
#include "picker/Views/Library/ZNLColorsLibraryViewController.h"

namespace {

using namespace AppKit;
using Vexil::Views::ZNLColorsLibraryItem;
using Vexil::Views::ZNLColorsLibraryViewController;

bool gFailed = false;
constexpr double kFrameBudget = 0.016;

std::string hexFor(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "#%06X", (static_cast<unsigned>(i) * 2654435761u) >> 8 & 0xffffffu);
    return text;
}

long residentKB() {
    long kb = 0;
    if (FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) break;
        std::fclose(status);
    }
    return kb;
}

bool fail(benchmark::State& state, const std::string& why) {
    std::fprintf(stderr, "library window: %s\n", why.c_str());
    gFailed = true;
    state.SkipWithError(why.c_str());
    return false;
}

// One colour as a cell shows it: the hex label's text.
std::string label(const std::string& hex, long long order) {
    return "HEX " + hex.substr(1) + " - " + std::to_string(order);
}

// A store with one folder of n colours, every tenth flagged, and the raw file with the same rows.
struct Library {
    std::string dir = Foundation::temporaryDirectory();
    Harness::UIHarness h;
    std::shared_ptr<ObjectStore::Realm> realm;
    std::shared_ptr<ZNLColorFolder> folder;
    sqlite3* db = nullptr;
    std::shared_ptr<ZNLColorsLibraryViewController> controller;
    std::shared_ptr<NSWindow> window;

    explicit Library(int n) {
        configureLibraryStore();
        auto config = ObjectStore::Configuration::defaultConfiguration();
        config.path = dir + "/default.realm";
        ObjectStore::Configuration::setDefaultConfiguration(config);
        realm = ObjectStore::Realm::open();
        folder = std::make_shared<ZNLColorFolder>();
        folder->setFolderName("Palette");
        folder->setFolderId(1);
        realm->write([&] { realm->add(folder); });
        Foundation::UserDefaults::standard().set("selectedFolder", std::string("1"));
        sqlite3_open((dir + "/raw.sqlite").c_str(), &db);
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     "CREATE TABLE item(_key INTEGER PRIMARY KEY, id TEXT, color TEXT, selectedShade TEXT,"
                     " created REAL, colorName TEXT, isDeleted INTEGER, owner INTEGER, \"order\" INTEGER);"
                     "BEGIN",
                     nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO item(id, color, selectedShade, created, colorName, isDeleted, owner, \"order\")"
                           " VALUES (?, ?, '#ffffff', 1.7e9, '', ?, 1, ?)",
                           -1, &insert, nullptr);
        realm->write([&] {
            for (int i = 0; i < n; ++i) {
                auto item = std::make_shared<ZNLColorItem>();
                item->setColor(hexFor(i));
                item->setIsDeleted(i % 10 == 9);
                realm->add(item);
                libraryservice::placeInFolder(folder, *item);
                const std::string id = item->id(), hex = item->color();
                sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_text(insert, 2, hex.c_str(), -1, SQLITE_TRANSIENT);
                sqlite3_bind_int(insert, 3, item->isDeleted());
                sqlite3_bind_int64(insert, 4, item->order());
                sqlite3_step(insert);
                sqlite3_reset(insert);
            }
        });
        sqlite3_finalize(insert);
        sqlite3_exec(db, "COMMIT; CREATE INDEX byOwner ON item(owner, \"order\");", nullptr, nullptr, nullptr);
    }
    ~Library() {
        closeWindow();
        sqlite3_close(db);
        realm.reset();
        folder.reset();
        h.drain();
        std::filesystem::remove_all(dir);
    }
    // The window as the shell shows it: along the bottom of the screen.
    void open() {
        controller = std::make_shared<ZNLColorsLibraryViewController>();
        window = NSWindow::make<NSPanel>(CGRectMake(0, 0, 1000, 280), NSWindowStyleMaskBorderless);
        window->setContentViewController(controller);
        window->setFrame(CGRectMake(0, 0, 1000, 280));
        window->orderFront();
        h.drain();
        window->contentView()->layoutSubtreeIfNeeded();
    }
    void closeWindow() {
        if (window) window->close();
        window.reset();
        controller.reset();
        h.drain();
    }
    std::vector<std::string> shownLabels(long count) {
        std::vector<std::string> out;
        auto row = controller->collectionView.lock();
        for (long i = 0; i < count && i < row->numberOfItemsInSection(0); ++i) {
            auto cell = std::dynamic_pointer_cast<ZNLColorsLibraryItem>(row->itemAtIndexPath({0, i}));
            out.push_back(cell ? cell->hexLabel.lock()->stringValue() : std::string());
        }
        return out;
    }
    // The raw side: the folder's visible colours as labels.
    std::vector<std::string> rawLabels() const {
        std::vector<std::string> out;
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(
            db, "SELECT color, \"order\" FROM item WHERE owner = 1 AND isDeleted = 0 ORDER BY \"order\", _key", -1, &q,
            nullptr);
        while (sqlite3_step(q) == SQLITE_ROW)
            out.push_back(label(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), sqlite3_column_int64(q, 1)));
        sqlite3_finalize(q);
        return out;
    }
};

void openWindow(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Library library(n);
    const long before = residentKB();
    library.open();
    const long after = residentKB();
    auto raw = library.rawLabels();
    const long count = library.controller->collectionView.lock()->numberOfItemsInSection(0);
    if (count != static_cast<long>(raw.size()))
        return (void)fail(state, "the window and the raw side count differently");
    std::vector<std::string> first(raw.begin(), raw.begin() + std::min<std::size_t>(raw.size(), 20));
    if (library.shownLabels(20) != first) return (void)fail(state, "the window shows other colours than the raw side");
    library.closeWindow();
    bench::SideBySide sides(state);
    std::size_t rawCount = 0;
    for (auto _ : state) {
        sides.iteration([&] { library.open(); }, [&] { rawCount = library.rawLabels().size(); });
        library.closeWindow();
    }
    if (rawCount != raw.size()) return (void)fail(state, "the raw side read another count");
    sides.report(1, "sqlite", true);
    state.counters["rss_KB_per_colour"] = benchmark::Counter(static_cast<double>(after - before) / n);
}

void scroll(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Library library(n);
    library.open();
    auto row = library.controller->collectionView.lock();
    auto clip = std::dynamic_pointer_cast<NSClipView>(row->superview()->self());
    if (!clip) return (void)fail(state, "the row is not in a clip view");
    const double page = clip->bounds().width();
    const double end = row->frame().width() - page;
    // Twenty pages on from the start and back, then a jump to the middle and
    // to the end and back to the start (three more steps).
    const long pages = std::min(20L, static_cast<long>(end / page));
    double spent = 0;
    long steps = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (long p = 1; p <= pages; ++p) clip->scrollToPoint({static_cast<double>(p) * page, 0});
        for (long p = pages - 1; p >= 0; --p) clip->scrollToPoint({static_cast<double>(p) * page, 0});
        clip->scrollToPoint({end / 2, 0});
        clip->scrollToPoint({end, 0});
        clip->scrollToPoint({0, 0});
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s / static_cast<double>(2 * pages + 3));
        spent += s;
        steps += 2 * pages + 3;
    }
    // Back at the start: the cells show the first colours again.
    auto raw = library.rawLabels();
    std::vector<std::string> first(raw.begin(), raw.begin() + std::min<std::size_t>(raw.size(), 6));
    if (library.shownLabels(6) != first) return (void)fail(state, "after scrolling the window shows other colours");
    if (steps > 0)
        state.counters["budget_ratio"] = benchmark::Counter(spent / static_cast<double>(steps) / kFrameBudget);
    state.counters["cells"] = benchmark::Counter(static_cast<double>(row->visibleItems().size()));
}

// A colour flagged (not timed), then the window's reload (its folder's
// visible colours brought up to date, the cells in view made again),
// beside the raw side reading the visible colours after the same change.
void reload(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Library library(n);
    library.open();
    auto items = library.folder->objects().sorted("order");
    sqlite3_stmt* flag = nullptr;
    sqlite3_prepare_v2(library.db, "UPDATE item SET isDeleted = ? WHERE \"order\" = ?", -1, &flag, nullptr);
    bench::SideBySide sides(state);
    long turn = 0;
    std::size_t rawCount = 0;
    for (auto _ : state) {
        // Every other turn the same colour is flagged and then unflagged.
        auto item = items.at(static_cast<std::size_t>(n / 2));
        const bool deleted = turn++ % 2 == 0;
        library.realm->write([&] { item->setIsDeleted(deleted); });
        sqlite3_bind_int(flag, 1, deleted);
        sqlite3_bind_int64(flag, 2, item->order());
        sqlite3_step(flag);
        sqlite3_reset(flag);
        sides.iteration([&] { library.controller->reloadData(); }, [&] { rawCount = library.rawLabels().size(); });
        if (static_cast<std::size_t>(library.controller->collectionView.lock()->numberOfItemsInSection(0)) !=
            rawCount) {
            sqlite3_finalize(flag);
            return (void)fail(state, "after a change the window and the raw side count differently");
        }
    }
    sqlite3_finalize(flag);
    // The cells in view show what the raw side reads after the changes.
    auto raw = library.rawLabels();
    std::vector<std::string> first(raw.begin(), raw.begin() + std::min<std::size_t>(raw.size(), 6));
    if (library.shownLabels(6) != first) return (void)fail(state, "after a change the window shows other colours");
    sides.report(1, "sqlite", true);
}

}  // namespace

int main(int argc, char** argv) {
    const bench::ScratchHome home("library-window");
    benchmark::RegisterBenchmark("open", openWindow)
        ->Arg(1000)
        ->Arg(10000)
        ->Arg(100000)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("scroll", scroll)
        ->Arg(1000)
        ->Arg(10000)
        ->Arg(100000)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("reload", reload)
        ->Arg(1000)
        ->Arg(10000)
        ->Arg(100000)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    int status = bench::runBenchmarks(argc, argv, gFailed);
    return status;
}
