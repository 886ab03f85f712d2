// Launch and picks with a History of N colours, beside raw SQLite in the
// same run, taking turns:
//
//   launch/N  ours: the application delegate's launch on the interface
//             harness (store check, owner repair, default folders, status
//             item, shortcuts, the recent-colours menu, formats, sync off),
//             on a library whose History holds N colours (also in its
//             `items` list, as a library of an older version has them, with
//             their owners set). Raw SQLite: the file opened, the folders
//             read and History's ten newest live colours read by an index
//             on (owner, created): the floor of any launch that shows them.
//   pick/N    ours: `didPickColor` as the magnifier calls it (the colour into
//             History, the notice, the recent-colours menu rebuilt); raw:
//             the row inserted in one transaction, then the ten newest read.
//   other/N/W another program's commit (a colour of History renamed through
//             a connection of its own) until the launched application is
//             quiet again: the store's refresh, its notifications, the menu;
//             raw: the same update on the raw file, then the ten newest
//             read. W=1: the store's log of changed rows lacks a trigger, so
//             the refresh compares every row (as before the log).
//
// Before timing, the menu's recent colours must be the raw side's ten
// newest, newest first. Counters as in SideBySide: time_ratio = our time /
// raw time; cpu_ratio the same of the thread's CPU time.

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Foundation/Directories.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Harness/Harness.h"
#include "Platform/ObjectStore/Realm.h"
#include "bench/support/ScratchHome.h"
#include "bench/support/SideBySide.h"
#include "picker/Colors/NSColorAdditions.h"
#include "picker/Library/LibraryStore.h"
#include "picker/Library/ZNLColorsLibrary.h"
#include "picker/Shell/AppDelegate.h"
#include "picker/Shell/MainInterface.h"

namespace {

bool gFailed = false;
constexpr double kEpoch = 1.6e9;

std::string hexFor(long i) {
    char text[16];
    std::snprintf(text, sizeof text, "#%06lX", (static_cast<unsigned long>(i) * 2654435761ul) >> 8 & 0xfffffful);
    return text;
}

bool fail(benchmark::State& state, const std::string& why) {
    std::fprintf(stderr, "library launch: %s\n", why.c_str());
    gFailed = true;
    state.SkipWithError(why.c_str());
    return false;
}

// The delegate on the library file of the benchmark.
class Delegate : public AppDelegate {
public:
    std::string storePath;
    void configureLibraryStore() override {
        ::configureLibraryStore();
        auto c = ObjectStore::Configuration::defaultConfiguration();
        c.path = storePath;
        ObjectStore::Configuration::setDefaultConfiguration(c);
        checkLibraryStore();
    }
    // The colours the menu shows, as lower-case text.
    std::vector<std::string> recentTitles() const {
        std::vector<std::string> out;
        for (const auto& item : recentItems) {
            if (item->isSeparatorItem()) continue;
            std::string t = item->title;
            std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
            out.push_back(t);
        }
        return out;
    }
};

// A library whose History holds n colours (every tenth flagged), a raw file
// with the same rows.
struct Library {
    std::string dir = Foundation::temporaryDirectory();
    std::string store = dir + "/default.realm";
    sqlite3* db = nullptr;
    long added = 0;

    explicit Library(long n) {
        {
            Harness::UIHarness h;
            configureLibraryStore();
            auto config = ObjectStore::Configuration::defaultConfiguration();
            config.path = store;
            auto realm = ObjectStore::Realm::open(config);
            realm->write([&] {
                auto history = ZNLColorsLibrary::historyFolderIn(*realm, true);
                Foundation::Array items;
                items.reserve(static_cast<std::size_t>(n));
                for (long i = 0; i < n; ++i) {
                    auto item = std::make_shared<ZNLColorItem>();
                    item->setColor(hexFor(i));
                    item->setCreated(Foundation::Date{kEpoch + static_cast<double>(i)});
                    item->setIsDeleted(i % 10 == 9);
                    item->setOrder(i);
                    item->setOwner(history);
                    realm->add(item);
                    items.emplace_back(std::static_pointer_cast<ObjectStore::Object>(item));
                }
                history->setValue("items", std::move(items));
            });
            h.drain();
        }
        sqlite3_open((dir + "/raw.sqlite").c_str(), &db);
        sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                     "CREATE TABLE folder(_key INTEGER PRIMARY KEY, id TEXT, folderName TEXT);"
                     "INSERT INTO folder(id, folderName) VALUES ('history', 'History');"
                     "CREATE TABLE item(_key INTEGER PRIMARY KEY, id TEXT, color TEXT, selectedShade TEXT,"
                     " created REAL, colorName TEXT, isDeleted INTEGER, owner INTEGER, \"order\" INTEGER);"
                     "CREATE INDEX newest ON item(owner, created);"
                     "BEGIN",
                     nullptr, nullptr, nullptr);
        for (long i = 0; i < n; ++i) insertRaw(hexFor(i), kEpoch + static_cast<double>(i), i % 10 == 9, i);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    ~Library() {
        sqlite3_close(db);
        std::filesystem::remove_all(dir);
    }
    void insertRaw(const std::string& hex, double created, bool deleted, long order) {
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db,
                           "INSERT INTO item(id, color, selectedShade, created, colorName, isDeleted, owner, \"order\")"
                           " VALUES (lower(hex(randomblob(16))), ?, '#ffffff', ?, '', ?, 1, ?)",
                           -1, &insert, nullptr);
        sqlite3_bind_text(insert, 1, hex.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(insert, 2, created);
        sqlite3_bind_int(insert, 3, deleted);
        sqlite3_bind_int64(insert, 4, order);
        sqlite3_step(insert);
        sqlite3_finalize(insert);
    }
    // The raw side's ten newest live colours, lower case.
    std::vector<std::string> rawNewest(sqlite3* on) const {
        std::vector<std::string> out;
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(on,
                           "SELECT lower(color) FROM item WHERE owner = 1 AND isDeleted = 0"
                           " ORDER BY created DESC, _key LIMIT 10",
                           -1, &q, nullptr);
        while (sqlite3_step(q) == SQLITE_ROW)
            out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)));
        sqlite3_finalize(q);
        return out;
    }
    // Raw launch: open, the folders, the ten newest.
    std::size_t rawLaunch() const {
        sqlite3* fresh = nullptr;
        sqlite3_open((dir + "/raw.sqlite").c_str(), &fresh);
        std::size_t folders = 0;
        sqlite3_stmt* q = nullptr;
        sqlite3_prepare_v2(fresh, "SELECT id, folderName FROM folder", -1, &q, nullptr);
        while (sqlite3_step(q) == SQLITE_ROW) ++folders;
        sqlite3_finalize(q);
        const std::size_t shown = rawNewest(fresh).size();
        sqlite3_close(fresh);
        return folders + shown;
    }
};

// Each shown colour's title holds its hex.
bool sameColours(const std::vector<std::string>& titles, const std::vector<std::string>& hexes) {
    if (titles.size() != hexes.size()) return false;
    for (std::size_t i = 0; i < titles.size(); ++i)
        if (titles[i].find(hexes[i].substr(1)) == std::string::npos) return false;
    return true;
}

struct Launched {
    std::unique_ptr<Harness::UIHarness> ui = std::make_unique<Harness::UIHarness>();
    std::shared_ptr<Delegate> app = makeAppDelegate<Delegate>();
    explicit Launched(const Library& library) {
        Foundation::UserDefaults::standard().set("useCloudKit", false);
        app->storePath = library.store;
    }
    ~Launched() {
        app.reset();
        ui.reset();
    }
};

void launch(benchmark::State& state) {
    const long n = state.range(0);
    Library library(n);
    {
        Launched first(library);
        first.ui->launch(first.app);
        if (!sameColours(first.app->recentTitles(), library.rawNewest(library.db)))
            return (void)fail(state, "the menu shows other colours than the raw side's newest");
    }
    bench::SideBySide sides(state);
    std::size_t rawRead = 0;
    for (auto _ : state) {
        Launched run(library);
        sides.iteration([&] { run.ui->launch(run.app); }, [&] { rawRead = library.rawLaunch(); });
    }
    benchmark::DoNotOptimize(rawRead);
    sides.report(1, "sqlite", true);
    sides.reportThreadCpu();
}

void pick(benchmark::State& state) {
    const long n = state.range(0);
    Library library(n);
    Launched run(library);
    run.ui->launch(run.app);
    long next = n;
    // The pick's date: a second after the last, on both sides.
    auto pickOurs = [&] {
        run.ui->advance(1.0);
        run.app->didPickColor(colorWithHex(hexFor(next)));
        run.ui->drain();
    };
    auto pickRaw = [&] {
        sqlite3_exec(library.db, "BEGIN", nullptr, nullptr, nullptr);
        library.insertRaw(hexFor(next), Foundation::clock().now(), false, next);
        sqlite3_exec(library.db, "COMMIT", nullptr, nullptr, nullptr);
        return library.rawNewest(library.db);
    };
    for (int i = 0; i < 3; ++i, ++next) {
        pickOurs();
        pickRaw();
    }
    if (!sameColours(run.app->recentTitles(), library.rawNewest(library.db)))
        return (void)fail(state, "after picks the menu shows other colours than the raw side's newest");
    bench::SideBySide sides(state);
    for (auto _ : state) {
        sides.iteration(pickOurs, [&] { benchmark::DoNotOptimize(pickRaw()); });
        ++next;
    }
    sides.report(1, "sqlite", true);
    sides.reportThreadCpu();
}

void otherCommit(benchmark::State& state) {
    const long n = state.range(0);
    const bool whole = state.range(1) != 0;
    Library library(n);
    Launched run(library);
    run.ui->launch(run.app);
    sqlite3* other = nullptr;
    sqlite3_open(library.store.c_str(), &other);
    sqlite3_busy_timeout(other, 5000);
    if (whole) sqlite3_exec(other, "DROP TRIGGER \"_vexil_log_ZNLColorItem_update\"", nullptr, nullptr, nullptr);
    auto realm = ObjectStore::Realm::open(ObjectStore::Configuration::defaultConfiguration());
    long round = 0;
    auto rename = [&](sqlite3* db, const char* table) {
        const std::string sql = std::string("UPDATE ") + table + " SET colorName = 'renamed " + std::to_string(round) +
                                "' WHERE _key = " + std::to_string(n / 2 + 1);
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    };
    auto ours = [&] {
        rename(other, "\"class_ZNLColorItem\"");
        realm->refresh();
        run.ui->drain();
    };
    auto raw = [&] {
        rename(library.db, "item");
        return library.rawNewest(library.db);
    };
    ours();
    if (!sameColours(run.app->recentTitles(), library.rawNewest(library.db)))
        return (void)fail(state, "after another program's commit the menu shows other colours");
    bench::SideBySide sides(state);
    for (auto _ : state) {
        ++round;
        sides.iteration(ours, [&] { benchmark::DoNotOptimize(raw()); });
    }
    sqlite3_close(other);
    sides.report(1, "sqlite", true);
    sides.reportThreadCpu();
}

}  // namespace

int main(int argc, char** argv) {
    const bench::ScratchHome home("library-launch");
    benchmark::RegisterBenchmark("launch", launch)
        ->Arg(0)
        ->Arg(10000)
        ->Arg(100000)
        ->Arg(1000000)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("pick", pick)
        ->Arg(100)
        ->Arg(10000)
        ->Arg(100000)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("other", otherCommit)
        ->Args({10000, 0})
        ->Args({10000, 1})
        ->Args({100000, 0})
        ->Args({100000, 1})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    return bench::runBenchmarks(argc, argv, gFailed);
}
