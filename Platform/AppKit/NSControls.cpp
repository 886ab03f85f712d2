/*
 * Implements the out-of-line behaviour of the controls: a number formatter that renders doubles
 * through a small format pattern and parses them back, the control base that keeps its string and
 * double values in step and sends its action, and the drawing of image views, progress indicators
 * and visual effect views. Setting either value on a control rewrites the other and marks the view
 * for redrawing. performClick flips a toggling button's state before sending the action, so the
 * action sees the new state.
 */
#include "Platform/AppKit/NSControls.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "Platform/AppKit/NSWindow.h"

namespace AppKit {

// --- number formatter ---------------------------------------------------------------

std::string NSNumberFormatter::stringFromNumber(double value) const {
    if (std::isnan(value)) return "NaN";
    const bool grouping = format_.find(',') != std::string::npos;
    const auto dot = format_.find('.');
    int fraction = 0, minInt = 0;
    // The format is scanned once: zeros and hashes after the point count fraction digits, zeros
    // before it count minimum integer digits. For ",0.000" and -1234.5 this gives 3 and 1, so the
    // text is "1234.500", grouped to "-1,234.500".
    for (std::size_t i = 0; i < format_.size(); ++i) {
        char c = format_[i];
        if (dot != std::string::npos && i > dot && (c == '0' || c == '#')) ++fraction;
        if ((dot == std::string::npos || i < dot) && c == '0') ++minInt;
    }
    char buf[512];
    // Only the magnitude is printed, so padding and grouping never meet a minus sign; the sign is
    // added at the end.
    std::snprintf(buf, sizeof buf, "%.*f", fraction, std::fabs(value));
    std::string s = buf;
    auto point = s.find('.');
    std::string intPart = s.substr(0, point), frac = point == std::string::npos ? "" : s.substr(point);
    // With no required integer digit a lone zero is dropped: "#.00" turns 0.5 into ".50".
    if (intPart == "0" && minInt == 0) intPart.clear();
    while (static_cast<int>(intPart.size()) < minInt) intPart.insert(intPart.begin(), '0');
    if (grouping)
        for (int i = static_cast<int>(intPart.size()) - 3; i > 0; i -= 3)
            intPart.insert(static_cast<std::size_t>(i), ",");
    // The sign is kept only if the rounded text is nonzero, so -0.0001 with no fraction digits
    // gives "0", not "-0".
    bool negative = value < 0 && std::strtod(buf, nullptr) != 0;
    return (negative ? "-" : "") + intPart + frac;
}

std::optional<double> NSNumberFormatter::numberFromString(const std::string& text) const {
    std::string t;
    // Commas are removed wherever they stand, so "1,2" parses as 12.
    for (char c : text)
        if (c != ',') t += c;
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // The whole text must be consumed: "12abc" yields no number rather than 12.
    if (!end || *end != '\0') return std::nullopt;
    return v;
}

// --- control ---------------------------------------------------------------------------

bool NSControl::sendAction() {
    if (!action || !enabled_) return false;
    auto keep = self();
    action(*this);
    return true;
}

void NSControl::setStringValue(std::string value) {
    stringValue_ = std::move(value);
    char* end = nullptr;
    double d = std::strtod(stringValue_.c_str(), &end);
    // Text that does not start with a number sets the double to 0; a numeric prefix counts, so
    // "3px" gives 3.
    doubleValue_ = end && end != stringValue_.c_str() ? d : 0;
    setNeedsDisplay();
}

double NSControl::doubleValue() const { return doubleValue_; }

void NSControl::setDoubleValue(double value) {
    doubleValue_ = value;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", value);
    // A formatter's text replaces the plain %g form.
    stringValue_ = formatter ? formatter->stringFromNumber(value) : std::string(buf);
    setNeedsDisplay();
}

long NSControl::integerValue() const { return static_cast<long>(doubleValue()); }

void NSControl::sizeToFit() {
    CGSize s = intrinsicContentSize();
    // A negative intrinsic dimension leaves the frame as it is.
    if (s.width >= 0 && s.height >= 0) setFrameSize(s);
}

void NSControl::performClick() {
    if (!enabled_) return;
    // Only buttons whose type toggles change state, and before the action so it reads the new
    // value.
    if (auto b = dynamic_cast<NSButton*>(this); b && b->togglesState())
        b->setState(b->state() == NSControlStateValueOn ? NSControlStateValueOff : NSControlStateValueOn);
    sendAction();
}

// --- image view -----------------------------------------------------------------------------------

std::shared_ptr<NSImageView> NSImageView::imageViewWithImage(NSImageRef image) {
    auto v = NSView::make<NSImageView>();
    v->image = std::move(image);
    if (v->image) v->setFrameSize(v->image->size());
    return v;
}

CGSize NSImageView::intrinsicContentSize() const { return image ? image->size() : CGSize{0, 0}; }

void NSImageView::drawRect(CGRect, CoreGraphics::DrawingContext& ctx) {
    if (!image) return;
    CGRect b = bounds();
    CGSize s = image->size();
    CGRect r = b;
    if (imageScaling != NSImageScaling::axesIndependently && s.width > 0 && s.height > 0) {
        // Aspect fit: bounds 200x100 and a 50x50 image give k = min(4, 2) = 2, a 100x100 rectangle
        // centred in the bounds; proportionallyDown caps k at 1, none forces 1, axesIndependently
        // keeps the full bounds.
        double k = std::min(b.width() / s.width, b.height() / s.height);
        if (imageScaling == NSImageScaling::proportionallyDown) k = std::min(k, 1.0);
        if (imageScaling == NSImageScaling::none) k = 1;
        r = CGRectMake(b.midX() - s.width * k / 2, b.midY() - s.height * k / 2, s.width * k, s.height * k);
    }
    if (image->isTemplate && contentTintColor)
        image->tintedCopy(contentTintColor)->drawInRect(ctx, r, 1, smooth);
    else
        image->drawInRect(ctx, r, 1, smooth);
}

// --- progress indicator ---------------------------------------------------------------------------------

void NSProgressIndicator::startAnimation(const std::shared_ptr<void>&) {
    animating_ = true;
    setNeedsDisplay();
}

void NSProgressIndicator::stopAnimation(const std::shared_ptr<void>&) {
    animating_ = false;
    setNeedsDisplay();
}

void NSProgressIndicator::drawRect(CGRect, CoreGraphics::DrawingContext& ctx) {
    if (!animating_ && !displayedWhenStopped) return;
    CGRect b = bounds();
    if (style == NSProgressIndicatorStyle::spinning) {
        double d = std::min(b.width(), b.height());
        CGRect r = CGRectMake(b.midX() - d / 2, b.midY() - d / 2, d, d);
        // A circle in the centred square of the shorter side, inset by 2, darker while animating.
        ctx.strokeEllipse(CoreGraphics::CGRectInset(r, 2, 2), RGBA{0, 0, 0, animating_ ? 0.5 : 0.2}, 2);
        return;
    }
    ctx.fillRoundedRect(b, b.height() / 2, RGBA{0, 0, 0, 0.1});
    // Skipped when indeterminate or the range is empty, which also avoids dividing by zero.
    if (!indeterminate && maxValue > minValue) {
        // With 0..100 and a value of 25 the fill covers a quarter of the width; values outside the
        // range are clamped.
        double f = std::clamp((doubleValue - minValue) / (maxValue - minValue), 0.0, 1.0);
        ctx.fillRoundedRect(CGRectMake(0, 0, b.width() * f, b.height()), b.height() / 2, RGBA{0.04, 0.4, 0.86, 1});
    }
}

// --- visual effect view ----------------------------------------------------------------------------------

void NSVisualEffectView::drawRect(CGRect, CoreGraphics::DrawingContext& ctx) {
    bool dark = material == NSVisualEffectMaterial::dark || material == NSVisualEffectMaterial::ultraDark ||
                material == NSVisualEffectMaterial::hudWindow;
    if (auto w = window())
        dark = dark || (material == NSVisualEffectMaterial::appearanceBased && w->effectiveAppearance()->isDark());
    ctx.fillRect(bounds(), dark ? RGBA{0.16, 0.16, 0.16, 0.92} : RGBA{0.93, 0.93, 0.93, 0.92});
}

}  // namespace AppKit
