/*
 * Renders the model screen into an image in three layers, drawn in this order: each screen that
 * meets the region gets the desktop colour and the optional picture, then the status bar strip,
 * then the application's windows in screen order. Each window is drawn by drawWindow, which puts
 * the shadow down first and then the window's own drawing as one group faded by its alpha.
 * renderScreen sets up scale and offset once, so every later step works in model coordinates.
 * writeScreenPNG only adds the file step.
 */
#include "Platform/AppKit/ScreenCompositor.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/NSStatusBar.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/CoreGraphics/Cairo.h"

namespace AppKit {
namespace {

constexpr RGBA kMenuBarColor{0.96, 0.96, 0.96, 0.88};
constexpr RGBA kMenuBarEdge{0, 0, 0, 0.18};

// A soft shadow below and around a window: a few widening translucent outlines.
void drawShadow(CoreGraphics::CairoContext& ctx, CGRect frame, double alpha) {
    constexpr int kSteps = 6;
    // Runs from the widest outline to the narrowest; outline i grows the frame by i points on
    // every side and drops it 3 points (y up). The layers pile up, so the shadow is darkest next
    // to the window: six coats of 0.035 at full alpha.
    for (int i = kSteps; i >= 1; --i) {
        const CGRect r = CoreGraphics::CGRectOffset(CoreGraphics::CGRectInset(frame, -i, -i), 0, -3);
        ctx.fillRoundedRect(r, i + 2.0, RGBA{0, 0, 0, 0.035 * alpha});
    }
}

void drawWindow(CoreGraphics::CairoContext& ctx, NSWindow& window) {
    const CGRect frame = window.frame();
    const double alpha = std::clamp(window.alphaValue(), 0.0, 1.0);
    // A window with an empty frame or an alpha of zero or less leaves no mark, not even its
    // shadow.
    if (frame.isEmpty() || alpha <= 0) return;
    if (window.hasShadow) drawShadow(ctx, frame, alpha);
    ctx.save();
    ctx.translate(frame.origin.x, frame.origin.y);
    // The window draws from its own bottom-left origin, and the clip keeps its drawing inside the
    // frame.
    ctx.clipToRect(CGRectMake(0, 0, frame.width(), frame.height()));
    // The window fades as one picture: its overlapping parts do not show through each other.
    cairo_t* cr = ctx.cairo();
    cairo_push_group(cr);
    window.draw(ctx);
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, alpha);
    ctx.restore();
}

}  // namespace

CoreGraphics::Image renderScreen(const ScreenRenderOptions& options) {
    const auto screens = NSScreen::screens();
    // An index past the last screen gives an empty image.
    if (options.screen >= screens.size()) return {};
    const CGRect region = options.region.value_or(screens[options.screen]->frame());
    // A scale of zero or less is treated as 1.
    const double scale = options.scale > 0 ? options.scale : 1;
    // Example: a 1440 by 900 region at scale 1.5 gives a 2160 by 1350 image.
    const int width = static_cast<int>(std::lround(region.width() * scale));
    const int height = static_cast<int>(std::lround(region.height() * scale));
    if (width <= 0 || height <= 0) return {};

    CoreGraphics::ImageContext ctx(width, height);
    ctx.scale(scale, scale);
    // The scale is set first, so the offset is in points: the region's origin lands on pixel (0,
    // 0).
    ctx.translate(-region.origin.x, -region.origin.y);  // model coordinates from here on

    for (const auto& screen : screens) {
        const CGRect frame = screen->frame();
        if (CoreGraphics::CGRectIntersection(frame, region).isEmpty()) continue;
        const auto& picture = options.desktopPicture;
        if (picture && !picture->empty()) {
            // Sizes are compared after rounding the frame to whole points; drawImage is told
            // whether they differ.
            const bool exact =
                picture->width() == std::lround(frame.width()) && picture->height() == std::lround(frame.height());
            ctx.fillRect(frame, kDesktopColor);  // under a picture with transparent parts
            ctx.drawImage(*picture, frame, !exact);
        } else {
            ctx.fillRect(frame, kDesktopColor);
        }
    }

    const CGRect bar = NSStatusBar::systemStatusBar().barFrame();
    if (!bar.isEmpty()) {
        ctx.fillRect(bar, kMenuBarColor);
        // A one-point line along the bar's minimum-y edge, which is its bottom in y-up
        // coordinates.
        ctx.fillRect(CGRectMake(bar.minX(), bar.minY(), bar.width(), 1), kMenuBarEdge);
    }

    for (const auto& window : NSApplication::shared().windowsInScreenOrder()) {
        if (!window) continue;
        // Windows with sharing type none are left out only when a window number to exclude is also
        // given.
        if (options.excludeWindowNumber != 0 &&
            (window->windowNumber() == options.excludeWindowNumber || window->sharingType == NSWindowSharingType::none))
            continue;
        drawWindow(ctx, *window);
    }
    return ctx.image();
}

bool writeScreenPNG(const std::string& path, const ScreenRenderOptions& options) {
    const CoreGraphics::Image image = renderScreen(options);
    // An empty render returns false without writing a file.
    return !image.empty() && image.writePNG(path);
}

}  // namespace AppKit
