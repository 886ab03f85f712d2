#include "picker/Picker/Magnifier.h"

#include <algorithm>
#include <cmath>

#include "Platform/AppKit/NSAlert.h"
#include "Platform/AppKit/NSApplication.h"
#include "Platform/Foundation/Dispatch.h"
#include "Platform/Foundation/Diagnostics.h"
#include "picker/Colors/CNColorNames.h"
#include "picker/Colors/NSColorAdditions.h"

using namespace AppKit;

namespace {

constexpr double kCaptureWidth = 11.0, kCaptureHeight = 11.0;
const CGRect kZoomRect = CGRectMake(0, 0, 110.0, 110.0);

}  // namespace

// --- capture ------------------------------------------------------------------------------

NSImageRef captureScreenImage(std::uint32_t n, CGPoint p) {
    const CGRect rect =
        CGRectMake(p.x - 0.5 * kCaptureWidth, p.y - 0.5 * kCaptureHeight, kCaptureWidth, kCaptureHeight);
    auto pixels = displayBackend().captureScreen(rect, static_cast<long>(n));
    if (!pixels || pixels->empty()) return nullptr;
    return std::make_shared<NSImage>(std::shared_ptr<const CoreGraphics::Image>(std::move(pixels)),
                                     CGSize{kCaptureWidth, kCaptureHeight});
}

NSImageRef captureZoomedScreenImage(std::uint32_t n, CGPoint p) { return zoomedImage(captureScreenImage(n, p)); }

NSImageRef zoomedImage(const NSImageRef& small) {
    if (!small) return nullptr;
    auto zoomed = std::make_shared<NSImage>(kZoomRect.size);
    auto& ctx = zoomed->lockFocus();
    small->drawInRect(ctx, kZoomRect, 1.0, false);
    zoomed->unlockFocus();
    return zoomed;
}

// --- grid ---------------------------------------------------------------------------------

void ZNLGridView::drawRect(CGRect r, CoreGraphics::DrawingContext& ctx) {
    NSView::drawRect(r, ctx);
    const CGRect b = bounds();
    const RGBA grid = toRGBA(gridColor);
    const double g = std::trunc(gridSize);
    if (gridSize > 0 && g > 0) {
        const long rows = static_cast<long>(b.height() / gridSize);
        for (long i = 0; i < rows; ++i) ctx.strokeLine({0, i * g}, {b.width(), i * g}, grid, 1.0);
        const long cols = static_cast<long>(b.width() / gridSize);
        for (long i = 0; i < cols; ++i) ctx.strokeLine({i * g, 0}, {i * g, b.height()}, grid, 1.0);
    }
    // The ring lies wholly inside the view: a stroke centred on the view's
    // edge lost its outer half where the window ends, and the ring looked cut
    // flat at the sides. Drawn on the bounds, whatever part is redrawn.
    const RGBA rim{0.12, 0.12, 0.12, 0.6};
    auto inset = [&](double d) {
        return CGRectMake(b.minX() + d, b.minY() + d, b.width() - 2 * d, b.height() - 2 * d);
    };
    ctx.strokeEllipse(inset(4.0), RGBA{1, 1, 1, 1}, 8.0);
    ctx.strokeEllipse(inset(1.0), rim, 2.0);
    ctx.strokeEllipse(inset(8.5), rim, 1.0);
    const CGRect centre = CGRectMake(b.width() * 0.5 - 5, b.height() * 0.5 - 5, 10, 10);
    ctx.strokeRect(centre, RGBA{0, 0, 0, 1}, 2.0);
    ctx.strokeRect(centre, RGBA{1, 1, 1, 1}, 1.0);
}

// --- panel --------------------------------------------------------------------------------

ZNLCircledWindow::ZNLCircledWindow(CGRect contentRect, NSWindowStyleMask, NSBackingStoreType backing, bool defer)
    : NSPanel(contentRect, kStyleMask, backing, defer) {
    setLevel(NSStatusWindowLevel);
    isOpaque = false;
    setBackgroundColor(NSColor::clearColor());
    title = "Vexil";
    hasShadow = false;
    hidesOnDeactivate = false;
    // A window over the pointer would read back its own pixels.
    sharingType = NSWindowSharingType::none;
}

std::shared_ptr<ZNLCircledWindow> ZNLCircledWindow::windowWithContentViewController(
    std::shared_ptr<NSViewController> controller) {
    auto view = controller ? controller->view() : nullptr;
    const CGSize size = view ? view->frame().size : CGSize{};
    auto w = NSWindow::make<ZNLCircledWindow>(CGRectMake(0, 0, size.width, size.height), NSWindowStyleMaskTitled);
    if (controller) w->setContentViewController(std::move(controller));
    return w;
}

// --- view controller ----------------------------------------------------------------------

void ZNLMousePointer::loadView() {
    // The picker's interface: the zoomed image and grid on top, the label below.
    auto root = NSView::make(CGRectMake(0, 0, kViewWidth, kViewHeight));
    const CGRect zoom = CGRectMake(0, kZoomTop, kZoomRect.width(), kZoomRect.height());
    auto image = NSView::make<NSImageView>(zoom);
    image->smooth = false;
    image->imageScaling = NSImageScaling::axesIndependently;
    auto grid = NSView::make<ZNLGridView>(zoom);
    auto centre = NSView::make(CGRectMake(zoom.midX() - 5, zoom.midY() - 5, 10, 10));
    auto label = NSTextField::labelWithString("");
    label->setFrame(CGRectMake(0, 0, kViewWidth, kLabelHeight));
    label->alignment = NSTextAlignment::center;
    label->drawsBackground = true;
    label->backgroundColor = NSColor::colorWithDeviceRed(0.12, 0.12, 0.12, 0.8);
    label->textColor = NSColor::whiteColor();
    label->font = NSFont::systemFontOfSize(11);
    root->addSubview(image);
    root->addSubview(grid);
    root->addSubview(centre);
    root->addSubview(label);
    imageView = image;
    gridOverlay = grid;
    centerView = centre;
    colorLabel = label;
    setView(root);
}

void ZNLMousePointer::viewDidLoad() {
    NSViewController::viewDidLoad();
    auto image = imageView.lock();
    auto grid = gridOverlay.lock();
    auto centre = centerView.lock();
    auto label = colorLabel.lock();
    if (!image || !grid || !centre || !label) return;
    image->setWantsLayer(true);
    image->layer()->cornerRadius = image->bounds().width() * 0.5;
    grid->setWantsLayer(true);
    grid->layer()->cornerRadius = grid->bounds().width() * 0.5;
    image->layer()->backgroundColor = QuartzCore::kClearColor;
    view()->setWantsLayer(true);
    view()->layer()->backgroundColor = QuartzCore::kClearColor;
    grid->layer()->backgroundColor = QuartzCore::kClearColor;
    centre->setWantsLayer(true);
    centre->layer()->borderWidth = 1.0;
    centre->layer()->borderColor = RGBA{1, 1, 1, 1};
    centre->layer()->backgroundColor = QuartzCore::kClearColor;
    label->setWantsLayer(true);
    label->layer()->cornerRadius = 4.0;
}

void ZNLMousePointer::hideCursor() {
    NSCursor::hide();
    ++cursorHides_;
}

void ZNLMousePointer::unhideCursor() {
    // Never more unhides than this picker hid: the pointer is shared.
    if (cursorHides_ == 0) return;
    --cursorHides_;
    NSCursor::unhide();
}

void ZNLMousePointer::viewWillAppear() {
    NSViewController::viewWillAppear();
    hideCursor();
}

void ZNLMousePointer::viewDidAppear() {
    NSViewController::viewDidAppear();
    hideCursor();
}

void ZNLMousePointer::viewWillDisappear() {
    NSViewController::viewWillDisappear();
    unhideCursor();
}

void ZNLMousePointer::setImage(NSImageRef image) {
    image_ = std::move(image);
    if (!image_) return;
    auto label = colorLabel.lock();
    auto c = pickColor();
    if (!label || !c) return;
    const auto name = sharedColorNames().nameForColor(*c);
    label->setStringValue(formatted(*c, labelFormat, name.value_or("")));
}

NSColorRef ZNLMousePointer::pickColor() const {
    if (!image_) return nullptr;
    auto rep = NSBitmapImageRep::imageRepWithImage(*image_);
    if (!rep) return nullptr;
    const long x = static_cast<long>(image_->size().width * 0.5);
    const long y = static_cast<long>(image_->size().height * 0.5);
    auto c = rep->colorAtX(x, y);
    if (!c) return nullptr;
    auto calibrated = calibratedRGBColor(*c);
    return calibrated ? calibrated : c;
}

void ZNLMousePointer::blink(std::function<void()> done) {
    completion = std::move(done);
    auto image = imageView.lock();
    if (!image || !image->layer()) {
        // Nothing to fade: finish at once so the picker still closes.
        if (this->completion) this->completion();
        return;
    }
    auto animation = QuartzCore::CABasicAnimation::animationWithKeyPath("opacity");
    animation->repeatCount = 1.0;
    animation->duration = 0.07;
    animation->autoreverses = true;
    animation->fromValue = 1.0;
    animation->toValue = 0.0;
    // The layer keeps a copy; the generation tells this blink's end from a
    // replaced one's.
    const std::uint64_t generation = ++blinkGeneration_;
    std::weak_ptr<ZNLMousePointer> weak = std::static_pointer_cast<ZNLMousePointer>(self());
    animation->completion = [weak, generation](bool) {
        if (auto me = weak.lock()) me->blinkEnded(generation);
    };
    image->layer()->addAnimation(animation, "blinkAnimation");
}

void ZNLMousePointer::blinkEnded(std::uint64_t generation) {
    // A blink replaced by a later one does not end the picker: the later one does.
    if (generation != blinkGeneration_) return;
    if (completion) completion();
}

// --- controller ---------------------------------------------------------------------------

std::shared_ptr<ZNLEventHanlder> ZNLEventHanlder::shared() {
    static const std::shared_ptr<ZNLEventHanlder> instance = [] {
        auto h = std::make_shared<ZNLEventHanlder>();
        h->didInit();
        return h;
    }();
    return instance;
}

ZNLEventHanlder::ZNLEventHanlder() : mousePointer(std::make_shared<ZNLMousePointer>()) {}

void ZNLEventHanlder::didInit() {
    window = ZNLCircledWindow::windowWithContentViewController(mousePointer);
    windowController = NSWindowController::make(window);
}

void ZNLEventHanlder::start(std::weak_ptr<ZNLMousePointerDelegate> delegate) {
    stop();
    mousePointer->delegate = std::move(delegate);
    // The display's own pick is on: it ends with its click or Escape, and its colour goes to this delegate.
    if (displayPicking_) return;
    displayPicking_ = true;
    std::weak_ptr<ZNLEventHanlder> weakSelf = weak_from_this();
    const bool displayPicks = displayBackend().runPick(displayMagnifier(), [weakSelf](const DisplayPick& result) {
        if (auto self = weakSelf.lock()) self->displayPickEnded(result);
    });
    if (displayPicks) return;
    displayPicking_ = false;
    // The pointer may have moved over other programs since our last event:
    // the pick starts where it is now, so a click or Escape with no motion works.
    NSApp().refreshMouseLocation();
    moveWindowToCursor();
    NSApp().activateIgnoringOtherApps(true);
    windowController->showWindow(nullptr);
    open_ = true;
    reportedCaptureFailure_ = false;
    moveWindowToCursor();
    // One capture now: a click before any movement picks what is under the pointer.
    updateCapture();
    if (!open_) return;
    if (reportedCaptureFailure_) {
        // Nothing to show: a magnifier over a screen it cannot read would only ever pick nothing.
        close();
        sayTheScreenCannotBeRead("");
        return;
    }
    std::weak_ptr<ZNLEventHanlder> weak = weak_from_this();
    keyMonitor = NSEvent::addLocalMonitorForEventsMatchingMask(NSEventMaskKeyDown, [weak](const NSEventRef& e) {
        auto self = weak.lock();
        return self ? self->handleKeyDown(e) : e;
    });
    eventMonitor = NSEvent::addGlobalMonitorForEventsMatchingMask(NSEventMaskMouseMoved, [weak](const NSEvent&) {
        if (auto self = weak.lock()) self->handleMouseMoved();
    });
    clickMonitor = NSEvent::addLocalMonitorForEventsMatchingMask(NSEventMaskLeftMouseUp, [weak](const NSEventRef& e) {
        auto self = weak.lock();
        return self ? self->handleClick(e) : e;
    });
    // A click or a key that reaches no window of ours (the pointer left the
    // magnifier faster than its window followed, the program is not active)
    // still ends the pick: the pointer and keyboard are the picker's.
    globalClickMonitor =
        NSEvent::addGlobalMonitorForEventsMatchingMask(NSEventMaskLeftMouseUp, [weak](const NSEvent& e) {
            if (auto self = weak.lock()) self->handleClick(std::make_shared<NSEvent>(e));
        });
    globalKeyMonitor = NSEvent::addGlobalMonitorForEventsMatchingMask(NSEventMaskKeyDown, [weak](const NSEvent& e) {
        if (auto self = weak.lock()) self->handleKeyDown(std::make_shared<NSEvent>(e));
    });
    moveMonitor = NSEvent::addLocalMonitorForEventsMatchingMask(NSEventMaskMouseMoved, [weak](const NSEventRef& e) {
        if (auto self = weak.lock()) self->handleMouseMoved();
        return e;
    });
}

void ZNLEventHanlder::stop() {
    for (auto* field :
         {&eventMonitor, &clickMonitor, &moveMonitor, &keyMonitor, &globalClickMonitor, &globalKeyMonitor}) {
        if (!*field) continue;
        NSEvent::removeMonitor(*field);
        field->reset();
    }
}

void ZNLEventHanlder::moveWindowToCursor() {
    const CGPoint p = NSEvent::mouseLocation();
    const CGRect f = mousePointer->view()->frame();
    window->setFrameOrigin({p.x - f.width() / 2, p.y - f.height() / 2});
}

bool ZNLEventHanlder::updateCapture() {
    auto screens = NSScreen::screens();
    if (screens.empty()) return false;
    // The display's y runs down from the top of the screens.
    double H = 0;
    for (const auto& s : screens) H = std::max(H, s->frame().maxY());
    const CGPoint p = NSEvent::mouseLocation();
    // The pointer's hot spot is on a pixel's corner: the pixel it points at
    // is the one right and below in the display's terms (device pixels: a
    // point is `k` of them on a HiDPI screen). The capture is centred on that
    // pixel's middle so its centre pixel is the one pointed at.
    const double k = std::max(1.0, displayBackend().backingScaleFactor());
    const CGPoint point{(std::floor(p.x * k) + 0.5) / k, (std::floor((H - p.y) * k) + 0.5) / k};
    const auto n = static_cast<std::uint32_t>(window->windowNumber());
    // One read of the screen per refresh: the label and the zoomed view show
    // the same pixels, and a capture costs a round trip to the display.
    auto small = captureScreenImage(n, point);
    auto zoomed = zoomedImage(small);
    if (!zoomed || !small) {
        if (!reportedCaptureFailure_) {
            reportedCaptureFailure_ = true;
            Foundation::systemLog("The screen under the pointer cannot be read; no colour is picked there.");
        }
        return false;
    }
    mousePointer->setImage(small);
    if (auto image = mousePointer->imageView.lock()) {
        image->image = zoomed;
        image->setNeedsDisplay();
    }
    if (!displayBackend().screenCaptureAllowed()) {
        auto self = shared_from_this();
        mousePointer->blink([self] { self->close(); });
    }
    return true;
}

void ZNLEventHanlder::close() {
    if (!open_) return;
    open_ = false;
    stop();
    window->close();
    mousePointer->unhideCursor();
}

void ZNLEventHanlder::handleMouseMoved() {
    moveWindowToCursor();
    updateCapture();
}

NSEventRef ZNLEventHanlder::handleClick(const NSEventRef& event) {
    if (!open_) return event;
    // The colour is the one under the hot spot at the click, wherever the last
    // capture was read; where it cannot be read there, no colour at all.
    moveWindowToCursor();
    const bool readHere = updateCapture();
    if (!open_) return event;
    auto deliver = [this, readHere] {
        if (!readHere) return;
        auto c = mousePointer->pickColor();
        auto d = mousePointer->delegate.lock();
        if (c && d) d->didPickColor(*mousePointer, c);
    };
    if (event && (event->modifierFlags & NSEventModifierFlagShift)) {
        deliver();
        return event;
    }
    deliver();
    auto self = shared_from_this();
    mousePointer->blink([self] { self->close(); });
    return event;
}

void ZNLEventHanlder::displayPickEnded(const DisplayPick& result) {
    // A Shift-click: the colour is stored and the display's pick stays on for the next.
    if (!result.goesOn) displayPicking_ = false;
    switch (result.outcome) {
        case DisplayPick::Outcome::picked: {
            auto device = NSColor::colorWithDeviceRed(result.color.r, result.color.g, result.color.b, 1.0);
            auto calibrated = calibratedRGBColor(*device);
            auto d = mousePointer->delegate.lock();
            if (d) d->didPickColor(*mousePointer, calibrated ? calibrated : device);
            break;
        }
        case DisplayPick::Outcome::cancelled:
            break;
        case DisplayPick::Outcome::failed:
            Foundation::systemLog(std::string(kCannotSeeTheScreen) + ": " + result.problem);
            sayTheScreenCannotBeRead(result.problem);
            break;
    }
}

void ZNLEventHanlder::sayTheScreenCannotBeRead(const std::string& why) {
    // Shown from the main queue: the end of a pick may come from inside a display's event handling.
    Foundation::DispatchQueue::main()->async([why] {
        NSAlert alert;
        alert.messageText = kCannotSeeTheScreen;
        alert.informativeText = "Vexil cannot see what is on the screen here, so no colour was picked." +
                                (why.empty() ? std::string() : "\n\n" + why);
        alert.addButtonWithTitle("OK");
        alert.runModal();
    });
}

DisplayMagnifier ZNLEventHanlder::displayMagnifier() {
    // Our own magnifier's views, drawn into the display's overlay.
    std::weak_ptr<ZNLMousePointer> weak = mousePointer;
    DisplayMagnifier m;
    m.size = mousePointer->view()->frame().size;
    m.paint = [weak](CoreGraphics::DrawingContext& ctx, std::shared_ptr<const CoreGraphics::Image> area) {
        auto pointer = weak.lock();
        if (!pointer || !area) return;
        const CGSize size{kCaptureWidth, kCaptureHeight};
        auto small = std::make_shared<NSImage>(area, size);
        auto zoomed = std::make_shared<NSImage>(kZoomRect.size);
        auto& zc = zoomed->lockFocus();
        small->drawInRect(zc, kZoomRect, 1.0, false);
        zoomed->unlockFocus();
        pointer->setImage(small);
        if (auto image = pointer->imageView.lock()) image->image = zoomed;
        pointer->view()->display(ctx);
    };
    return m;
}

NSEventRef ZNLEventHanlder::handleKeyDown(const NSEventRef& event) {
    if (event && event->keyCode == kEscapeKeyCode) {
        auto self = shared_from_this();
        mousePointer->blink([self] { self->close(); });
    }
    return event;
}
