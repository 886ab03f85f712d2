// A native Wayland window of one colour (xdg-shell, shared memory), for the
// picker's tests: `wayland-colour-window RRGGBB`. It redraws at whatever size
// the compositor gives it and runs until killed.

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <wayland/xdg-shell-client-protocol.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// State shared with every listener through its data pointer. A width or height of zero means the
// compositor has not chosen that dimension yet.
struct Window {
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wm = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* xdgSurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    std::uint32_t colour = 0;
    int width = 0, height = 0;
    bool closed = false;
};

// Binds only the compositor, shared-memory and xdg_wm_base globals and ignores every other one.
// main checks all three after the first roundtrip.
void global(void* data, wl_registry* r, std::uint32_t name, const char* interface, std::uint32_t) {
    auto& w = *static_cast<Window*>(data);
    const std::string i = interface;
    if (i == wl_compositor_interface.name)
        w.compositor = static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4));
    else if (i == wl_shm_interface.name)
        w.shm = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
    else if (i == xdg_wm_base_interface.name)
        w.wm = static_cast<xdg_wm_base*>(wl_registry_bind(r, name, &xdg_wm_base_interface, 1));
}
void globalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistry = {global, globalRemove};

// The compositor pings to see whether the client is still responsive, so every ping is answered at
// once with the same serial.
void ping(void*, xdg_wm_base* wm, std::uint32_t serial) { xdg_wm_base_pong(wm, serial); }
const xdg_wm_base_listener kWm = {ping};

// Each draw makes a new buffer, and this frees it once the compositor releases it.
void releaseBuffer(void*, wl_buffer* b) { wl_buffer_destroy(b); }
const wl_buffer_listener kBuffer = {releaseBuffer};

void draw(Window& w) {
    // A zero dimension falls back to 400 by 300. For example, 400 wide gives a stride of 1600
    // bytes and, at 300 high, a size of 480000 bytes.
    const int width = w.width > 0 ? w.width : 400, height = w.height > 0 ? w.height : 300;
    const int stride = width * 4;
    const std::size_t size = static_cast<std::size_t>(stride) * height;
    const int fd = memfd_create("colour-window", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) < 0) std::exit(1);
    auto* px = static_cast<std::uint32_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (px == MAP_FAILED) std::exit(1);
    // Each pixel is 0xff in the top byte with the colour below it: 0x2A9D8F becomes 0xff2A9D8F.
    // XRGB8888 ignores that top byte.
    for (std::size_t i = 0; i < size / 4; ++i) px[i] = 0xff000000u | w.colour;
    munmap(px, size);
    wl_shm_pool* pool = wl_shm_create_pool(w.shm, fd, static_cast<std::int32_t>(size));
    wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
    // The buffer keeps the shared memory, so the pool and the descriptor can go once the buffer
    // exists.
    wl_shm_pool_destroy(pool);
    close(fd);
    wl_buffer_add_listener(buffer, &kBuffer, nullptr);
    wl_surface_attach(w.surface, buffer, 0, 0);
    wl_surface_damage_buffer(w.surface, 0, 0, width, height);
    wl_surface_commit(w.surface);
}

// The configure is acknowledged before the redraw. By this point any toplevel configure in the
// same sequence has already stored the new size.
void surfaceConfigure(void* data, xdg_surface* s, std::uint32_t serial) {
    xdg_surface_ack_configure(s, serial);
    draw(*static_cast<Window*>(data));
}
const xdg_surface_listener kSurface = {surfaceConfigure};

// Only records the size. Drawing waits for the xdg_surface configure that closes the sequence.
void toplevelConfigure(void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
    auto& w = *static_cast<Window*>(data);
    w.width = width, w.height = height;
}
void toplevelClose(void* data, xdg_toplevel*) { static_cast<Window*>(data)->closed = true; }
void toplevelBounds(void*, xdg_toplevel*, std::int32_t, std::int32_t) {}
void toplevelCapabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kToplevel = {toplevelConfigure, toplevelClose, toplevelBounds, toplevelCapabilities};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wayland-colour-window RRGGBB\n");
        return 2;
    }
    Window w;
    // Parses the argument as hexadecimal and keeps the low 24 bits. Input with no hex digits at
    // the start, such as "#2A9D8F", gives 0, which is black.
    w.colour = static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 16)) & 0xffffff;
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "wayland-colour-window: no Wayland display\n");
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistry, &w);
    // The roundtrip makes sure every global has been announced and bound before the check below.
    wl_display_roundtrip(display);
    if (!w.compositor || !w.shm || !w.wm) return 1;
    xdg_wm_base_add_listener(w.wm, &kWm, nullptr);
    w.surface = wl_compositor_create_surface(w.compositor);
    w.xdgSurface = xdg_wm_base_get_xdg_surface(w.wm, w.surface);
    xdg_surface_add_listener(w.xdgSurface, &kSurface, &w);
    w.toplevel = xdg_surface_get_toplevel(w.xdgSurface);
    xdg_toplevel_add_listener(w.toplevel, &kToplevel, &w);
    xdg_toplevel_set_app_id(w.toplevel, "vexil-test-native");
    // This first commit carries no buffer and asks the compositor for the first configure. Nothing
    // is drawn until that configure arrives.
    wl_surface_commit(w.surface);
    // Runs until the compositor sends close or dispatching fails.
    while (!w.closed && wl_display_dispatch(display) >= 0) {}
    wl_display_disconnect(display);
    return 0;
}
