/*
 * A small dark rounded window that shows a colour swatch beside a text or number and sizes itself
 * to that text, plus the one-shot timer that fades it out. Setting a string or number on the
 * window measures the text field and then calls resizeToText, which lays out the swatch and text
 * and sets the window's size. show animates the alpha up and orders the window front. hide starts
 * a GCOneShotEffectTimer with the window as its weak delegate. Each tick reports the elapsed
 * fraction, which lowers the alpha, and completion orders the window out.
 */
#include "picker/Shell/ARFloatingWindow.h"

#include <algorithm>

#include "Platform/AppKit/Animation.h"
#include "picker/Colors/NSColorAdditions.h"

using namespace AppKit;

namespace {
// The swatch is a 16-point square; resizeToText uses kMargin to the left of the swatch, between
// swatch and text, and after the text.
constexpr double kSwatchSize = 16;
constexpr double kMargin = 5;
}  // namespace

// --- ARRoundedView --------------------------------------------------------------------------

void ARRoundedView::drawRect(CGRect, CoreGraphics::DrawingContext& ctx) {
    CGRect r = bounds();
    // The whole bounds are cleared to transparent first, so the areas outside the 4-point corners
    // stay see-through on this non-opaque window.
    ctx.fillRect(r, {0, 0, 0, 0});
    // Black is used when no windowColor has been set.
    ctx.fillRoundedRect(r, 4.0, toRGBA(windowColor ? windowColor : NSColor::blackColor()));
}

// --- GCOneShotEffectTimer -------------------------------------------------------------------

std::shared_ptr<GCOneShotEffectTimer> GCOneShotEffectTimer::oneShotWithTime(double seconds,
                                                                            std::weak_ptr<GCOneShotDelegate> delegate) {
    std::shared_ptr<GCOneShotEffectTimer> shot(new GCOneShotEffectTimer());
    shot->delegate = std::move(delegate);
    shot->mTotal = seconds;
    // The delegate hears of the start before the timer is scheduled and before mStart is taken.
    if (auto d = shot->delegate.lock()) d->oneShotWillBegin();
    // The timer's closure and the one-shot's mTimer form a cycle, so the one-shot lives on even
    // when the caller drops the returned pointer. The cycle is broken only when osfx_callback
    // resets mTimer at completion.
    std::shared_ptr<GCOneShotEffectTimer> keep = shot;  // the running timer holds the one-shot
    // Repeats every 1/48 s (about 20.8 ms), in both the default and the event-tracking modes, so
    // the fade keeps running while a menu or a drag is being tracked.
    shot->mTimer = Foundation::Timer::scheduled(
        static_cast<double>(1.0f / 48.0f), true, [keep](Foundation::Timer&) { keep->osfx_callback(); },
        {Foundation::RunLoopMode::Default, Foundation::RunLoopMode::EventTracking});
    // Taken after scheduling, so the first tick sees about 20.8 ms elapsed.
    shot->mStart = Foundation::clock().uptime();
    return shot;
}

std::shared_ptr<GCOneShotEffectTimer> GCOneShotEffectTimer::oneShotWithStandardFadeTimeForDelegate(
    std::weak_ptr<GCOneShotDelegate> delegate) {
    return oneShotWithTime(kStandardFadeTime, std::move(delegate));
}

GCOneShotEffectTimer::~GCOneShotEffectTimer() {
    if (mTimer) mTimer->invalidate();
}

void GCOneShotEffectTimer::osfx_callback() {
    // Keeps this object alive until the call returns, whatever resetting mTimer releases.
    auto self = shared_from_this();
    const double elapsed = Foundation::clock().uptime() - mStart;
    // With mTotal 0.5, a tick at 0.25 s reports 0.5 to the delegate. The first tick after 0.5 s
    // stops the timer and reports completion; because the test is strict, a tick exactly at 0.5 s
    // reports 1.0.
    if (elapsed > mTotal) {
        if (mTimer) mTimer->invalidate();
        mTimer.reset();
        // The timer is already invalidated, so oneShotComplete is the last call the delegate gets.
        if (auto d = delegate.lock()) d->oneShotComplete();
    } else if (auto d = delegate.lock()) {
        d->oneShotHasReached(elapsed / mTotal);
    }
}

// --- ARFloatingWindow -----------------------------------------------------------------------

std::shared_ptr<ARFloatingWindow> ARFloatingWindow::create() {
    auto window =
        NSWindow::make<ARFloatingWindow>(CGRect{}, NSWindowStyleMaskBorderless, NSBackingStoreType::buffered, true);
    // Closing this window does not release it.
    window->releasedWhenClosed = false;
    return window;
}

void ARFloatingWindow::didInit() {
    NSWindow::didInit();
    // A window from create has a zero frame here, so the views start at zero size; their real
    // sizes come from the setDoubleValue(0.0) at the end of this method.
    const CGRect content{{0, 0}, frame().size};
    auto rounded = NSView::make<ARRoundedView>(content);
    rounded->setWantsLayer(true);
    rounded->windowColor =
        NSColor::colorWithRed(static_cast<float>(0.13), static_cast<float>(0.13), static_cast<float>(0.13), 1.0);
    rounded->layer()->cornerRadius = 6.0;
    // Clips the swatch and text to the 6-point rounded corners.
    rounded->layer()->masksToBounds = true;
    setContentView(rounded);

    // The y of 3 is temporary; resizeToText centres the swatch vertically.
    colorView_ = NSView::make(CGRectMake(kMargin, 3, kSwatchSize, kSwatchSize));
    colorView_->setWantsLayer(true);
    colorView_->layer()->backgroundColor = toRGBA(NSColor::colorWithRed(1, 0, 0, 1));
    colorView_->layer()->cornerRadius = 2.0;

    m_infoViewRef = NSView::make<NSTextField>(content);
    m_infoViewRef->autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
    m_infoViewRef->bezeled = false;
    m_infoViewRef->translatesAutoresizingMaskIntoConstraints = false;
    m_infoViewRef->drawsBackground = false;
    m_infoViewRef->editable = false;
    m_infoViewRef->selectable = false;
    m_infoViewRef->alignment = NSTextAlignment::center;
    m_infoViewRef->font = NSFont::systemFontOfSize(13.0);
    rounded->addSubview(m_infoViewRef);
    m_infoViewRef->setFrame(rounded->bounds());
    // Added after the text field, so the swatch is drawn above it.
    rounded->addSubview(colorView_);

    // A grouped number with three decimals, for example 1234.5 shown as "1,234.500".
    setFormat(",0.000");
    // Goes through this class's override, which converts the colour to calibrated RGB.
    setBackgroundColor(NSColor::colorWithDeviceRed(1.0, 1.0, 0.6, 1.0));
    setLevel(NSFloatingWindowLevel);
    hasShadow = true;
    isOpaque = false;
    releasedWhenClosed = true;
    // The notice of a pick passes: a pick made while it fades reads what is under it.
    sharingType = NSWindowSharingType::none;
    // Added to the screen point in positionNearPoint, 1 point right and 4 up.
    m_wOffset = {1.0, 4.0};
    // Gives the window its first text and size through resizeToText.
    setDoubleValue(0.0);
}

void ARFloatingWindow::setBackgroundColor(NSColorRef color) {
    // Falls back to the colour as given when the conversion yields nothing; a null colour stays
    // null.
    NSColorRef calibrated = color ? color->colorUsingColorSpaceName(NSCalibratedRGBColorSpace) : nullptr;
    NSWindow::setBackgroundColor(calibrated ? calibrated : color);
}

void ARFloatingWindow::setFormat(const std::optional<std::string>& format) {
    if (!format) {
        // With no format, the text field shows its value without a formatter.
        m_infoViewRef->formatter.reset();
        return;
    }
    // The formatter is made once and reused by later format changes.
    if (!m_infoViewRef->formatter) m_infoViewRef->formatter = std::make_shared<NSNumberFormatter>();
    m_infoViewRef->formatter->setFormat(*format);
}

void ARFloatingWindow::setStringValue(const std::string& text) {
    // Chosen again on every change, so the text stays readable on the current background.
    if (auto bg = backgroundColor()) m_infoViewRef->textColor = contrastingColor(*bg);
    m_infoViewRef->setStringValue(text);
    m_infoViewRef->sizeToFit();
    CGRect f = m_infoViewRef->frame();
    // Five points of padding in each direction; resizeToText keeps this measured size.
    f.size.width += 5.0;
    f.size.height += 5.0;
    m_infoViewRef->setFrame(f);
    resizeToText();
}

void ARFloatingWindow::setDoubleValue(double value) {
    if (auto bg = backgroundColor()) m_infoViewRef->textColor = contrastingColor(*bg);
    m_infoViewRef->setDoubleValue(value);
    m_infoViewRef->sizeToFit();
    resizeToText();
}

// The layout "H:|-5-[swatch]-5-[text]-5-|" with both centred vertically: the
// window is as wide as the row and as high as the text (the swatch keeps its
// place when hidden).
void ARFloatingWindow::resizeToText() {
    const CGSize text = m_infoViewRef->frame().size;
    // For text 60 x 17: the width is 5 + 16 + 5 + 60 + 5 = 91 and the height is max(17, 16) = 17.
    // The swatch then sits at y 0.5 and the text at x 26, y 0.
    const double width = kMargin + kSwatchSize + kMargin + text.width + kMargin;
    const double height = std::max(text.height, kSwatchSize);
    // Only the size changes; the origin stays where it was.
    setFrame({frame().origin, {width, height}}, true);
    if (auto content = contentView()) content->setFrame({{0, 0}, {width, height}});
    colorView_->setFrame(CGRectMake(kMargin, (height - kSwatchSize) / 2, kSwatchSize, kSwatchSize));
    m_infoViewRef->setFrame(
        CGRectMake(kMargin + kSwatchSize + kMargin, (height - text.height) / 2, text.width, text.height));
}

void ARFloatingWindow::setColor(const NSColorRef& color, bool hideColor) {
    // Hiding the swatch leaves its space in the layout.
    colorView_->setHidden(hideColor);
    colorView_->layer()->backgroundColor = toRGBA(color);
}

void ARFloatingWindow::positionNearPoint(CGPoint point, const NSView& view) {
    CGPoint p{0, 0};
    // A view with no window leaves p at (0, 0), so the notice goes to the screen origin plus
    // m_wOffset.
    if (view.window()) {
        CGPoint inWindow = view.convertPointToView(point, nullptr);
        p = view.window()->convertPointToScreen(inWindow);
    }
    positionAtScreenPoint({p.x + m_wOffset.width, p.y + m_wOffset.height});
}

void ARFloatingWindow::show() {
    // Animates to 0.95 rather than fully opaque, which also restores the alpha after a hide's fade
    // lowered it.
    animator()->setAlphaValue(static_cast<float>(0.95));
    orderFront();
}

void ARFloatingWindow::hide() {
    // A window that is not visible is not faded again.
    if (!isVisible()) return;
    auto self = std::static_pointer_cast<ARFloatingWindow>(shared_from_this());
    // The window is passed as a weak delegate, so the running timer does not keep the window
    // alive; fade_ holds the latest one-shot.
    fade_ = GCOneShotEffectTimer::oneShotWithStandardFadeTimeForDelegate(std::weak_ptr<GCOneShotDelegate>(self));
}

// A fraction of 0.25 gives an alpha of 0.75.
void ARFloatingWindow::oneShotHasReached(double fraction) { setAlphaValue(1.0 - fraction); }

void ARFloatingWindow::oneShotComplete() { orderOut(); }
