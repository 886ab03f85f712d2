// The screenshot and file chooser portals against a fake portal on the session bus
// (a private one of the binary's own, with nothing to activate), run on a thread of its own since
// the source waits for the answer.

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/AppKit/NSSavePanel.h"
#include "Platform/X11/Dialogs.h"
#include "Platform/DesktopServices/PortalFileChooser.h"
#include "Platform/DesktopServices/PortalScreenshot.h"
#include "FakePortalRequest.h"

namespace {

// Serves Screenshot under the portal's name on the user bus, from its own thread. It counts the
// calls and records the interactive option, replies with the request path, then emits a Response
// with the configured code and the picture as a file URI.
class FakePortal {
public:
    // `answer`: the response code to send (0 success, 1 cancelled); `picture`: the file offered.
    FakePortal(std::uint32_t answer, std::string picture) : answer_(answer), picture_(std::move(picture)) {
        // Without a bus of its own, or when the name is already owned, ready_ stays false and the
        // test skips.
        if (sd_bus_open_user(&bus_) < 0) return;
        sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Screenshot",
                                 kVtable, this);
        if (sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) < 0) return;
        ready_ = true;
        // Runs without a mutex: the handler writes only atomics, and answer_ and picture_ are set
        // once in the constructor.
        thread_ = std::thread([this] {
            while (!stop_) {
                if (sd_bus_process(bus_, nullptr) > 0) continue;
                sd_bus_wait(bus_, 20000);  // wakes for traffic; checks stop_ at least every 20 ms
            }
        });
    }
    ~FakePortal() {
        stop_ = true;
        // The thread is joined before the slot and the bus it still uses are released.
        if (thread_.joinable()) thread_.join();
        sd_bus_slot_unref(slot_);
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    bool ready() const { return ready_; }
    // Incremented on each Screenshot call; the test reads it after portalScreenshot returns.
    std::atomic<int> calls{0};
    std::atomic<bool> interactiveAsked{false};

private:
    // Reads the parent window string, then walks the options. The reply with the path is sent
    // before the Response on that path.
    static int onScreenshot(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakePortal*>(userdata);
        ++self->calls;
        const char* parent = nullptr;
        sd_bus_message_read(m, "s", &parent);
        // This is the token used when the caller sends no handle_token, so the path then ends in
        // "/t".
        std::string token = "t";
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            const std::string k = key;
            if (k == "handle_token") {
                const char* t = nullptr;
                sd_bus_message_read(m, "v", "s", &t);
                token = t;
            } else if (k == "interactive") {
                int b = 0;
                sd_bus_message_read(m, "v", "b", &b);
                // A D-Bus boolean is read into an int. It is kept so the test can check that no
                // interactive shot was asked for.
                self->interactiveAsked = b != 0;
            } else {
                sd_bus_message_skip(m, "v");
            }
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        const std::string path = fakeRequestPath(m, token);
        const int r = sd_bus_reply_method_return(m, "o", path.c_str());
        std::string uri = "file://";  // escaped as a portal writes it
        for (char ch : self->picture_) uri += ch == ' ' ? std::string("%20") : std::string(1, ch);
        // The URI is sent even when answer_ is 1.
        sd_bus_emit_signal(self->bus_, path.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}",
                           self->answer_, 1, "uri", "s", uri.c_str());
        return r;
    }
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Screenshot", "sa{sv}", "o", onScreenshot, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};

    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    std::uint32_t answer_;
    std::string picture_;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Returns a path under VEXIL_HOME, or under /tmp when that is unset.
std::string scratch(const std::string& name) {
    const char* home = std::getenv("VEXIL_HOME");
    return (std::filesystem::path(home ? home : "/tmp") / name).string();
}

TEST(PortalScreenshot, ReadsThePortalsPictureAndRemovesTheFile) {
    const std::string file = scratch("portal shot 1.png");  // the space comes escaped in the URI
    // A 7×5 gradient: red is x/6 and green is y/4, blue is 0.5, and every pixel is opaque. Every
    // pixel differs from the others, so a change in pixel order would show in bytes().
    CoreGraphics::Image picture(7, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) picture.setPixel(x, y, {x / 6.0, y / 4.0, 0.5, 1});
    ASSERT_TRUE(picture.writePNG(file));
    // The fake is created after the file is written, because it offers the file by its path.
    FakePortal portal(0, file);
    if (!portal.ready()) GTEST_SKIP() << "no session bus of our own";
    std::string error;
    auto shot = DesktopServices::portalScreenshot(&error, 5);
    ASSERT_TRUE(shot) << error;
    EXPECT_EQ(portal.calls, 1);
    // The screenshot is asked for without the interactive dialog.
    EXPECT_FALSE(portal.interactiveAsked);
    ASSERT_EQ(shot->width(), 7);
    ASSERT_EQ(shot->height(), 5);
    EXPECT_EQ(shot->bytes(), picture.bytes());
    // portalScreenshot removes the portal's file once it has read it.
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(PortalScreenshot, ARefusalOrNoPortalIsAClearError) {
    {
        // The file need not exist, because a refusal is never read.
        FakePortal portal(1, scratch("none.png"));
        if (!portal.ready()) GTEST_SKIP() << "no session bus of our own";
        std::string error;
        EXPECT_FALSE(DesktopServices::portalScreenshot(&error, 5));
        EXPECT_EQ(error, "the screenshot portal refused");
    }
    std::string error;
    EXPECT_FALSE(DesktopServices::portalScreenshot(&error, 5));
    EXPECT_NE(error.find("no screenshot portal"), std::string::npos) << error;
}

}  // namespace

// --- the file chooser's SaveFile ------------------------------------------------------------------

namespace {

// Answers SaveFile as a portal does (the request handle, then the Response
// signal with the chosen URI) and keeps what it was asked.
class FakeFileChooser {
public:
    // Serves SaveFile the same way the screenshot fake serves Screenshot, under the FileChooser
    // interface, and records the options the test checks.
    FakeFileChooser(std::uint32_t answer, std::string uri) : answer_(answer), uri_(std::move(uri)) {
        if (sd_bus_open_user(&bus_) < 0) return;
        sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.FileChooser",
                                 kVtable, this);
        if (sd_bus_request_name(bus_, "org.freedesktop.portal.Desktop", 0) < 0) return;
        ready_ = true;
        thread_ = std::thread([this] {
            while (!stop_) {
                if (sd_bus_process(bus_, nullptr) > 0) continue;
                sd_bus_wait(bus_, 20000);
            }
        });
    }
    ~FakeFileChooser() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        sd_bus_slot_unref(slot_);
        if (bus_) sd_bus_flush_close_unref(bus_);
    }
    bool ready() const { return ready_; }

    // Written by the portal's thread before it answers; read after the answer came.
    std::string title, currentName, token, currentFilter, currentFolder;
    // Holds each filter's name with its first pattern of kind 0. A filter with no kind 0 pattern
    // gets an empty glob.
    std::vector<std::pair<std::string, std::string>> filters;  // name, first glob
    bool modal = false;

private:
    // Reads the parent and the title, then walks the options. It replies with the request path,
    // then sends a Response whose code is answer_ and whose "uris" holds uri_ as its only element.
    static int onSaveFile(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeFileChooser*>(userdata);
        const char* parent = nullptr;
        const char* title = nullptr;
        sd_bus_message_read(m, "ss", &parent, &title);
        self->title = title ? title : "";
        std::string token = "t";
        sd_bus_message_enter_container(m, 'a', "{sv}");
        while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
            const char* key = nullptr;
            sd_bus_message_read(m, "s", &key);
            const std::string k = key;
            const char* text = nullptr;
            // handle_token and current_name are both plain strings; the ternary picks the field
            // that receives the value.
            if (k == "handle_token" || k == "current_name") {
                sd_bus_message_read(m, "v", "s", &text);
                (k == "handle_token" ? token : self->currentName) = text;
            } else if (k == "current_folder") {
                const void* bytes = nullptr;
                std::size_t size = 0;
                // current_folder is a byte array, so the variant is entered explicitly and the
                // array is read in one call.
                sd_bus_message_enter_container(m, 'v', "ay");
                sd_bus_message_read_array(m, 'y', &bytes, &size);
                sd_bus_message_exit_container(m);
                // Sent with its terminating zero.
                if (size > 0) self->currentFolder.assign(static_cast<const char*>(bytes), size - 1);
            } else if (k == "modal") {
                int b = 0;
                sd_bus_message_read(m, "v", "b", &b);
                self->modal = b != 0;
            } else if (k == "filters") {
                // filters has type a(sa(us)): each filter is a name with a list of (kind, pattern)
                // pairs.
                sd_bus_message_enter_container(m, 'v', "a(sa(us))");
                sd_bus_message_enter_container(m, 'a', "(sa(us))");
                while (sd_bus_message_enter_container(m, 'r', "sa(us)") > 0) {
                    const char* name = nullptr;
                    sd_bus_message_read(m, "s", &name);
                    std::string glob;
                    sd_bus_message_enter_container(m, 'a', "(us)");
                    std::uint32_t kind = 0;
                    const char* pattern = nullptr;
                    // Reads pairs until the array ends and keeps the first pattern of kind 0. For
                    // example, [(1, "text/plain"), (0, "*.gpl")] gives "*.gpl".
                    while (sd_bus_message_read(m, "(us)", &kind, &pattern) > 0)
                        if (glob.empty() && kind == 0) glob = pattern;
                    sd_bus_message_exit_container(m);
                    // Leaves the pair array first, then the filter struct.
                    sd_bus_message_exit_container(m);
                    self->filters.emplace_back(name, glob);
                }
                // Leaves the filter array first, then the variant.
                sd_bus_message_exit_container(m);
                sd_bus_message_exit_container(m);
            } else if (k == "current_filter") {
                // current_filter is a single filter struct; only its name is kept, and its
                // patterns are skipped.
                sd_bus_message_enter_container(m, 'v', "(sa(us))");
                sd_bus_message_enter_container(m, 'r', "sa(us)");
                sd_bus_message_read(m, "s", &text);
                self->currentFilter = text;
                sd_bus_message_skip(m, "a(us)");
                sd_bus_message_exit_container(m);
                sd_bus_message_exit_container(m);
            } else {
                sd_bus_message_skip(m, "v");
            }
            // Closes the dict entry after any branch, so each branch must consume its variant
            // fully.
            sd_bus_message_exit_container(m);
        }
        sd_bus_message_exit_container(m);
        // Stored so the test can check the prefix of the caller's token.
        self->token = token;
        const std::string path = fakeRequestPath(m, token);
        const int r = sd_bus_reply_method_return(m, "o", path.c_str());
        sd_bus_message* signal = nullptr;
        sd_bus_message_new_signal(self->bus_, &signal, path.c_str(), "org.freedesktop.portal.Request", "Response");
        // The Response always carries one URI, even an empty one, as in the cancel cases.
        sd_bus_message_append(signal, "u", self->answer_);
        sd_bus_message_open_container(signal, 'a', "{sv}");
        sd_bus_message_open_container(signal, 'e', "sv");
        sd_bus_message_append(signal, "s", "uris");
        sd_bus_message_open_container(signal, 'v', "as");
        sd_bus_message_append(signal, "as", 1, self->uri_.c_str());
        // Three closes: the variant, the dict entry, and the dictionary.
        sd_bus_message_close_container(signal);
        sd_bus_message_close_container(signal);
        sd_bus_message_close_container(signal);
        sd_bus_send(self->bus_, signal, nullptr);
        sd_bus_message_unref(signal);
        return r;
    }
    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0), SD_BUS_METHOD("SaveFile", "ssa{sv}", "o", onSaveFile, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};

    sd_bus* bus_ = nullptr;
    sd_bus_slot* slot_ = nullptr;
    std::uint32_t answer_;
    std::string uri_;
    bool ready_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Builds a save panel the way the export builds it: a title, one allowed type and a proposed name.
// Both SaveFile request tests send it to the portal.
AppKit::NSSavePanel exportPanel() {
    AppKit::NSSavePanel panel;
    panel.title = "Export";
    panel.allowedFileTypes = {"gpl"};
    panel.nameFieldStringValue = "Blues.gpl";
    return panel;
}

TEST(PortalFileChooser, TheRequestCarriesTitleNameAndFiltersAndTheAnswerIsWhereItChose) {
    // The space in the folder name is escaped to %20 below, as the screenshot fake does, so the
    // answer must be decoded.
    const std::string chosen = scratch("my exports/Blues.gpl");  // the space comes escaped in the URI
    std::filesystem::create_directories(std::filesystem::path(chosen).parent_path());
    std::string uri = "file://";
    for (char ch : chosen) uri += ch == ' ' ? std::string("%20") : std::string(1, ch);
    FakeFileChooser portal(0, uri);
    if (!portal.ready()) GTEST_SKIP() << "no session bus of our own";
    // Through the save panel, as the export asks for it.
    X11Display::installDialogs();
    auto panel = exportPanel();
    const auto response = panel.runModal();
    X11Display::uninstallDialogs();
    ASSERT_EQ(response, AppKit::NSModalResponseOK);
    // URL() returns the decoded local path, with the space restored.
    EXPECT_EQ(panel.URL(), chosen);
    EXPECT_EQ(portal.title, "Export");
    EXPECT_EQ(portal.currentName, "Blues.gpl");
    EXPECT_TRUE(portal.modal);
    // allowedFileTypes {"gpl"} becomes one filter with a generated name and the glob "*.gpl".
    EXPECT_EQ(portal.filters, (std::vector<std::pair<std::string, std::string>>{{"GPL file (*.gpl)", "*.gpl"}}));
    EXPECT_EQ(portal.currentFilter, "GPL file (*.gpl)");
    // rfind with position 0 checks that the token begins with "vexil_save".
    EXPECT_EQ(portal.token.rfind("vexil_save", 0), 0u);
}

TEST(PortalFileChooser, ACancelIsACancelAndNoPortalLeavesItToOurPanel) {
    // 1: cancelled; 2: the dialog's window closed (or Escape on some desktops).
    for (const std::uint32_t code : {1u, 2u}) {
        // With an empty uri the Response still lists one URI, which is empty.
        FakeFileChooser portal(code, "");
        if (!portal.ready()) GTEST_SKIP() << "no session bus of our own";
        auto answer = DesktopServices::portalSaveFile(exportPanel());
        // A cancel is still an answer rather than a failure, and its response is
        // NSModalResponseCancel.
        ASSERT_TRUE(answer) << code;
        EXPECT_EQ(answer->response, AppKit::NSModalResponseCancel) << code;
    }
    {
        // A portal's answer that is no local file is not taken either.
        FakeFileChooser portal(0, "https://example.com/x.gpl");
        // A code 0 with a URI that is not a file makes portalSaveFile fail, and why names the
        // reason.
        std::string why;
        EXPECT_FALSE(DesktopServices::portalSaveFile(exportPanel(), &why));
        EXPECT_NE(why.find("no local file"), std::string::npos) << why;
    }
    // By now every fake has been destroyed and nothing owns the name, so the call fails and gives
    // a reason.
    std::string why;
    EXPECT_FALSE(DesktopServices::portalSaveFile(exportPanel(), &why));
    EXPECT_NE(why.find("no file chooser portal"), std::string::npos) << why;
}

TEST(PortalFileChooser, FileURIsAreDecodedAndOnlyLocalOnesAreTaken) {
    // Percent-escapes are decoded, and UTF-8 bytes are kept as bytes. A "localhost" host is
    // accepted. A "%" not followed by two hex digits is kept as it is. Another host, an escape
    // that decodes to a zero byte, and any other scheme all give an empty path.
    const std::pair<const char*, const char*> cases[] = {
        {"file:///home/a/b%20c.gpl", "/home/a/b c.gpl"},
        {"file://localhost/tmp/x.gpl", "/tmp/x.gpl"},
        {"file:///tmp/%C3%A9t%C3%A9.gpl", "/tmp/\xc3\xa9t\xc3\xa9.gpl"},
        {"file:///tmp/100%.gpl", "/tmp/100%.gpl"},
        {"file://otherhost/tmp/x.gpl", ""},
        {"file:///tmp/a%00b", ""},
        {"https://example.com/x", ""},
    };
    for (const auto& [uri, path] : cases) EXPECT_EQ(DesktopServices::pathOfFileURI(uri), path) << uri;
}

TEST(PortalFileChooser, WithoutAFolderOrNameItStartsInDocumentsWithAProposedName) {
    const std::string home = std::getenv("VEXIL_HOME") ? std::getenv("VEXIL_HOME") : "";
    // The expectations below assume VEXIL_HOME is the home that documentsFolder() resolves
    // against.
    if (home.empty()) GTEST_SKIP() << "needs a home of its own";
    const std::string documents = home + "/Papers";
    std::filesystem::create_directories(documents);
    std::filesystem::create_directories(home + "/.config");
    // The temporary ofstream is flushed and closed at the end of the statement, before the save
    // request starts.
    std::ofstream(home + "/.config/user-dirs.dirs") << "# xdg-user-dirs\nXDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
    // With code 1 the answer is a cancel, so only the request's options matter.
    FakeFileChooser portal(1, "");
    if (!portal.ready()) GTEST_SKIP() << "no session bus of our own";
    AppKit::NSSavePanel panel;
    panel.title = "Export";
    // No name and no folder are set, so the request proposes "Untitled" with the first allowed
    // type's extension, and the folder from XDG_DOCUMENTS_DIR.
    panel.allowedFileTypes = {"clr"};
    ASSERT_TRUE(DesktopServices::portalSaveFile(panel));
    EXPECT_EQ(portal.currentFolder, documents);
    EXPECT_EQ(portal.currentName, "Untitled.clr");
    // No xdg-user-dirs entry: ~/Documents when there is one, else the home.
    std::filesystem::remove(home + "/.config/user-dirs.dirs");
    // Without user-dirs.dirs and with no Documents folder yet, the result is the home itself.
    EXPECT_EQ(DesktopServices::documentsFolder(), home);
    std::filesystem::create_directories(home + "/Documents");
    EXPECT_EQ(DesktopServices::documentsFolder(), home + "/Documents");
}

}  // namespace
