/*
 * Starts one headless sway compositor shared by the Wayland tests and gives them a Wayland
 * connection of their own for reading pixels and sending input. shared() builds it once: a private
 * runtime folder and config, a private D-Bus session bus when dbus-daemon exists, then sway (run
 * as "nobody" under root), whose display names it reads from a file the config writes and exports
 * to this process. Later calls return the same session or the same failure reason. Client binds
 * screencopy, virtual pointer, virtual keyboard and xdg-output, and each of its input calls ends
 * with a roundtrip. The destructor ends the children and sway's process group, reaps orphans and
 * removes the folder.
 */
#include "SwaySession.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wayland/virtual-keyboard-unstable-v1-client-protocol.h>
#include <wayland/wlr-screencopy-unstable-v1-client-protocol.h>
#include <wayland/wlr-virtual-pointer-unstable-v1-client-protocol.h>
#include <wayland/xdg-output-unstable-v1-client-protocol.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Platform/Wayland/OutputPicture.h"
#include "support/TestEnvironment.h"

namespace WaylandTests {

namespace {

using vexil::test::programAvailable;

// Waits for `done` with a bounded timeout, looking again every few milliseconds.
template <class Done>
bool waitFor(Done done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The condition is checked before the deadline, so one already true returns true at once even
    // with a zero timeout.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// With switchTo false the child keeps the current user and uid and gid are ignored.
struct User {
    bool switchTo = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Sway refuses root: as root, the session runs as the unprivileged "nobody".
User sessionUser() {
    User u;
    // Only root switches users; if "nobody" is unknown switchTo stays false and shared() fails
    // with its own reason.
    if (geteuid() != 0) return u;
    if (const passwd* pw = getpwnam("nobody")) {
        u.switchTo = true;
        u.uid = pw->pw_uid;
        u.gid = pw->pw_gid;
    }
    return u;
}

// Forks and execs argv with exactly env, nothing inherited; the parent gets the child's pid (or -1
// when fork fails). The char* vectors are built before fork so the child only reads them. Exit
// code 126 means the user switch failed, 127 that exec failed.
pid_t launch(const std::vector<std::string>& argv, const std::vector<std::string>& env, const User& user,
             const std::string& log) {
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) return pid;
    setpgid(0, 0);  // its own group: what it starts (XWayland) ends with it
    if (!log.empty()) {
        // O_CLOEXEC covers only this descriptor: the dup2 copies on 1 and 2 stay open across exec
        // while this one closes.
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
    }
    // Groups and gid go first because after setuid the process may no longer change them.
    if (user.switchTo && (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0)) _exit(126);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
}

std::vector<std::string> sessionEnvironment(const std::string& runtime) {
    // HOME and XDG_RUNTIME_DIR both point at the private folder; the WLR_ variables ask wlroots
    // for one headless output, software rendering and no real input devices.
    std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin",
                                    "HOME=" + runtime,
                                    "XDG_RUNTIME_DIR=" + runtime,
                                    "WLR_BACKENDS=headless",
                                    "WLR_RENDERER=pixman",
                                    "WLR_LIBINPUT_NO_DEVICES=1",
                                    "WLR_HEADLESS_OUTPUTS=1"};
    return env;
}

}  // namespace

SwaySession* SwaySession::shared(std::string* why) {
    static std::unique_ptr<SwaySession> session;
    static std::string failure;
    // A start that failed once is not retried: every later suite gets the same reason.
    if (session || !failure.empty()) {
        if (why) *why = failure;
        return session.get();
    }
    auto fail = [&](const std::string& reason) -> SwaySession* {
        failure = reason;
        if (why) *why = reason;
        return nullptr;
    };
    if (!programAvailable("sway") || !programAvailable("Xwayland")) return fail("sway or Xwayland is not installed");
    const User user = sessionUser();
    if (geteuid() == 0 && !user.switchTo) return fail("no unprivileged user to run sway as");
    // Until the end s owns whatever was started, so each early return below runs its destructor,
    // ending those processes and removing the folder.
    auto s = std::unique_ptr<SwaySession>(new SwaySession);
    char dir[] = "/tmp/vexil-sway-XXXXXX";
    if (!mkdtemp(dir)) return fail("no runtime folder");
    s->runtime_ = dir;
    const std::string config = s->runtime_ + "/config";
    {
        // The exec line writes session.tmp and renames it, so the session file, polled below by
        // existence, appears only with both names in it.
        std::ofstream out(config);
        // No borders, gaps or bar: two tiled windows meet in the middle of the output.
        out << "xwayland enable\n"
               "output * resolution 1280x800 position 0 0\n"
               "default_border none\n"
               "default_floating_border none\n"
               "focus_follows_mouse no\n"
               "exec sh -c 'echo \"$WAYLAND_DISPLAY $DISPLAY\" > \"$XDG_RUNTIME_DIR/session.tmp\" && "
               "mv \"$XDG_RUNTIME_DIR/session.tmp\" \"$XDG_RUNTIME_DIR/session\"'\n";
    }
    if (user.switchTo) {
        // Under "nobody" sway must read the config and create its sockets in the folder, so both
        // change owner.
        if (chown(dir, user.uid, user.gid) != 0 || chown(config.c_str(), user.uid, user.gid) != 0)
            return fail("cannot hand the runtime folder to the session's user");
    }
    chmod(dir, 0700);
    if (geteuid() == 0 && mkdir("/tmp/.X11-unix", 01777) == 0) {
        // As X servers started by root leave it (a fresh container has none): XWayland runs unprivileged here.
        chmod("/tmp/.X11-unix", 01777);
    }
    // What sway leaves when it ends (XWayland) comes back to us to be reaped, not to a container's init.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A session bus of the session's own: nothing reaches the desktop's portal or panel.
    if (programAvailable("dbus-daemon")) {
        const std::string bus = s->runtime_ + "/bus";
        // The bus runs as the tests' user (User{}), which is why its socket is opened to everyone
        // below when sway runs as another user.
        s->children_.push_back(
            launch({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus},
                   sessionEnvironment(s->runtime_), User{}, s->runtime_ + "/bus.log"));
        // Its socket file appears before it listens: ready once it takes a connection.
        auto listening = [&] {
            // A successful connect proves the daemon listens; the socket is closed again at once.
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            std::snprintf(to.sun_path, sizeof to.sun_path, "%s", bus.c_str());
            const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
            if (fd >= 0) close(fd);
            return ok;
        };
        if (!waitFor(listening, 10)) return fail("the session bus did not start");
        if (user.switchTo) chmod(bus.c_str(), 0666);
        // Set here so both sway's environment below and every spawned client, which copies this
        // process's environment, use the private bus.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + bus).c_str(), 1);
    } else {
        // Without a daemon no bus is named, so spawned clients do not reach one from outside the
        // session.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    auto swayEnv = sessionEnvironment(s->runtime_);
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        swayEnv.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + bus);
    s->sway_ = launch({"sway", "-c", config}, swayEnv, user, s->runtime_ + "/sway.log");
    const std::string sessionFile = s->runtime_ + "/session";
    // sway gets 15 s to run the config's exec.
    if (!waitFor([&] { return std::filesystem::exists(sessionFile); }, 15))
        return fail("sway did not start (see " + s->runtime_ + "/sway.log)");
    {
        std::ifstream in(sessionFile);
        in >> s->wayland_ >> s->x_;
    }
    if (s->wayland_.empty() || s->x_.empty()) return fail("sway gave no Wayland or X display");
    // wl_display_connect(nullptr) in Client::connect and every spawned client find sway through
    // these.
    setenv("XDG_RUNTIME_DIR", s->runtime_.c_str(), 1);
    setenv("WAYLAND_DISPLAY", s->wayland_.c_str(), 1);
    setenv("DISPLAY", s->x_.c_str(), 1);
    if (user.switchTo) {
        // XWayland lets in its own user only: let the tests' user in too.
        auto env = sessionEnvironment(s->runtime_);
        env.push_back("DISPLAY=" + s->x_);
        // xhost runs as the session's user, the one XWayland admits, and names the tests' own
        // user.
        const pid_t xhost = launch({"xhost", "+si:localuser:" + std::string(getpwuid(geteuid())->pw_name)}, env, user,
                                   s->runtime_ + "/xhost.log");
        int status = 0;
        waitpid(xhost, &status, 0);
        // A failed or signalled xhost fails the whole session.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("xhost could not let the tests into XWayland");
    }
    std::string error;
    s->client_ = Client::connect(&error);
    if (!s->client_) return fail(error);
    // The static keeps the session only once everything above has succeeded.
    session = std::move(s);
    return session.get();
}

SwaySession::~SwaySession() {
    // The test connection closes before the compositor goes away.
    client_.reset();
    for (pid_t child : children_) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
    if (sway_ > 0) {
        // Negative pid: the signal goes to sway's whole process group, which launch made with sway
        // as its leader.
        kill(-sway_, SIGTERM);
        waitpid(sway_, nullptr, 0);
        // XWayland and the session's commands, handed to us as their subreaper.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            // waitpid(-1) reaps any child, including orphans handed here as subreaper; a negative
            // result means no children are left, zero that some still run.
            const pid_t gone = waitpid(-1, nullptr, WNOHANG);
            if (gone < 0) break;  // none left
            if (gone == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Whatever of the group is still alive after 5 s is killed outright.
        kill(-sway_, SIGKILL);
    }
    std::error_code ec;
    // The error_code overload keeps removal failures from throwing in a destructor.
    if (!runtime_.empty()) std::filesystem::remove_all(runtime_, ec);
}

std::string SwaySession::swaymsg(const std::string& arguments) const {
    std::string socket;
    // sway names its IPC socket "sway-ipc." plus more in XDG_RUNTIME_DIR; the last match wins, and
    // with none swaymsg gets an empty path.
    for (const auto& e : std::filesystem::directory_iterator(runtime_))
        if (e.path().filename().string().rfind("sway-ipc.", 0) == 0) socket = e.path().string();
    std::string out;
    // arguments reach the shell unquoted, so callers quote criteria themselves, as in
    // "'[app_id=\"vexil-test-native\"]' focus"; stderr is merged so errors come back in the
    // returned text, which is empty if popen fails.
    if (FILE* p = popen(("swaymsg -s '" + socket + "' " + arguments + " 2>&1").c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

pid_t SwaySession::spawn(const std::vector<std::string>& argv, const std::string& log) {
    std::vector<std::string> env;
    // The copied environment carries the WAYLAND_DISPLAY, DISPLAY and bus address set by shared().
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    const pid_t pid = launch(argv, env, User{}, log.empty() ? runtime_ + "/clients.log" : log);
    // Recorded so the destructor terminates and reaps it.
    children_.push_back(pid);
    return pid;
}

// --- the test's own connection -------------------------------------------------------------

struct SwaySession::Client::State {
    // Globals bound by global(): the first seat and output only, the managers as advertised.
    // logicalWidth and logicalHeight are written by xdgSize.
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_shm* shm = nullptr;
    wl_seat* seat = nullptr;
    wl_output* output = nullptr;
    zxdg_output_manager_v1* xdgOutputs = nullptr;
    zxdg_output_v1* xdgOutput = nullptr;
    zwlr_screencopy_manager_v1* screencopy = nullptr;
    zwlr_virtual_pointer_manager_v1* pointers = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboards = nullptr;
    zwlr_virtual_pointer_v1* pointer = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    int logicalWidth = 0, logicalHeight = 0;
    // Milliseconds of the steady clock, truncated to 32 bits, as the timestamp of input requests.
    std::uint32_t now() const {
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }
};

namespace {

using ClientState = SwaySession::Client::State;

// Called for each global during the roundtrip in connect(); screencopy is bound at its advertised
// version but at most 3, xdg-output's manager at version 2.
void global(void* data, wl_registry* r, std::uint32_t name, const char* interface, std::uint32_t version) {
    auto& s = *static_cast<ClientState*>(data);
    const std::string i = interface;
    if (i == wl_shm_interface.name)
        s.shm = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
    else if (i == wl_seat_interface.name && !s.seat)
        s.seat = static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
    else if (i == wl_output_interface.name && !s.output)
        s.output = static_cast<wl_output*>(wl_registry_bind(r, name, &wl_output_interface, 1));
    else if (i == zxdg_output_manager_v1_interface.name)
        s.xdgOutputs =
            static_cast<zxdg_output_manager_v1*>(wl_registry_bind(r, name, &zxdg_output_manager_v1_interface, 2));
    else if (i == zwlr_screencopy_manager_v1_interface.name)
        s.screencopy = static_cast<zwlr_screencopy_manager_v1*>(
            wl_registry_bind(r, name, &zwlr_screencopy_manager_v1_interface, std::min(version, 3u)));
    else if (i == zwlr_virtual_pointer_manager_v1_interface.name)
        s.pointers = static_cast<zwlr_virtual_pointer_manager_v1*>(
            wl_registry_bind(r, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
    else if (i == zwp_virtual_keyboard_manager_v1_interface.name)
        s.keyboards = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(r, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
}
void globalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry = {global, globalRemove};

void xdgPosition(void*, zxdg_output_v1*, std::int32_t, std::int32_t) {}
// Only the logical size is kept; position, done, name and description are ignored.
void xdgSize(void* data, zxdg_output_v1*, std::int32_t w, std::int32_t h) {
    auto& s = *static_cast<ClientState*>(data);
    s.logicalWidth = w, s.logicalHeight = h;
}
void xdgDone(void*, zxdg_output_v1*) {}
void xdgText(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutput = {xdgPosition, xdgSize, xdgDone, xdgText, xdgText};

// State of one screencopy capture, owned on the stack of picture(); done becomes true on ready or
// failed, and the destructor releases the buffer and the mapping.
struct Shot {
    ClientState* s = nullptr;
    wl_buffer* buffer = nullptr;
    void* data = nullptr;
    std::size_t size = 0;
    int width = 0, height = 0, stride = 0;
    std::uint32_t format = 0;
    bool yInvert = false, done = false, failed = false, copied = false;
    ~Shot() {
        if (buffer) wl_buffer_destroy(buffer);
        if (data) munmap(data, size);
    }
};
// Only the first buffer announcement is taken. A shared-memory file of stride times height bytes,
// e.g. 8 * 2 = 16 for a 2 x 2 XRGB region, is mapped here, wrapped in a wl_buffer and the copy
// requested at once.
void shotBuffer(void* data, zwlr_screencopy_frame_v1* frame, std::uint32_t format, std::uint32_t w, std::uint32_t h,
                std::uint32_t stride) {
    auto& shot = *static_cast<Shot*>(data);
    if (shot.buffer) return;
    shot.format = format, shot.width = static_cast<int>(w), shot.height = static_cast<int>(h);
    shot.stride = static_cast<int>(stride);
    shot.size = static_cast<std::size_t>(stride) * h;
    const int fd = memfd_create("truth", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(shot.size)) < 0) {
        // done is set too so the wait in picture() stops instead of running out.
        shot.failed = shot.done = true;
        return;
    }
    shot.data = mmap(nullptr, shot.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    wl_shm_pool* pool = wl_shm_create_pool(shot.s->shm, fd, static_cast<std::int32_t>(shot.size));
    shot.buffer = wl_shm_pool_create_buffer(pool, 0, shot.width, shot.height, shot.stride, format);
    // The buffer outlives its pool, and the pool and compositor hold their own references to the
    // file, so both can go now.
    wl_shm_pool_destroy(pool);
    close(fd);
    zwlr_screencopy_frame_v1_copy(frame, shot.buffer);
}
void shotFlags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
    // Set when the compositor delivers rows bottom first; orientedPicture turns them back.
    static_cast<Shot*>(data)->yInvert = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
}
void shotReady(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
    static_cast<Shot*>(data)->done = true;
}
void shotFailed(void* data, zwlr_screencopy_frame_v1*) {
    auto& shot = *static_cast<Shot*>(data);
    shot.failed = shot.done = true;
}
void shotDamage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void shotDmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
void shotBufferDone(void*, zwlr_screencopy_frame_v1*) {}
const zwlr_screencopy_frame_v1_listener kShot = {shotBuffer, shotFlags,  shotReady,     shotFailed,
                                                 shotDamage, shotDmabuf, shotBufferDone};

}  // namespace

// why must point somewhere: every failure writes it unchecked. One roundtrip collects the globals;
// all seven are required before anything is created.
std::unique_ptr<SwaySession::Client> SwaySession::Client::connect(std::string* why) {
    auto c = std::make_unique<Client>();
    c->s = std::make_unique<State>();
    State& s = *c->s;
    s.display = wl_display_connect(nullptr);
    if (!s.display) {
        *why = "cannot connect to sway";
        return nullptr;
    }
    s.registry = wl_display_get_registry(s.display);
    wl_registry_add_listener(s.registry, &kRegistry, &s);
    wl_display_roundtrip(s.display);
    if (!s.shm || !s.seat || !s.output || !s.xdgOutputs || !s.screencopy || !s.pointers || !s.keyboards) {
        *why = "sway lacks a protocol the tests use";
        return nullptr;
    }
    s.xdgOutput = zxdg_output_manager_v1_get_xdg_output(s.xdgOutputs, s.output);
    zxdg_output_v1_add_listener(s.xdgOutput, &kXdgOutput, &s);
    s.pointer = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(s.pointers, s.seat);
    s.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(s.keyboards, s.seat);
    // The standard keymap: one of our own would move key codes under XWayland.
    xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    // Null names ask libxkbcommon for its default rules, model and layout.
    xkb_keymap* keymap = ctx ? xkb_keymap_new_from_names(ctx, nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS) : nullptr;
    char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    if (!text) {
        *why = "no keymap for the virtual keyboard (xkb-data)";
        return nullptr;
    }
    // The size counts the terminating NUL, which the xkb text format sent here includes.
    const std::size_t size = std::strlen(text) + 1;
    const int fd = memfd_create("keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text, size) != static_cast<ssize_t>(size)) {
        *why = "cannot hand over the keymap";
        return nullptr;
    }
    zwp_virtual_keyboard_v1_keymap(s.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, static_cast<std::uint32_t>(size));
    close(fd);
    std::free(text);
    xkb_keymap_unref(keymap);
    xkb_context_unref(ctx);
    // Makes sure the compositor has the keymap before the first key is sent.
    wl_display_roundtrip(s.display);
    return c;
}

SwaySession::Client::~Client() {
    // Objects are destroyed before the disconnect that would invalidate them.
    if (!s || !s->display) return;
    if (s->pointer) zwlr_virtual_pointer_v1_destroy(s->pointer);
    if (s->keyboard) zwp_virtual_keyboard_v1_destroy(s->keyboard);
    if (s->xdgOutput) zxdg_output_v1_destroy(s->xdgOutput);
    if (s->xdgOutputs) zxdg_output_manager_v1_destroy(s->xdgOutputs);
    if (s->screencopy) zwlr_screencopy_manager_v1_destroy(s->screencopy);
    if (s->pointers) zwlr_virtual_pointer_manager_v1_destroy(s->pointers);
    if (s->keyboards) zwp_virtual_keyboard_manager_v1_destroy(s->keyboards);
    if (s->output) wl_output_destroy(s->output);
    if (s->seat) wl_seat_destroy(s->seat);
    if (s->shm) wl_shm_destroy(s->shm);
    if (s->registry) wl_registry_destroy(s->registry);
    wl_display_disconnect(s->display);
}

bool SwaySession::Client::logicalSize(int& width, int& height) {
    // A fresh xdg-output answers with the current size.
    zxdg_output_v1_destroy(s->xdgOutput);
    // Zeroed first: a roundtrip without a size event gives false rather than the old size.
    s->logicalWidth = s->logicalHeight = 0;
    s->xdgOutput = zxdg_output_manager_v1_get_xdg_output(s->xdgOutputs, s->output);
    zxdg_output_v1_add_listener(s->xdgOutput, &kXdgOutput, s.get());
    wl_display_roundtrip(s->display);
    width = s->logicalWidth, height = s->logicalHeight;
    return width > 0 && height > 0;
}

long SwaySession::Client::pixelAt(int x, int y) {
    // One layout point is a few pixels of one colour at any scale and transform: the first is the truth.
    auto p = picture(x, y, 1, 1);
    // -1 when the capture fails, a value no 0xRRGGBB colour can equal.
    return p ? static_cast<long>(p->at(0, 0)) : -1;
}

std::optional<WaylandDisplay::OutputPicture> SwaySession::Client::picture(int x, int y, int width, int height) {
    Shot shot;
    shot.s = s.get();
    zwlr_screencopy_frame_v1* frame =
        zwlr_screencopy_manager_v1_capture_output_region(s->screencopy, 0, s->output, x, y, width, height);
    zwlr_screencopy_frame_v1_add_listener(frame, &kShot, &shot);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!shot.done && std::chrono::steady_clock::now() < end)
        if (wl_display_roundtrip(s->display) < 0) break;
    zwlr_screencopy_frame_v1_destroy(frame);
    if (!shot.done || shot.failed || !shot.data) return std::nullopt;
    // Transform 0: the pixels come back in the buffer's own orientation, only the upside-down flag
    // corrected.
    return WaylandDisplay::orientedPicture(static_cast<const std::uint8_t*>(shot.data), shot.width, shot.height,
                                           shot.stride, shot.format, shot.yInvert, 0);
}

void SwaySession::Client::moveTo(double x, double y) {
    int w = layoutWidth, h = layoutHeight;
    // layoutWidth and layoutHeight, set by the tests to the whole layout, take precedence; without
    // them this output's logical size is the extent.
    if (w <= 0 || h <= 0) logicalSize(w, h);
    // Quarter points: the extent is four times the layout.
    zwlr_virtual_pointer_v1_motion_absolute(s->pointer, s->now(), static_cast<std::uint32_t>(std::lround(x * 4)),
                                            static_cast<std::uint32_t>(std::lround(y * 4)),
                                            static_cast<std::uint32_t>(w * 4), static_cast<std::uint32_t>(h * 4));
    zwlr_virtual_pointer_v1_frame(s->pointer);
    wl_display_roundtrip(s->display);
}

void SwaySession::Client::click(std::uint32_t button) {
    // Press and release each end their own frame so the compositor sees two separate button
    // events.
    zwlr_virtual_pointer_v1_button(s->pointer, s->now(), button, WL_POINTER_BUTTON_STATE_PRESSED);
    zwlr_virtual_pointer_v1_frame(s->pointer);
    zwlr_virtual_pointer_v1_button(s->pointer, s->now(), button, WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(s->pointer);
    wl_display_roundtrip(s->display);
}

// With clicks nonzero it is a wheel scroll of that many discrete steps carrying points as its
// value, e.g. scroll(15, 1) is one step down; with clicks zero it is finger motion of points.
void SwaySession::Client::scroll(double points, int clicks) {
    const auto axis = WL_POINTER_AXIS_VERTICAL_SCROLL;
    zwlr_virtual_pointer_v1_axis_source(s->pointer,
                                        clicks ? WL_POINTER_AXIS_SOURCE_WHEEL : WL_POINTER_AXIS_SOURCE_FINGER);
    if (clicks)
        zwlr_virtual_pointer_v1_axis_discrete(s->pointer, s->now(), axis, wl_fixed_from_double(points), clicks);
    else
        zwlr_virtual_pointer_v1_axis(s->pointer, s->now(), axis, wl_fixed_from_double(points));
    zwlr_virtual_pointer_v1_frame(s->pointer);
    if (!clicks) {
        // A finger scroll is ended by a stop in a frame of its own, as a lifted finger would end
        // it.
        zwlr_virtual_pointer_v1_axis_source(s->pointer, WL_POINTER_AXIS_SOURCE_FINGER);
        zwlr_virtual_pointer_v1_axis_stop(s->pointer, s->now(), axis);
        zwlr_virtual_pointer_v1_frame(s->pointer);
    }
    wl_display_roundtrip(s->display);
}

void SwaySession::Client::shiftClick() {
    // A virtual keyboard states its modifiers itself (a real one's follow its keys): Shift is bit 0.
    zwp_virtual_keyboard_v1_key(s->keyboard, s->now(), KEY_LEFTSHIFT, WL_KEYBOARD_KEY_STATE_PRESSED);
    // Depressed modifiers 1 is Shift; the roundtrip makes the compositor apply it before the
    // button arrives.
    zwp_virtual_keyboard_v1_modifiers(s->keyboard, 1, 0, 0, 0);
    wl_display_roundtrip(s->display);
    click();
    zwp_virtual_keyboard_v1_key(s->keyboard, s->now(), KEY_LEFTSHIFT, WL_KEYBOARD_KEY_STATE_RELEASED);
    // Release and cleared modifiers follow the click so later input carries no Shift.
    zwp_virtual_keyboard_v1_modifiers(s->keyboard, 0, 0, 0, 0);
    wl_display_roundtrip(s->display);
}

void SwaySession::Client::key(std::uint32_t evdevCode) {
    // Press and release with no modifier change, then one roundtrip for both.
    zwp_virtual_keyboard_v1_key(s->keyboard, s->now(), evdevCode, WL_KEYBOARD_KEY_STATE_PRESSED);
    zwp_virtual_keyboard_v1_key(s->keyboard, s->now(), evdevCode, WL_KEYBOARD_KEY_STATE_RELEASED);
    wl_display_roundtrip(s->display);
}

}  // namespace WaylandTests
