/*
 * Lets a person pick a colour from any Wayland output through wlr-layer-shell and wlr-screencopy.
 * start connects, binds the globals and puts a clear overlay on each output to take the keys and
 * hide the pointer. It then captures each output, and redraws every overlay with its frozen
 * picture plus a magnifier under the pointer. Each Output points back to the one State that owns
 * the connection, and the listener callbacks reach it through that pointer. From then on the main
 * run loop pumps the connection, and a click or key ends the pick through finish. finish calls the
 * callback from the main queue, after the connection is closed or handed to a WaylandClipboard.
 */
#include "Platform/Wayland/OverlayPicker.h"

#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
// The generated header names a parameter `namespace`, a C++ keyword.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define namespace namespace_
#include <wayland/wlr-layer-shell-unstable-v1-client-protocol.h>
#undef namespace
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
#include <wayland/wlr-screencopy-unstable-v1-client-protocol.h>
#include <wayland/xdg-output-unstable-v1-client-protocol.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

#include "Platform/CoreGraphics/Cairo.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Wayland/OutputPicture.h"
#include "Platform/Wayland/WaylandClipboard.h"

namespace WaylandDisplay {

namespace {

using AppKit::DisplayPick;
// This timeout also bounds start's wait for the first configure of every overlay.
constexpr double kCaptureSeconds = 5;  // a compositor that never sends the frames must not hang the pick
// A short wait only: when the pointer does not enter an overlay in time, the capture goes ahead
// anyway.
constexpr double kPointerEnterSeconds = 0.3;

// Shared memory for one wl_buffer.
struct ShmBuffer {
    wl_buffer* buffer = nullptr;
    void* data = nullptr;
    std::size_t size = 0;
    int width = 0, height = 0, stride = 0;
    // True from an attach and commit until the compositor releases the buffer. redraw never draws
    // into a busy buffer.
    bool busy = false;
    ~ShmBuffer() {
        if (buffer) wl_buffer_destroy(buffer);
        if (data) munmap(data, size);
    }
    // The memfd is sized, mapped shared and given to a pool. The fd is closed once the pool has
    // it, and the pool is destroyed at once because the buffer made from it stays usable. Returns
    // false when any step fails, leaving what was made for the destructor.
    bool make(wl_shm* shm, int w, int h, int s, std::uint32_t format) {
        width = w, height = h, stride = s;
        // For example, 1920 pixels at 4 bytes is a stride of 7680, and 1080 rows of that is
        // 8,294,400 bytes.
        size = static_cast<std::size_t>(stride) * height;
        const int fd = memfd_create("vexil-picker", MFD_CLOEXEC);
        if (fd < 0) return false;
        if (ftruncate(fd, static_cast<off_t>(size)) < 0) {
            close(fd);
            return false;
        }
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            close(fd);
            return false;
        }
        data = p;
        wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(size));
        buffer = wl_shm_pool_create_buffer(pool, 0, w, h, s, format);
        wl_shm_pool_destroy(pool);
        close(fd);
        return buffer != nullptr;
    }
};

}  // namespace

struct Output {
    // The State this output belongs to: the output, frame and layer callbacks get only the Output,
    // and reach the shared state through this.
    OverlayPicker::State* owner = nullptr;
    std::uint32_t name = 0;
    wl_output* output = nullptr;
    zxdg_output_v1* xdgOutput = nullptr;
    int transform = 0, scale = 1;
    int modeWidth = 0, modeHeight = 0;
    int logicalWidth = 0, logicalHeight = 0;  // from xdg-output; 0: from the mode and scale
    // The capture.
    zwlr_screencopy_frame_v1* frame = nullptr;
    std::unique_ptr<ShmBuffer> capture;
    std::uint32_t captureFormat = 0;
    // `captured` is set once the frame has ended, either ready or failed, and start's wait for the
    // capture watches it. `captureFailed` says no picture came of it.
    bool yInverted = false, captured = false, captureFailed = false, bufferAnnounced = false;
    std::optional<OutputPicture> picture;
    // The overlay.
    wl_surface* surface = nullptr;
    zwlr_layer_surface_v1* layer = nullptr;
    // The overlay's drawing buffers are this size times `scale`.
    int width = 0, height = 0;  // logical size the compositor gave the overlay
    // Set by pointer, key and configure changes; pump redraws dirty outputs, and redraw clears the
    // flag only once it has a free buffer to draw into.
    bool configured = false, dirty = true;
    // At most three at a time. A buffer the compositor still holds stays in the list until a
    // redraw finds it free.
    std::vector<std::unique_ptr<ShmBuffer>> buffers;

    ~Output() {
        if (frame) zwlr_screencopy_frame_v1_destroy(frame);
        buffers.clear();
        capture.reset();
        if (layer) zwlr_layer_surface_v1_destroy(layer);
        if (surface) wl_surface_destroy(surface);
        if (xdgOutput) zxdg_output_v1_destroy(xdgOutput);
        if (output) wl_output_release(output);
    }
    // Without an xdg-output size, the mode is swapped for the odd (quarter-turn) transforms and
    // divided by the scale: a 3840×2160 mode at transform 1 and scale 2 gives 1080. The result is
    // at least 1, so pickPoint never divides by zero.
    int logicalW() const {
        if (logicalWidth > 0) return logicalWidth;
        const int w = transform % 2 ? modeHeight : modeWidth;
        return std::max(1, w / std::max(1, scale));
    }
    int logicalH() const {
        if (logicalHeight > 0) return logicalHeight;
        const int h = transform % 2 ? modeWidth : modeHeight;
        return std::max(1, h / std::max(1, scale));
    }
};

struct OverlayPicker::State {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    wl_seat* seat = nullptr;
    wl_pointer* pointer = nullptr;
    wl_keyboard* keyboard = nullptr;
    zwlr_screencopy_manager_v1* screencopy = nullptr;
    // The version actually bound. frameBuffer copies right away below version 3, and
    // frameBufferDone copies from version 3 on.
    std::uint32_t screencopyVersion = 0;
    zwlr_layer_shell_v1* layerShell = nullptr;
    zxdg_output_manager_v1* xdgOutputs = nullptr;
    wl_data_device_manager* dataDevices = nullptr;
    std::vector<std::unique_ptr<Output>> outputs;
    // The serial of the last click or key: the one that picked, once the pick has ended.
    std::uint32_t inputSerial = 0;
    // A pick ended with a colour: the connection is kept to set the clipboard
    // through the data device with that serial, until the caller takes it or
    // its callback has returned.
    bool keepForClipboard = false;
    std::unique_ptr<WaylandClipboard> clipboard;

    xkb_context* xkb = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* keys = nullptr;

    AppKit::DisplayMagnifier magnifier;
    // Shared by the tasks that call it: each Shift-click's and the end's call the one callback.
    std::shared_ptr<std::function<void(const DisplayPick&)>> done;
    // The picker holds itself through its state until finish moves this into the main-queue task,
    // so a caller may drop its own reference mid-pick.
    std::shared_ptr<OverlayPicker> keepAlive;
    // Set by finish; after it, pick, redraw and pump do nothing.
    bool ended = false;
    Foundation::RunLoop::SourceId source = 0, hook = 0;

    // Where the pick is: the overlay under the pointer and the position on it (logical), plus the arrows' nudge.
    Output* over = nullptr;
    bool pointerHidden = false;
    double pointerX = 0, pointerY = 0;
    // Arrow keys add to these, and pointer motion or an enter resets them to 0.
    int nudgeX = 0, nudgeY = 0;  // physical pixels

    // teardown nulls every handle it releases, so it may run twice: once from finish's task and
    // again here.
    ~State() { teardown(); }

    // The connection leaves the run loop and closes (never from inside one of its callbacks).
    void teardown() {
        if (hook) Foundation::RunLoop::main().removeBeforeWaitHook(hook);
        if (source) Foundation::RunLoop::main().removeSource(source);
        hook = source = 0;
        over = nullptr;
        // Destroying the outputs also destroys their frames, overlays and wl_outputs while the
        // connection is still open.
        outputs.clear();
        if (pointer) wl_pointer_release(pointer);
        if (keyboard) wl_keyboard_release(keyboard);
        if (keepForClipboard && display && seat && dataDevices) {
            // Everything else of the connection goes first (below).
            if (registry) wl_registry_destroy(registry), registry = nullptr;
            releaseAllButTheSeat();
            wl_seat_set_user_data(seat, nullptr);  // this state is not the seat's listener's any more
            clipboard = WaylandClipboard::adopt(display, seat, dataDevices, inputSerial);
            // From here on the clipboard owns these; the code below skips them as null.
            display = nullptr, seat = nullptr, dataDevices = nullptr;
        }
        keepForClipboard = false;
        if (seat) wl_seat_release(seat);
        if (dataDevices) wl_data_device_manager_destroy(dataDevices);
        // Harmless after the hand-off branch, which already nulled these globals.
        releaseAllButTheSeat();
        if (registry) wl_registry_destroy(registry);
        if (keys) xkb_state_unref(keys);
        if (keymap) xkb_keymap_unref(keymap);
        if (xkb) xkb_context_unref(xkb);
        // Disconnecting comes last, after every object made on the connection has been released.
        if (display) wl_display_disconnect(display);
        pointer = nullptr, keyboard = nullptr, seat = nullptr, dataDevices = nullptr, registry = nullptr;
        keys = nullptr, keymap = nullptr, xkb = nullptr, display = nullptr;
    }
    void releaseAllButTheSeat() {
        if (screencopy) zwlr_screencopy_manager_v1_destroy(screencopy);
        if (layerShell) zwlr_layer_shell_v1_destroy(layerShell);
        if (xdgOutputs) zxdg_output_manager_v1_destroy(xdgOutputs);
        if (shm) wl_shm_destroy(shm);
        if (compositor) wl_compositor_destroy(compositor);
        screencopy = nullptr, layerShell = nullptr, xdgOutputs = nullptr, shm = nullptr, compositor = nullptr;
    }

    // Reads and dispatches until `ready` or the deadline; false on a broken connection or the deadline.
    template <class Ready>
    bool dispatchUntil(Ready ready, double seconds) {
        // Follows libwayland's read protocol: prepare_read fails while events are queued, so those
        // are dispatched first; every successful prepare is then matched by exactly one read or
        // cancel. `ready` is checked again after dispatching, since those events may have met it.
        // The remaining time is checked before each poll, so a poll that times out makes the next
        // pass return false. With 5 seconds, the first poll waits at most 5000 ms.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!ready()) {
            while (wl_display_prepare_read(display) != 0)
                if (wl_display_dispatch_pending(display) < 0) return false;
            if (ready()) {
                wl_display_cancel_read(display);
                break;
            }
            // The requests made by the callbacks just dispatched must reach the compositor before
            // the poll waits on its answer.
            wl_display_flush(display);
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                wl_display_cancel_read(display);
                return false;
            }
            pollfd p{wl_display_get_fd(display), POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
                if (wl_display_read_events(display) < 0) return false;
            } else {
                wl_display_cancel_read(display);
            }
            if (wl_display_dispatch_pending(display) < 0) return false;
        }
        return true;
    }

    // Once: the overlays go, then `done` runs from the main queue (never inside a Wayland callback).
    void finish(DisplayPick result) {
        if (ended) return;
        ended = true;
        for (auto& o : outputs) {
            if (o->layer) zwlr_layer_surface_v1_destroy(o->layer), o->layer = nullptr;
            if (o->surface) wl_surface_destroy(o->surface), o->surface = nullptr;
        }
        if (display) wl_display_flush(display);
        // Only a picked colour keeps the connection, and only when there is a data device and a
        // seat to set the clipboard through.
        keepForClipboard = result.outcome == DisplayPick::Outcome::picked && dataDevices && seat;
        auto self = std::move(keepAlive);
        auto callback = std::move(done);
        // Whoever else holds the picker, its connection is closed by then
        // (or handed to the clipboard, which the callback may take): nothing
        // is left polling.
        Foundation::DispatchQueue::main()->async([self, state = this, callback, result] {
            state->teardown();
            if (callback && *callback) (*callback)(result);
            // A callback that wants the clipboard to outlive the pick takes it with takeClipboard;
            // otherwise it is dropped here.
            state->clipboard.reset();
        });
    }
    // A failure reports opaque black along with the reason.
    void fail(const std::string& why) { finish({DisplayPick::Outcome::failed, {0, 0, 0, 1}, why}); }

    // The physical pixel the pick stands on, in the output's picture.
    bool pickPoint(const Output& o, int& px, int& py) const {
        if (!o.picture) return false;
        const double sx = static_cast<double>(o.picture->width) / o.logicalW();
        const double sy = static_cast<double>(o.picture->height) / o.logicalH();
        px = std::clamp(static_cast<int>(std::floor(pointerX * sx)) + nudgeX, 0, o.picture->width - 1);
        py = std::clamp(static_cast<int>(std::floor(pointerY * sy)) + nudgeY, 0, o.picture->height - 1);
        return true;
    }

    // `goOn`: the colour is told and the overlays stay, for the next pick.
    void pick(bool goOn = false) {
        int px = 0, py = 0;
        // Nothing happens after the end, with no overlay under the pointer, or before that output
        // has a picture.
        if (ended || !over || !pickPoint(*over, px, py)) return;
        const std::uint32_t v = over->picture->at(px, py);
        DisplayPick result{DisplayPick::Outcome::picked,
                           {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0, 1},
                           {},
                           goOn};
        // Without `goOn` the pick ends here; finish runs the callback.
        if (!goOn) return finish(result);
        // From the main queue as the end is, so the colours and the end arrive in order.
        Foundation::DispatchQueue::main()->async([self = keepAlive, callback = done, result] {
            if (callback && *callback) (*callback)(result);
        });
    }
    bool shiftHeld() const {
        // False without a compiled keymap, so a Shift-click then ends the pick.
        return keys && xkb_state_mod_name_is_active(keys, XKB_MOD_NAME_SHIFT, XKB_STATE_MODS_EFFECTIVE) > 0;
    }

    void redraw(Output& o);
    // A non-blocking pass of dispatchUntil's loop (poll with a 0 timeout), run by the run-loop
    // source and before the loop waits. A broken connection fails the pick. Outputs marked dirty
    // by the dispatched events are then redrawn, and their commits flushed.
    void pump() {
        if (!display || ended) return;
        while (wl_display_prepare_read(display) != 0)
            if (wl_display_dispatch_pending(display) < 0) return fail("the Wayland connection broke");
        wl_display_flush(display);
        pollfd p{wl_display_get_fd(display), POLLIN, 0};
        if (poll(&p, 1, 0) > 0) {
            if (wl_display_read_events(display) < 0) return fail("the Wayland connection broke");
        } else {
            wl_display_cancel_read(display);
        }
        if (wl_display_dispatch_pending(display) < 0) return fail("the Wayland connection broke");
        for (auto& o : outputs)
            if (o->dirty) redraw(*o);
        wl_display_flush(display);
    }
};

namespace {

using State = OverlayPicker::State;

// --- outputs -------------------------------------------------------------------------------

void outputGeometry(void* data, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                    const char*, const char*, std::int32_t transform) {
    // Kept for logicalW/logicalH and for orienting the captured picture.
    static_cast<Output*>(data)->transform = transform;
}
void outputMode(void* data, wl_output*, std::uint32_t flags, std::int32_t w, std::int32_t h, std::int32_t) {
    // Only the current mode sets the size; the other modes listed are ignored.
    if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
    auto* o = static_cast<Output*>(data);
    o->modeWidth = w, o->modeHeight = h;
}
void outputDone(void*, wl_output*) {}
// A scale below 1 is read as 1, so the buffer-size and logical-size arithmetic stays positive.
void outputScale(void* data, wl_output*, std::int32_t scale) { static_cast<Output*>(data)->scale = std::max(1, scale); }
void outputText(void*, wl_output*, const char*) {}
// outputText fills both the name and the description slots.
const wl_output_listener kOutputListener = {outputGeometry, outputMode, outputDone,
                                            outputScale,    outputText, outputText};

void xdgPosition(void*, zxdg_output_v1*, std::int32_t, std::int32_t) {}
// This size takes the place of the mode-and-scale estimate in logicalW and logicalH.
void xdgSize(void* data, zxdg_output_v1*, std::int32_t w, std::int32_t h) {
    auto* o = static_cast<Output*>(data);
    o->logicalWidth = w, o->logicalHeight = h;
}
void xdgDone(void*, zxdg_output_v1*) {}
void xdgName(void*, zxdg_output_v1*, const char*) {}
void xdgDescription(void*, zxdg_output_v1*, const char*) {}
const zxdg_output_v1_listener kXdgOutputListener = {xdgPosition, xdgSize, xdgDone, xdgName, xdgDescription};

// --- capture -------------------------------------------------------------------------------

void frameCopyWhenKnown(Output& o) {
    // Issues the copy only when both the shared-memory buffer and the frame still exist.
    if (!o.capture || !o.frame) return;
    zwlr_screencopy_frame_v1_copy(o.frame, o.capture->buffer);
}
void frameBuffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t w, std::uint32_t h,
                 std::uint32_t stride) {
    auto* o = static_cast<Output*>(data);
    // A buffer event after the first one is skipped, and the buffer already made is kept.
    if (o->capture) return;  // one shared-memory offer is enough
    o->capture = std::make_unique<ShmBuffer>();
    o->captureFormat = format;
    // When the buffer cannot be made, the capture counts as failed; frameBufferDone, if it comes,
    // then ends it.
    if (!o->capture->make(o->owner->shm, static_cast<int>(w), static_cast<int>(h), static_cast<int>(stride), format)) {
        o->capture.reset();
        o->captureFailed = true;
        return;
    }
    if (o->owner->screencopyVersion < 3) frameCopyWhenKnown(*o);
}
void frameFlags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
    static_cast<Output*>(data)->yInverted = flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT;
}
// The buffer is turned into the oriented picture at once and then freed. An unreadable format
// gives no picture and counts as a failure, and `captured` is set either way so start's wait can
// end.
void frameReady(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {
    auto* o = static_cast<Output*>(data);
    o->captured = true;
    if (o->capture)
        o->picture =
            orientedPicture(static_cast<const std::uint8_t*>(o->capture->data), o->capture->width, o->capture->height,
                            o->capture->stride, o->captureFormat, o->yInverted, o->transform);
    if (!o->picture) o->captureFailed = true;
    o->capture.reset();
}
void frameFailed(void* data, zwlr_screencopy_frame_v1*) {
    auto* o = static_cast<Output*>(data);
    o->captured = true;
    o->captureFailed = true;
}
// Only shared-memory copies are used, so damage and dmabuf offers are ignored.
void frameDamage(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void frameDmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
// Marks the end of the buffer offers. No buffer and no failure so far means no shared-memory
// format was offered. A failed capture is also marked captured here, since no ready or failed
// event follows a copy never asked for.
void frameBufferDone(void* data, zwlr_screencopy_frame_v1*) {
    auto* o = static_cast<Output*>(data);
    if (!o->capture && !o->captureFailed) o->captureFailed = true;  // no shared-memory format offered
    if (o->capture) frameCopyWhenKnown(*o);
    if (o->captureFailed) o->captured = true;
}
const zwlr_screencopy_frame_v1_listener kFrameListener = {frameBuffer, frameFlags,  frameReady,     frameFailed,
                                                          frameDamage, frameDmabuf, frameBufferDone};

// --- overlay -------------------------------------------------------------------------------

void layerConfigure(void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial, std::uint32_t w, std::uint32_t h) {
    auto* o = static_cast<Output*>(data);
    // The configure must be acked before the surface's next commit, which redraw makes at once.
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    o->width = static_cast<int>(w), o->height = static_cast<int>(h);
    o->configured = true;
    o->dirty = true;
    // Draws right away so the first commit after the configure carries a buffer of the configured
    // size.
    o->owner->redraw(*o);
}
void layerClosed(void* data, zwlr_layer_surface_v1*) {
    // The compositor took the overlay away (its output went): the pick ends without a colour.
    static_cast<Output*>(data)->owner->finish({DisplayPick::Outcome::cancelled, {0, 0, 0, 1}, {}});
}
const zwlr_layer_surface_v1_listener kLayerListener = {layerConfigure, layerClosed};

// The compositor has finished reading this buffer, so redraw may draw into it again.
void bufferRelease(void* data, wl_buffer*) { static_cast<ShmBuffer*>(data)->busy = false; }
const wl_buffer_listener kBufferListener = {bufferRelease};

// --- input ---------------------------------------------------------------------------------

Output* outputOfSurface(State& s, wl_surface* surface) {
    // After finish the surfaces are null, so events for them find no output.
    for (auto& o : s.outputs)
        if (o->surface && o->surface == surface) return o.get();
    return nullptr;
}
void pointerEnter(void* data, wl_pointer* p, std::uint32_t serial, wl_surface* surface, wl_fixed_t x, wl_fixed_t y) {
    auto& s = *static_cast<State*>(data);
    // A null cursor surface hides the pointer; this needs the serial of this enter.
    wl_pointer_set_cursor(p, serial, nullptr, 0, 0);  // the magnifier is the pointer
    s.pointerHidden = true;
    // Both the overlay left and the one entered are marked dirty, so the magnifier leaves the
    // first and shows on the second.
    if (s.over) s.over->dirty = true;
    s.over = outputOfSurface(s, surface);
    s.pointerX = wl_fixed_to_double(x), s.pointerY = wl_fixed_to_double(y);
    s.nudgeX = s.nudgeY = 0;
    if (s.over) s.over->dirty = true;
}
void pointerLeave(void* data, wl_pointer*, std::uint32_t, wl_surface* surface) {
    auto& s = *static_cast<State*>(data);
    // A leave for a surface other than `over` changes nothing.
    if (s.over && s.over->surface == surface) {
        s.over->dirty = true;
        s.over = nullptr;
    }
}
void pointerMotion(void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
    auto& s = *static_cast<State*>(data);
    s.pointerX = wl_fixed_to_double(x), s.pointerY = wl_fixed_to_double(y);
    // Moving the pointer drops any arrow-key nudge.
    s.nudgeX = s.nudgeY = 0;
    if (s.over) s.over->dirty = true;
}
void pointerButton(void* data, wl_pointer*, std::uint32_t serial, std::uint32_t, std::uint32_t button,
                   std::uint32_t state) {
    auto& s = *static_cast<State*>(data);
    // Recorded for every button press or release, so the clipboard later gets the serial of the
    // click that picked.
    s.inputSerial = serial;
    // As the magnifier on X: the left button's release picks; with Shift the pick goes on.
    if (button == BTN_LEFT && state == WL_POINTER_BUTTON_STATE_RELEASED) s.pick(s.shiftHeld());
}
void pointerAxis(void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {}
void pointerFrame(void*, wl_pointer*) {}
void pointerAxisSource(void*, wl_pointer*, std::uint32_t) {}
void pointerAxisStop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
void pointerAxisDiscrete(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
const wl_pointer_listener kPointerListener = {
    pointerEnter, pointerLeave,      pointerMotion,   pointerButton,       pointerAxis,
    pointerFrame, pointerAxisSource, pointerAxisStop, pointerAxisDiscrete, pointerAxisDiscrete};

// The keymap is mapped read-only, compiled, and put in place of the old keymap and state only when
// it compiles. Without an xkb context it is ignored. The fd is closed in every case.
void keyboardKeymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd, std::uint32_t size) {
    auto& s = *static_cast<State*>(data);
    if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && s.xkb) {
        void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (map != MAP_FAILED) {
            xkb_keymap* keymap = xkb_keymap_new_from_string(s.xkb, static_cast<const char*>(map),
                                                            XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
            munmap(map, size);
            if (keymap) {
                if (s.keys) xkb_state_unref(s.keys);
                if (s.keymap) xkb_keymap_unref(s.keymap);
                s.keymap = keymap;
                s.keys = xkb_state_new(keymap);
            }
        }
    }
    close(fd);
}
void keyboardEnter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
void keyboardLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void keyboardKey(void* data, wl_keyboard*, std::uint32_t serial, std::uint32_t, std::uint32_t key,
                 std::uint32_t state) {
    auto& s = *static_cast<State*>(data);
    // Only presses act; releases are ignored.
    if (state != WL_KEYBOARD_KEY_STATE_PRESSED) return;
    s.inputSerial = serial;
    // Without a keymap the evdev codes of the standard keys still mean them.
    xkb_keysym_t sym = XKB_KEY_NoSymbol;
    // xkb keycodes are the evdev codes plus 8.
    if (s.keys) sym = xkb_state_key_get_one_sym(s.keys, key + 8);
    // Matches the keysym, or the raw evdev code when there is no keymap. Keypad Enter below
    // matches only through a keymap.
    auto is = [&](xkb_keysym_t want, std::uint32_t code) { return sym == want || (!s.keys && key == code); };
    // Escape ends the pick without a colour.
    if (is(XKB_KEY_Escape, KEY_ESC)) return s.finish({DisplayPick::Outcome::cancelled, {0, 0, 0, 1}, {}});
    // Enter and Space pick and end the pick, whether or not Shift is held.
    if (is(XKB_KEY_Return, KEY_ENTER) || sym == XKB_KEY_KP_Enter || is(XKB_KEY_space, KEY_SPACE)) return s.pick();
    int dx = 0, dy = 0;
    if (is(XKB_KEY_Left, KEY_LEFT)) dx = -1;
    if (is(XKB_KEY_Right, KEY_RIGHT)) dx = 1;
    if (is(XKB_KEY_Up, KEY_UP)) dy = -1;
    if (is(XKB_KEY_Down, KEY_DOWN)) dy = 1;
    // Each press moves the pick by one physical pixel, and only while the pointer is over an
    // overlay. Three presses of Right make nudgeX 3, which pickPoint adds before clamping.
    if ((dx || dy) && s.over) {
        s.nudgeX += dx, s.nudgeY += dy;
        s.over->dirty = true;
    }
}
void keyboardModifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed, std::uint32_t latched,
                       std::uint32_t locked, std::uint32_t group) {
    auto& s = *static_cast<State*>(data);
    // Keeps the Shift state current for shiftHeld.
    if (s.keys) xkb_state_update_mask(s.keys, depressed, latched, locked, 0, 0, group);
}
// No key repeat is run, so a held arrow key moves the pick only once.
void keyboardRepeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener kKeyboardListener = {keyboardKeymap, keyboardEnter,     keyboardLeave,
                                                keyboardKey,    keyboardModifiers, keyboardRepeat};

void seatCapabilities(void* data, wl_seat* seat, std::uint32_t caps) {
    // After the hand-off, teardown sets the seat's user data to null, and later events must not
    // touch this state.
    if (!data) return;  // the seat went with the connection to the clipboard
    auto& s = *static_cast<State*>(data);
    // A pointer and a keyboard are each made at most once, however often the capabilities are sent
    // again.
    if ((caps & WL_SEAT_CAPABILITY_POINTER) && !s.pointer) {
        s.pointer = wl_seat_get_pointer(seat);
        wl_pointer_add_listener(s.pointer, &kPointerListener, &s);
    }
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !s.keyboard) {
        s.keyboard = wl_seat_get_keyboard(seat);
        wl_keyboard_add_listener(s.keyboard, &kKeyboardListener, &s);
    }
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener kSeatListener = {seatCapabilities, seatName};

// --- globals -------------------------------------------------------------------------------

void registryGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                    std::uint32_t version) {
    auto& s = *static_cast<State*>(data);
    const std::string i = interface;
    auto bind = [&](const wl_interface* iface, std::uint32_t most) {
        // Binds the lower of the offered version and the highest version this code handles.
        return wl_registry_bind(registry, name, iface, std::min(version, most));
    };
    if (i == wl_compositor_interface.name) {
        s.compositor = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
    } else if (i == wl_shm_interface.name) {
        s.shm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
    } else if (i == wl_seat_interface.name && !s.seat && version >= 5) {
        s.seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 5));
        wl_seat_add_listener(s.seat, &kSeatListener, &s);
    } else if (i == wl_output_interface.name && version >= 3) {
        auto o = std::make_unique<Output>();
        o->owner = &s;
        o->name = name;
        o->output = static_cast<wl_output*>(bind(&wl_output_interface, 3));
        wl_output_add_listener(o->output, &kOutputListener, o.get());
        s.outputs.push_back(std::move(o));
    } else if (i == zwlr_screencopy_manager_v1_interface.name) {
        // Stored with the same cap as the bind, so the frame handlers know which version's events
        // arrive.
        s.screencopyVersion = std::min(version, 3u);
        s.screencopy = static_cast<zwlr_screencopy_manager_v1*>(bind(&zwlr_screencopy_manager_v1_interface, 3));
    } else if (i == zwlr_layer_shell_v1_interface.name) {
        s.layerShell = static_cast<zwlr_layer_shell_v1*>(bind(&zwlr_layer_shell_v1_interface, 3));
    } else if (i == zxdg_output_manager_v1_interface.name) {
        s.xdgOutputs = static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, 2));
    } else if (i == wl_data_device_manager_interface.name) {
        s.dataDevices = static_cast<wl_data_device_manager*>(bind(&wl_data_device_manager_interface, 3));
    }
}
// Only an output whose overlay still exists during the pick ends it. Any other removal leaves the
// list as it is.
void registryRemove(void* data, wl_registry*, std::uint32_t name) {
    auto& s = *static_cast<State*>(data);
    for (auto& o : s.outputs)
        if (o->name == name && !s.ended && o->surface) {
            // An output went mid-pick: its overlay goes with it; the pick ends without a colour.
            s.finish({DisplayPick::Outcome::cancelled, {0, 0, 0, 1}, {}});
            return;
        }
}
const wl_registry_listener kRegistryListener = {registryGlobal, registryRemove};

}  // namespace

void OverlayPicker::State::redraw(Output& o) {
    // Nothing is drawn after the end, before the first configure, without a surface, or at zero
    // size.
    if (ended || !o.configured || !o.surface || o.width <= 0 || o.height <= 0) return;
    const int scale = std::max(1, o.scale);
    // The buffer holds physical pixels: a 1280×720 overlay at scale 2 gets a 2560×1440 buffer with
    // a 10240-byte stride.
    const int bw = o.width * scale, bh = o.height * scale;
    ShmBuffer* target = nullptr;
    for (auto& b : o.buffers)
        if (!b->busy && b->width == bw && b->height == bh) target = b.get();
    if (!target) {
        // Free buffers of another size (the overlay was resized) are of no more use.
        o.buffers.erase(std::remove_if(o.buffers.begin(), o.buffers.end(),
                                       [&](const auto& b) { return !b->busy && (b->width != bw || b->height != bh); }),
                        o.buffers.end());
        // While three buffers are busy, the output stays dirty, and the pump after a release draws
        // it.
        if (o.buffers.size() >= 3) return;  // all in the compositor's hands: drawn on release
        auto b = std::make_unique<ShmBuffer>();
        // Running out of shared memory ends the pick.
        if (!b->make(shm, bw, bh, bw * 4, WL_SHM_FORMAT_ARGB8888)) return fail("no shared memory for the picker");
        wl_buffer_add_listener(b->buffer, &kBufferListener, b.get());
        target = b.get();
        o.buffers.push_back(std::move(b));
    }
    // The flag is cleared before drawing, since a buffer is now certain to be drawn into.
    o.dirty = false;
    // Cairo draws straight into the shared memory the compositor will read.
    cairo_surface_t* surface = cairo_image_surface_create_for_data(static_cast<unsigned char*>(target->data),
                                                                   CAIRO_FORMAT_ARGB32, bw, bh, target->stride);
    cairo_t* cr = cairo_create(surface);
    auto present = [&] {
        // The buffer scale tells the compositor the buffer is `scale` times the logical size. The
        // whole buffer is marked damaged, and it stays busy until released.
        wl_surface_set_buffer_scale(o.surface, scale);
        wl_surface_attach(o.surface, target->buffer, 0, 0);
        wl_surface_damage_buffer(o.surface, 0, 0, bw, bh);
        wl_surface_commit(o.surface);
        target->busy = true;
    };
    // Before the capture, a fully transparent overlay still takes the pointer and the keys.
    if (!o.picture) {
        // Before the capture: a clear overlay that only takes the pointer (to hide it) and the keys.
        cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        present();
        return;
    }
    // The frozen picture, stretched to the overlay's buffer (pixel for pixel at an integer scale).
    const OutputPicture& pic = *o.picture;
    // The picture's 0x00RRGGBB entries are read as RGB24, whose top byte cairo ignores. The
    // const_cast is needed only because cairo's creator takes a non-const pointer; the pixels are
    // used only as a source.
    cairo_surface_t* frozen = cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(pic.pixels.data())), CAIRO_FORMAT_RGB24, pic.width,
        pic.height, pic.width * 4);
    cairo_save(cr);
    // With a 2560-wide picture and a 2560-wide buffer the factor is 1; nearest filtering keeps
    // pixels sharp when it is not a whole number.
    cairo_scale(cr, static_cast<double>(bw) / pic.width, static_cast<double>(bh) / pic.height);
    cairo_set_source_surface(cr, frozen, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    // SOURCE replaces every pixel, so the magnifier drawn in the last frame is gone.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(frozen);
    int px = 0, py = 0;
    // The magnifier shows only on the overlay under the pointer, and only when it has a paint
    // function.
    if (over == &o && magnifier.paint && pickPoint(o, px, py)) {
        const int n = AppKit::DisplayMagnifier::kMagnifiedPixels;
        auto area = std::make_shared<CoreGraphics::Image>(n, n);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                // The grid is centred on the pick point at index n/2; were n 9, it would span px-4
                // to px+4.
                const int sx = px - n / 2 + x, sy = py - n / 2 + y;
                const bool inside = sx >= 0 && sy >= 0 && sx < pic.width && sy < pic.height;
                const std::uint32_t v = inside ? pic.at(sx, sy) : 0;  // beyond the output: black, as off an X screen
                area->setPixel(x, y, {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0, 1});
            }
        // Centred on the picked pixel, in the overlay's points (y up from its bottom for the shared renderer).
        const double cx = (px + 0.5) * o.logicalW() / pic.width, cy = (py + 0.5) * o.logicalH() / pic.height;
        CoreGraphics::CairoContext ctx(cr, o.height, scale);
        // `o.height - cy` turns the top-down pointer y into the bottom-up y the renderer draws in.
        ctx.translate(cx - magnifier.size.width / 2, (o.height - cy) - magnifier.size.height / 2);
        magnifier.paint(ctx, area);
    }
    cairo_destroy(cr);
    // Cairo's drawing must be in the shared memory before the commit hands it to the compositor.
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
    present();
}

OverlayPicker::OverlayPicker(std::unique_ptr<State> s) : s_(std::move(s)) {}
OverlayPicker::~OverlayPicker() = default;

std::size_t OverlayPicker::overlaysShown() const {
    std::size_t n = 0;
    // Counts overlays that exist and have been configured; this is 0 once finish has destroyed
    // them.
    for (const auto& o : s_->outputs) n += o->surface && o->configured;
    return n;
}

// False once teardown has disconnected the connection or handed it to the clipboard.
bool OverlayPicker::connectionOpen() const { return s_->display != nullptr; }

// A callback may call this to keep the clipboard; otherwise finish's task drops it right after the
// callback returns.
std::unique_ptr<WaylandClipboard> OverlayPicker::takeClipboard() { return std::move(s_->clipboard); }

std::shared_ptr<OverlayPicker> OverlayPicker::start(const AppKit::DisplayMagnifier& magnifier,
                                                    std::function<void(const AppKit::DisplayPick&)> done,
                                                    std::string* why) {
    // Before the picker exists, failures return null with a reason and never call `done`. Once it
    // exists, they go through fail, and the picker is returned.
    auto refuse = [&](const std::string& reason) -> std::shared_ptr<OverlayPicker> {
        if (why) *why = reason;
        return nullptr;
    };
    auto s = std::make_unique<State>();
    s->display = wl_display_connect(nullptr);
    if (!s->display) return refuse("no Wayland connection");
    s->registry = wl_display_get_registry(s->display);
    wl_registry_add_listener(s->registry, &kRegistryListener, s.get());
    // The first roundtrip delivers the globals, and registryGlobal binds them.
    if (wl_display_roundtrip(s->display) < 0) return refuse("the Wayland connection broke");
    if (!s->screencopy || !s->layerShell) return refuse("the compositor offers no screencopy and layer-shell");
    if (!s->compositor || !s->shm || !s->seat || s->outputs.empty())
        return refuse("the compositor offers no surfaces, shared memory, seat or outputs");
    if (s->xdgOutputs)
        for (auto& o : s->outputs) {
            o->xdgOutput = zxdg_output_manager_v1_get_xdg_output(s->xdgOutputs, o->output);
            zxdg_output_v1_add_listener(o->xdgOutput, &kXdgOutputListener, o.get());
        }
    // The second roundtrip delivers the modes, scales, transforms and xdg sizes. It also delivers
    // the seat's capabilities, which create the pointer and keyboard that the checks below rely
    // on.
    if (wl_display_roundtrip(s->display) < 0) return refuse("the Wayland connection broke");
    // keyboardKeymap compiles a keymap only once this context exists.
    s->xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    s->magnifier = magnifier;
    s->done = std::make_shared<std::function<void(const AppKit::DisplayPick&)>>(std::move(done));

    State* raw = s.get();
    std::shared_ptr<OverlayPicker> picker(new OverlayPicker(std::move(s)));
    raw->keepAlive = picker;

    // Without a pointer or a keyboard nothing could ever end the pick: an overlay would cover the screen for good.
    if (!raw->pointer && !raw->keyboard) {
        raw->fail("there is no pointer or keyboard to pick with");
        return picker;
    }

    // First a clear overlay on every output: it takes the keys, and hides the
    // pointer, which a compositor drawing it in software would leave in the capture.
    for (auto& o : raw->outputs) {
        // Each overlay is anchored to all four edges, so the compositor sizes it to the whole
        // output. The commit carries no buffer, so that the first configure comes.
        o->surface = wl_compositor_create_surface(raw->compositor);
        o->layer = zwlr_layer_shell_v1_get_layer_surface(raw->layerShell, o->surface, o->output,
                                                         ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "vexil-picker");
        zwlr_layer_surface_v1_add_listener(o->layer, &kLayerListener, o.get());
        zwlr_layer_surface_v1_set_anchor(o->layer,
                                         ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                                             ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
        zwlr_layer_surface_v1_set_exclusive_zone(o->layer, -1);  // over panels too
        // The overlay takes the keyboard, so Escape, Enter and the arrows reach the picker.
        zwlr_layer_surface_v1_set_keyboard_interactivity(o->layer, 1);
        wl_surface_commit(o->surface);
    }
    // An overlay whose layer finish has destroyed counts as done, so the wait can end.
    if (!raw->dispatchUntil(
            [raw] {
                return std::all_of(raw->outputs.begin(), raw->outputs.end(),
                                   [](const auto& o) { return o->configured || !o->layer; });
            },
            kCaptureSeconds)) {
        raw->fail("the compositor did not show the picker");
        return picker;
    }
    // The pointer is hidden once it enters an overlay; one not over any output never does.
    raw->dispatchUntil([raw] { return raw->pointerHidden || !raw->pointer; }, kPointerEnterSeconds);
    // The compositor has handled the hidden cursor and the clear overlays once this roundtrip
    // returns, before any capture is asked for.
    wl_display_roundtrip(raw->display);
    // Then every output, as the person sees it less the pointer: the picture picked from.
    for (auto& o : raw->outputs) {
        // The 0 leaves the cursor out of the capture.
        o->frame = zwlr_screencopy_manager_v1_capture_output(raw->screencopy, 0, o->output);
        zwlr_screencopy_frame_v1_add_listener(o->frame, &kFrameListener, o.get());
    }
    const bool allCaptured = raw->dispatchUntil(
        [raw] {
            return std::all_of(raw->outputs.begin(), raw->outputs.end(), [](const auto& o) { return o->captured; });
        },
        kCaptureSeconds);
    // Frames are destroyed whether they finished or not, so no late event reaches them.
    for (auto& o : raw->outputs) {
        if (o->frame) zwlr_screencopy_frame_v1_destroy(o->frame);
        o->frame = nullptr;
    }
    if (!allCaptured) {
        raw->fail("the compositor did not hand over the screen's picture");
        return picker;
    }
    // Any output left without a picture fails the whole pick.
    for (auto& o : raw->outputs)
        if (o->captureFailed || !o->picture) {
            raw->fail("the compositor refused to copy the screen");
            return picker;
        }

    // From here on every overlay shows its frozen picture in place of the clear one.
    for (auto& o : raw->outputs) raw->redraw(*o);
    wl_display_flush(raw->display);

    auto& loop = Foundation::RunLoop::main();
    std::weak_ptr<OverlayPicker> weak = picker;
    // The source holds only a weak pointer, so it does not keep the picker alive. On an error
    // flag, the source id is zeroed first, because the run loop removes the source itself, and the
    // pick fails.
    raw->source = loop.addSource(wl_display_get_fd(raw->display), POLLIN, [weak](short revents) {
        auto me = weak.lock();
        if (!me) return;
        me->s_->pump();
        if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            me->s_->source = 0;  // the run loop drops it after this call
            me->s_->fail("the Wayland connection broke");
        }
    });
    // Runs pump before each wait of the main loop, so events already queued are dispatched and
    // requests made since are flushed.
    raw->hook = loop.addBeforeWaitHook([weak] {
        if (auto me = weak.lock()) me->s_->pump();
    });
    return picker;
}

}  // namespace WaylandDisplay
