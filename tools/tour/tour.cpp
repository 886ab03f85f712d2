// vexil-tour: a scripted session of Vexil on the headless display over a
// sample desktop picture. After each step it writes the screen as PNG, then a
// one-page index (index.md) into a folder it prints. It is a tool beside the
// application, driven through the interface harness as a person would use
// the program; it changes nothing outside its own folder.
//
//   vexil-tour [--out DIR]

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Platform/CoreGraphics/Cairo.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Platform/Harness/Harness.h"
#include "Platform/AppKit/NSSavePanel.h"
#include "picker/Shell/MainInterface.h"
#include "picker/Shell/WindowServices.h"
#include "picker/Views/Editor/ZNLColorChooserViewController.h"
#include "picker/Views/Library/ZNLColorsLibraryItem.h"
#include "picker/Views/Library/ZNLColorsLibraryViewController.h"
#include "picker/Views/Palettes/ZNLPaletteGenerator.h"
#include "picker/Views/TabBar/ZNLBarButton.h"

namespace {

// Runs a scripted Vexil session on the headless harness and records one Step per screenshot, and
// each Step becomes one section of index.md. main parses the arguments, creates the output folder,
// points VEXIL_HOME at a home folder inside it and sets two defaults before anything launches. It
// then opens a UIHarness over a generated desktop picture and plays the steps in a fixed order;
// each step calls shot(), which writes the PNG and appends a Step. Failed checks and failed writes
// only increase a counter, so later steps still run. index.md is written only after the harness
// scope ends, and the exit status tells whether anything failed.
struct Step {
    std::string file;
    std::string title;
    std::string text;
};

// A calm gradient with a few coloured shapes, so the notice and the menu
// stand out against something like a real desktop.
std::shared_ptr<const CoreGraphics::Image> sampleDesktop(int width, int height) {
    // Paints, in order, a three-stop gradient over the whole picture, five circles, a translucent
    // rounded card and two lines of text on the card, so later shapes cover earlier ones.
    CoreGraphics::ImageContext ctx(width, height);
    const CoreGraphics::CGRect all{{0, 0}, {static_cast<double>(width), static_cast<double>(height)}};
    ctx.fillLinearGradient(all, {0, 0}, {static_cast<double>(width), static_cast<double>(height)},
                           {{0.09, 0.16, 0.29, 1}, {0.20, 0.42, 0.55, 1}, {0.91, 0.62, 0.45, 1}}, {0, 0.55, 1});
    const CoreGraphics::RGBA shapes[] = {{0.90, 0.22, 0.27, 1},
                                         {0.16, 0.62, 0.56, 1},
                                         {0.96, 0.64, 0.38, 1},
                                         {0.15, 0.27, 0.33, 1},
                                         {0.91, 0.77, 0.42, 1}};
    // Circle i has its top-left corner at x = 160 + 230·i and y = 180 + 90·sin(1.3·i) and is 150
    // wide, so its centre is 75 further on each axis; for i = 1 that is (465, 341.7), which the
    // picking step rounds to the teal point (465, 342).
    for (int i = 0; i < 5; ++i) {
        const double x = 160 + i * 230, y = 180 + 90 * std::sin(i * 1.3);
        ctx.fillEllipse({{x, y}, {150, 150}}, shapes[i]);
    }
    // The near-opaque card sits behind both text lines, whose rectangles at x 150 fall inside the
    // card's span from 120 to 640.
    ctx.fillRoundedRect({{120, 480}, {520, 250}}, 12, {0.97, 0.97, 0.95, 0.92});
    CoreGraphics::FontSpec title;
    title.size = 28;
    title.bold = true;
    ctx.drawText("Sample desktop", {{150, 600}, {460, 100}}, title, {0.15, 0.15, 0.2, 1});
    CoreGraphics::FontSpec body;
    body.size = 16;
    // These four codes are the same ones the tour later hands to the app as clipboard colours.
    ctx.drawText("#E63946   #2A9D8F   #F4A261   #264653", {{150, 540}, {460, 40}}, body, {0.25, 0.25, 0.3, 1});
    // Copies the context's finished image into a shared Image that is read-only from then on, the
    // type LaunchOptions::desktopPicture holds.
    return std::make_shared<CoreGraphics::Image>(ctx.image());
}

// Prints the optional message and the usage line to stderr and returns 2, which main returns
// directly as the exit status for bad arguments.
int usage(const char* message) {
    if (message) std::fprintf(stderr, "vexil-tour: %s\n", message);
    std::fprintf(stderr, "usage: vexil-tour [--out DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    for (int i = 1; i < argc; ++i) {
        // "--out" takes the next argument as the folder; a trailing "--out" with nothing after it
        // fails this test and is reported as an unknown argument.
        if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            out = argv[++i];
        } else if (std::strcmp(argv[i], "--help") == 0) {
            std::printf(
                "usage: vexil-tour [--out DIR]\n"
                "Plays a scripted session of Vexil on the headless display and writes a picture of\n"
                "the screen after each step, with index.md, into DIR (default: a new folder in /tmp).\n");
            return 0;
        } else {
            // The temporary std::string lives until the end of this full expression, so the c_str
            // pointer stays valid for the whole usage call.
            return usage((std::string("unknown argument '") + argv[i] + "'").c_str());
        }
    }
    if (out.empty()) {
        // mkdtemp rewrites the XXXXXX in place, which is why the template is a writable array and
        // not a string literal.
        char templ[] = "/tmp/vexil-tour-XXXXXX";
        if (!mkdtemp(templ)) return usage("cannot make a folder in /tmp");
        out = templ;
    }
    std::error_code ec;
    // create_directories reports no error when the folder already exists, so a given --out folder
    // may be reused.
    std::filesystem::create_directories(out, ec);
    if (ec) return usage(("cannot make " + out + ": " + ec.message()).c_str());
    // The absolute path is used for every file written, for VEXIL_HOME and for the final message,
    // so none of them depend on the working directory.
    out = std::filesystem::absolute(out).string();
    // The session's preferences and library live in the tour's folder, never the user's.
    const std::string home = out + "/home";
    std::filesystem::create_directories(home, ec);
    // The last argument 1 overwrites any VEXIL_HOME already set in the environment.
    setenv("VEXIL_HOME", home.c_str(), 1);

    // Both defaults are set before the app launches: cloud syncing is off, and clipboard
    // monitoring is on because the fourth step depends on the watcher.
    auto& defaults = Foundation::UserDefaults::standard();
    defaults.set("useCloudKit", false);
    defaults.set("monitorClipboard", true);

    std::vector<Step> steps;
    int failures = 0;
    Harness::LaunchOptions options;
    options.desktopPicture = sampleDesktop(1440, 900);
    {
        Harness::UIHarness ui(options);
        // The Step is appended even when the PNG cannot be written, so the index still lists the
        // step; only the failure count records the missing picture.
        auto shot = [&](const std::string& file, const std::string& title, const std::string& text) {
            if (!ui.writeScreenPNG(out + "/" + file)) {
                std::fprintf(stderr, "vexil-tour: cannot write %s/%s\n", out.c_str(), file.c_str());
                ++failures;
            }
            steps.push_back({file, title, text});
        };

        linkLibraryWindow();
        auto app = makeAppDelegate();
        ui.launch(app);
        shot("01-launch.png", "Launch",
             "Vexil has started: its status item sits at the right end of the menu bar. There is no window; "
             "everything starts from the item's menu.");

        // Advances the session clock by one second, the delay after which the step text says the
        // ready notice appears.
        ui.advance(1.0);
        shot("02-ready-notice.png", "The ready notice",
             "One second after launch the floating notice \"Vexil is ready to use\" appears under the status "
             "item; it fades out after three seconds.");

        // Each colour is preceded by four seconds, longer than the three seconds the notices stay,
        // so one colour's notice is gone before the next colour arrives.
        for (const char* hex : {"#E63946", "#2A9D8F", "#F4A261", "#264653"}) {
            ui.advance(4.0);
            app->addClipboardColor(hex);  // as a pick hands the colour over
        }
        ui.advance(4.0);
        ui.clickStatusItem(app->statusItem);
        shot("03-status-menu.png", "The status menu with recent colours",
             "The status menu lists the newest colours of the History folder, each with a swatch, the "
             "colour's name and its text in the current format. Clicking one copies that text.");
        ui.closeMenu();

        ui.advance(4.0);
        ui.copyFromOtherProgram("#7B2CBF");
        // 0.65 s matches the clipboard watcher's interval given in the step text, so the notice
        // for the copied colour is on screen when the picture is taken.
        ui.advance(0.65);
        shot("04-clipboard-notice.png", "A colour copied in another program",
             "Another program copied the text \"#7B2CBF\". The clipboard watcher reads the clipboard every "
             "0.65 s, recognises a hex colour and records it like a picked colour: the notice shows its "
             "name and text.");
        ui.advance(4.0);
        ui.clickStatusItem(app->statusItem);
        shot("05-clipboard-in-library.png", "The copied colour in the library",
             "The copied colour is now the newest of the recent colours.");

        // The Format item is held weakly; if it is gone, the menu path falls back to the title
        // "CSS Hex".
        auto formatsItem = app->formatsMenuItem.lock();
        const std::string current = formatsItem ? formatsItem->title : "CSS Hex";
        // The path goes through the Format item's current title, because that item shows the name
        // of the current format.
        if (!ui.chooseMenuItem({current, "CSS RGB"})) {
            std::fprintf(stderr, "vexil-tour: the formats submenu has no \"CSS RGB\"\n");
            ++failures;
        }
        ui.advance(1.0);
        ui.clickStatusItem(app->statusItem);
        // Over the Format item, so its submenu opens and shows the tick.
        if (auto item = app->formatsMenuItem.lock())
            if (auto rect = ui.screenRectOfItem(item)) ui.moveMouse({rect->midX(), rect->midY()});
        ui.advance(0.5);
        shot("06-format-change.png", "A format change",
             "Choosing \"CSS RGB\" in the Format submenu makes it the current format: it is ticked there and "
             "the Format item shows its name. Copies use it from now on.");
        ui.closeMenu();
        ui.advance(1.0);
        ui.clickStatusItem(app->statusItem);
        shot("07-recent-colours-as-rgb.png", "The recent colours in the new format",
             "The recent colours were rebuilt with the format change: each shows its rgb(...) text.");
        ui.closeMenu();

        ui.advance(1.0);
        app->toggleLibrary();
        ui.advance(1.0);
        // The cast gives null when there is no window or its content is not the library
        // controller; every later use of controller either checks it first or runs only after a
        // check that implies it.
        auto controller = app->window ? std::dynamic_pointer_cast<Vexil::Views::ZNLColorsLibraryViewController>(
                                            app->window->contentViewController())
                                      : nullptr;
        // Both the tab and the controller's folder selection are set, so the bar and the shown
        // colours agree on History.
        if (controller)
            for (const auto& folder : controller->folders())
                if (folder->folderName() == "History")
                    if (auto tab = controller->stackView->tabForFolder(folder->folderId())) {
                        controller->stackView->selectTab(*tab);
                        controller->selectFolder(folder->folderId());
                    }
        ui.advance(1.0);
        shot("08-library-window.png", "The library window",
             "The library window slides in at the bottom of the screen: a tab for each folder and the "
             "selected folder's colours, each with its name and text. Hovering a colour shows its "
             "buttons; a colour dragged onto another tab moves there.");

        // Every export of the selected folder, answered into the tour's own folder.
        const std::string exports = out + "/exports";
        std::filesystem::create_directories(exports, ec);
        if (!controller || !controller->exportActions) {
            std::fprintf(stderr, "vexil-tour: the library window has no export side\n");
            ++failures;
        } else {
            // The nine answers follow the order of the exports below: the .clr, the .ase, then per
            // format its files, two for each category (.h, .m) and one for each extension and for
            // the HTML page.
            AppKit::SavePanelScript panels;
            for (const char* file :
                 {"History.clr", "History.ase", "NSColor+History.h", "NSColor+History.m", "NSColor+History.swift",
                  "UIColor+History.h", "UIColor+History.m", "UIColor+History.swift", "NSColor+History.html"})
                panels.saveAs(exports + "/" + file);
            controller->exportColorList(std::nullopt);
            controller->exportSwatchExchange(std::nullopt);
            for (auto format : {ExportFormat::nscolorCategory, ExportFormat::nscolorExtension,
                                ExportFormat::uicolorCategory, ExportFormat::uicolorExtension, ExportFormat::html}) {
                // The library slides away for each save panel, so it is shown again before every
                // folder export.
                if (!app->isLibraryShown()) app->toggleLibrary();
                ui.advance(1.0);
                controller->exportFolder(format);
                ui.advance(1.0);
            }
            // Runs outstanding work so every export has reached disk before the folder is listed.
            ui.drain();
            std::string written;
            // directory_iterator yields entries in no specified order, so the file list in the
            // step text may differ between runs.
            for (const auto& entry : std::filesystem::directory_iterator(exports, ec))
                written += (written.empty() ? "" : ", ") + entry.path().filename().string();
            shot("09-exports.png", "Every export of a folder",
                 "From a tab's menu the folder was exported as a colour list, a swatch exchange file, "
                 "Objective-C categories, Swift extensions and an HTML page; the library slides away for "
                 "each save panel. Written into the tour's exports folder: " +
                     written + ".");
        }

        // Picking from the desktop: the magnifier follows the pointer, a click takes the colour under it.
        if (app->isLibraryShown()) app->toggleLibrary();
        ui.advance(1.0);
        // These are the rounded centres of circles 0, 1 and 2: for red, x = 160 + 75 = 235 and y =
        // 180 + 0 + 75 = 255; for orange, x = 620 + 75 = 695 and y = 180 + 90·sin(2.6) + 75 ≈ 301.
        const AppKit::CGPoint red{235, 255}, teal{465, 342}, orange{695, 301};
        ui.chooseStatusMenuItem({"Pick Color"});
        // The pointer moves in six steps, so the magnifier follows it as a person's move would.
        ui.moveMouseGradually(teal, 6);
        ui.advance(0.1);
        shot("10-magnifier.png", "Picking a colour with the magnifier",
             "\"Pick Color\" in the status menu opens the magnifier: a round loupe that follows the pointer and "
             "shows the pixels under it enlarged, with their RGB values. Here it is over the teal shape.");
        // Teal is picked first, then red, then orange, the order that decides which recent colour
        // counts as newest.
        ui.click(teal);
        ui.advance(4.0);
        for (AppKit::CGPoint at : {red, orange}) {
            ui.chooseStatusMenuItem({"Pick Color"});
            ui.moveMouseGradually(at, 6);
            ui.advance(0.1);
            ui.click(at);
            ui.advance(4.0);
        }
        ui.clickStatusItem(app->statusItem);
        shot("11-picked-colours.png", "The picked colours",
             "Each click took the colour under the magnifier, copied its text and recorded it: the teal, red "
             "and orange shapes are now the newest recent colours in the status menu.");
        ui.closeMenu();
        ui.advance(1.0);

        auto showLibrary = [&] {
            if (!app->isLibraryShown()) app->toggleLibrary();
            ui.advance(1.0);
        };
        // Returns null when there is no controller, no collection view, or i is not below the item
        // count of section 0, so callers test the result before using it.
        auto cellAt = [&](long i) -> std::shared_ptr<Vexil::Views::ZNLColorsLibraryItem> {
            auto row = controller ? controller->collectionView.lock() : nullptr;
            if (!row || i >= row->numberOfItemsInSection(0)) return nullptr;
            return std::dynamic_pointer_cast<Vexil::Views::ZNLColorsLibraryItem>(
                row->itemAtIndexPath(AppKit::NSIndexPath::indexPathForItem(i)));
        };
        auto fail = [&](const char* what) {
            std::fprintf(stderr, "vexil-tour: %s\n", what);
            ++failures;
        };

        // The colour editor, from a library cell's adjust button.
        showLibrary();
        // A non-null cell implies a non-null controller, which the editor branch below relies on
        // when it dereferences controller.
        auto first = cellAt(0);
        auto adjust = first ? first->adjustButton.lock() : nullptr;
        if (!adjust) {
            fail("the library shows no colour to adjust");
        } else {
            // The pointer is moved over the cell before the click because the cell shows its
            // buttons only on hover.
            ui.moveMouseToView(*first->view());
            ui.advance(0.5);
            ui.clickView(*adjust);
            ui.advance(1.0);
            auto editor = controller->editorWindow->viewController;
            if (!editor || !controller->editorWindow->isVisible) {
                fail("the adjust button opened no editor");
            } else {
                // Clicks every tab button whose tag matches; the shot texts name the tabs chosen
                // with tags 2 and 4 as Triad and Shades.
                auto clickTab = [&](long tag) {
                    for (auto& b : editor->tabBar->tabButtons())
                        if (b->tag == tag) ui.clickView(*b);
                    ui.advance(0.5);
                };
                clickTab(2);
                shot("12-colour-editor.png", "The colour editor",
                     "The adjust button of a colour's cell (here Faded Red) slides the library away and opens the "
                     "colour "
                     "editor on that colour: its sliders and values in RGB, HSB or HSL, a hex field, and a row "
                     "of related colours; the Triad tab is chosen here.");
                clickTab(4);
                shot("13-editor-shades.png", "The editor's shades",
                     "The Shades tab fills the row with four tints and six darker steps of the colour.");
                // The editor is dismissed with its cancel: action, so the shown colour is not
                // changed before the next step.
                if (auto cancel = editor->buttonForAction("cancel:")) ui.clickView(*cancel);
                ui.advance(1.0);
            }
        }

        // The palette generator on a cell's colour, applied into a new folder.
        showLibrary();
        std::shared_ptr<ZNLPaletteGenerator> generator;
        if (controller) {
            // Index 0 is passed, the same position whose cell the editor step used.
            controller->handleGeneratePalette(0);
            ui.advance(1.0);
            // Searches all app windows for a visible one whose content is a ZNLPaletteGenerator;
            // when more than one matches, the last one found wins.
            for (auto& w : ui.app().windows())
                if (auto g = std::dynamic_pointer_cast<ZNLPaletteGenerator>(w->contentViewController()))
                    if (w->isVisible()) generator = g;
        }
        // -1 means no new folder, and later steps test newFolderId >= 0 before using it.
        std::int64_t newFolderId = -1;
        if (!generator) {
            fail("the palette generator did not open");
        } else {
            // The library panel covers the generator's buttons: slide it away first.
            if (app->isLibraryShown()) app->toggleLibrary();
            ui.advance(1.0);
            ui.typeIntoField(*generator->paletteName, "Dusk", false);  // Tab: Return would apply at once
            ui.advance(0.5);
            shot("14-palette-generator.png", "The palette generator",
                 "A cell's generate action opens the palette generator on its colour: six swatches starting "
                 "from it, buttons to shift hue, saturation and brightness, and a name for the palette.");
            // The new folder is found by comparing folder ids before and after Apply; if Apply
            // made several folders, the last new id found is kept.
            std::set<std::int64_t> before;
            for (const auto& f : controller->folders()) before.insert(f->folderId());
            if (auto apply = generator->buttonForAction("applyButtonPressed:")) ui.clickView(*apply);
            ui.advance(1.0);
            for (const auto& f : controller->folders())
                if (!before.count(f->folderId())) newFolderId = f->folderId();
            if (newFolderId < 0) {
                fail("Apply made no folder");
            } else {
                showLibrary();
                if (auto tab = controller->stackView->tabForFolder(newFolderId)) ui.clickView(*tab);
                ui.advance(1.0);
                shot("15-generated-folder.png", "The generated palette in the library",
                     "Apply closes the generator and stores the six colours in a new folder named after the "
                     "palette; its tab is selected here.");
            }
        }

        // Renaming that folder, then dragging a recent colour onto its tab.
        if (newFolderId >= 0) {
            // The rename goes through the tab's context menu: a right click, "Rename", then text
            // typed into the tab's own field.
            auto tab = controller->stackView->tabForFolder(newFolderId);
            if (tab) {
                ui.rightClickView(*tab);
                ui.chooseMenuItem({"Rename"});
                ui.advance(0.5);
                ui.typeIntoField(*tab->textField, "Sunset");
                ui.advance(1.0);
            }
            std::shared_ptr<ZNLColorFolder> renamed;
            for (const auto& f : controller->folders())
                if (f->folderId() == newFolderId) renamed = f;
            // Reads the name back from the controller's folder list, so the check covers the
            // stored name and not just the field's text.
            if (!renamed || renamed->folderName() != "Sunset") fail("the typed folder name was not stored");
            shot("16-folder-renamed.png", "A folder renamed",
                 "\"Rename\" in a tab's menu (a right click on the tab) turns its name into a field; typing "
                 "\"Sunset\" and Return renamed the palette's folder.");
            std::shared_ptr<Vexil::Views::ZNLBarButton> historyTab;
            for (const auto& folder : controller->folders())
                if (folder->folderName() == "History")
                    historyTab = controller->stackView->tabForFolder(folder->folderId());
            if (historyTab) ui.clickView(*historyTab);
            ui.advance(1.0);
            // The newest recent colour (the last cell), one the palette does not hold yet.
            auto row = controller->collectionView.lock();
            // The last cell of the History row is the newest recent colour, which the palette's
            // six colours do not include.
            auto dragged = row ? cellAt(row->numberOfItemsInSection(0) - 1) : nullptr;
            // The tab is looked up again by id instead of reusing the one from before the rename.
            tab = controller->stackView->tabForFolder(newFolderId);
            if (!dragged || !tab) {
                fail("no colour or tab for the drag");
            } else {
                // The drag starts 5 points inside the cell's corner in screen coordinates, so it
                // begins on the cell and not on its edge.
                const AppKit::CGRect r = dragged->view()->convertRectToScreen(dragged->view()->bounds());
                ui.drag({r.minX() + 5, r.minY() + 5}, Harness::UIHarness::centerOnScreen(*tab), 8);
                ui.advance(1.0);
                ui.clickView(*tab);
                ui.advance(1.0);
                // After the click on the palette tab the row shows that folder, so 7 means its six
                // generated colours plus the dragged one; a non-null dragged cell also means row
                // is non-null here.
                if (row->numberOfItemsInSection(0) != 7) fail("the dragged colour did not reach the palette's folder");
                shot("17-colour-dragged.png", "A colour dragged onto another folder",
                     "The newest recent colour was dragged from the History folder onto the Sunset tab: it "
                     "moved there and ends that folder's colours.");
            }
        }

        // The preferences window.
        if (app->isLibraryShown()) app->toggleLibrary();
        ui.advance(1.0);
        ui.chooseStatusMenuItem({"Preferences…"});
        ui.advance(1.0);
        shot("18-preferences.png", "The preferences",
             "\"Preferences…\" in the status menu opens the preferences window with its General pane: how "
             "long notices stay (3.0 s), hiding the library on a click elsewhere, syncing through iCloud, "
             "adding colours copied in other programs, hex with #, the magnifier's and the library's "
             "shortcuts with the commands to bind where they do not reach Vexil, and the cloud account: a "
             "server's URL and a pairing code from its administrator.");
        if (app->preferences && app->preferences->window()) app->preferences->window()->close();
        ui.drain();

        // An empty handler replaces whatever handler was set, so terminate() runs none of it; the
        // drain that follows lets the shutdown finish before the harness leaves scope.
        ui.app().terminationHandler = [] {};
        ui.app().terminate();
        ui.drain();
    }

    // The harness has been destroyed by now; only the recorded steps and the output path are still
    // used.
    std::ofstream index(out + "/index.md");
    index << "# A tour of Vexil\n\n"
          << "A scripted session on the headless display over a sample desktop picture "
          << "(1440 x 900 points). Each picture is the whole screen after the step.\n\n";
    // Sections are numbered by the order of the recorded steps, not by the numbers in the file
    // names, so a skipped step such as the exports shifts the later numbers.
    int n = 0;
    for (const auto& s : steps)
        index << "## " << ++n << ". " << s.title << "\n\n"
              << s.text << "\n\n![" << s.title << "](" << s.file << ")\n\n";
    index.close();
    // Checking after close() also catches a write that failed while flushing the buffered output.
    if (!index) {
        std::fprintf(stderr, "vexil-tour: cannot write %s/index.md\n", out.c_str());
        ++failures;
    }
    std::printf("The tour's pictures and index.md are in %s\n", out.c_str());
    // Exits with 1 if any check or write failed and 0 otherwise; argument errors left earlier with
    // 2.
    return failures ? 1 : 0;
}
