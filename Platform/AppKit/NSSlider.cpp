/*
 * Implements a slider. Every value change goes through setDoubleValue, which clamps the value to
 * the range and may snap it to tick marks. The NSSliderCell holds a pointer back to the slider and
 * derives the bar and knob rectangles from its bounds and value. drawRect paints those rectangles,
 * and mouse events map points back to values with valueForPoint. Arrow keys move the value by a
 * step, and the action is sent as the value changes.
 */
#include "Platform/AppKit/NSControls.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "Platform/AppKit/NSControlsInternal.h"

namespace AppKit {

// --- slider ---------------------------------------------------------------------------------------

NSSlider::NSSlider(CGRect frame) : NSControl(frame), cell_(std::make_shared<NSSliderCell>()) {
    // The cell reads the slider's bounds, range and value through this pointer, so it must always
    // point at the owning slider.
    cell_->controlView = this;
    continuous = true;
}

std::shared_ptr<NSSlider> NSSlider::sliderWithValue(double value, double min, double max, Action action) {
    // The value is set after the range so that it is clamped to the new min and max.
    auto s = NSView::make<NSSlider>(CGRectMake(0, 0, 160, 21));
    s->minValue = min;
    s->maxValue = max;
    s->setDoubleValue(value);
    s->action = std::move(action);
    return s;
}

void NSSlider::setCell(std::shared_ptr<NSSliderCell> cell) {
    // A null cell is replaced by a default one, so cell_ is never empty.
    cell_ = cell ? std::move(cell) : std::make_shared<NSSliderCell>();
    cell_->controlView = this;
    setNeedsDisplay();
}

void NSSlider::setDoubleValue(double value) {
    if (std::isnan(value)) value = minValue;
    // Ordering the bounds lets a reversed range (min above max) still clamp.
    double lo = std::min(minValue, maxValue), hi = std::max(minValue, maxValue);
    value = std::clamp(value, lo, hi);
    if (allowsTickMarkValuesOnly && numberOfTickMarks > 1) {
        double step = (maxValue - minValue) / static_cast<double>(numberOfTickMarks - 1);
        // For example, min 0, max 10 and 5 ticks give a step of 2.5, so 6 becomes 0 + round(2.4) ×
        // 2.5 = 5.
        value = minValue + std::round((value - minValue) / step) * step;
    }
    doubleValue_ = value;
    setNeedsDisplay();
}

// The cast truncates toward zero, so 2.9 gives 2 and -2.9 gives -2.
long NSSlider::integerValue() const { return static_cast<long>(doubleValue_); }

std::string NSSlider::stringValue() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", doubleValue_);
    return buf;
}

CGRect NSSliderCell::barRectFlipped(bool) const {
    if (!controlView) return {};
    CGRect b = controlView->bounds();
    // The bar is inset by half the knob at both ends, so the knob's centre reaches the ends
    // without leaving the bounds. The bar is 4 points thick and centred across the slider.
    if (controlView->vertical) return CGRectMake(b.midX() - 2, knobThickness / 2, 4, b.height() - knobThickness);
    return CGRectMake(knobThickness / 2, b.midY() - 2, std::max(0.0, b.width() - knobThickness), 4);
}

CGRect NSSliderCell::knobRectFlipped(bool flipped) const {
    if (!controlView) return {};
    CGRect bar = barRectFlipped(flipped);
    double range = controlView->maxValue - controlView->minValue;
    // The fraction of the range the value has covered. An empty range draws the knob at the start.
    double f = range != 0 ? (controlView->doubleValue() - controlView->minValue) / range : 0;
    CGRect b = controlView->bounds();
    if (controlView->vertical)
        return CGRectMake(b.midX() - knobThickness / 2, bar.minY() + f * bar.height() - knobThickness / 2,
                          knobThickness, knobThickness);
    return CGRectMake(bar.minX() + f * bar.width() - knobThickness / 2, b.midY() - knobThickness / 2, knobThickness,
                      knobThickness);
}

void NSSliderCell::drawBarInside(CGRect rect, bool, CoreGraphics::DrawingContext& ctx) {
    ctx.fillRoundedRect(rect, 2, RGBA{0, 0, 0, 0.2});
}

void NSSliderCell::drawKnob(CGRect knobRect, CoreGraphics::DrawingContext& ctx) {
    CGRect r = CoreGraphics::CGRectInset(knobRect, 2, 2);
    ctx.fillEllipse(r, RGBA{1, 1, 1, 1});
    ctx.strokeEllipse(r, RGBA{0, 0, 0, 0.3}, 1);
}

double NSSlider::valueForPoint(CGPoint p) const {
    CGRect bar = cell_->barRectFlipped(isFlipped());
    // The inverse of knobRectFlipped: the point's position along the bar becomes a fraction,
    // clamped to 0..1, and then a value. A zero-length bar maps to min.
    double f = vertical ? (bar.height() > 0 ? (p.y - bar.minY()) / bar.height() : 0)
                        : (bar.width() > 0 ? (p.x - bar.minX()) / bar.width() : 0);
    f = std::clamp(f, 0.0, 1.0);
    return minValue + f * (maxValue - minValue);
}

void NSSlider::mouseDown(NSEvent& e) {
    if (!enabled_) return;
    pressed_ = true;
    setDoubleValue(valueForPoint(convertPointFromView(e.locationInWindow, nullptr)));
    if (continuous) sendAction();
}

void NSSlider::mouseDragged(NSEvent& e) {
    if (!pressed_) return;
    setDoubleValue(valueForPoint(convertPointFromView(e.locationInWindow, nullptr)));
    if (continuous) sendAction();
}

void NSSlider::mouseUp(NSEvent& e) {
    if (!pressed_) return;
    pressed_ = false;
    setDoubleValue(valueForPoint(convertPointFromView(e.locationInWindow, nullptr)));
    // The action is sent on release even when continuous is off, so a non-continuous slider
    // reports once per drag.
    sendAction();
}

void NSSlider::keyDown(NSEvent& e) {
    int direction = 0;
    if (e.keyCode == kVK_RightArrow || e.keyCode == kVK_UpArrow) direction = 1;
    if (e.keyCode == kVK_LeftArrow || e.keyCode == kVK_DownArrow) direction = -1;
    if (!direction || !enabled_ || !detail::plainKey(e)) {
        NSControl::keyDown(e);
        return;
    }
    // The step is altIncrementValue if it is positive, else the distance between tick marks, else
    // a twentieth of the range. For example, a range of 0 to 100 with neither set moves by 5.
    double step = (maxValue - minValue) / 20;
    if (altIncrementValue > 0)
        step = altIncrementValue;
    else if (numberOfTickMarks > 1)
        step = (maxValue - minValue) / static_cast<double>(numberOfTickMarks - 1);
    auto keep = self();
    const double before = doubleValue_;
    setDoubleValue(doubleValue_ + direction * step);
    // The action is sent only when the value moved, so pressing against either end sends nothing.
    if (doubleValue_ != before) sendAction();
}

void NSSlider::drawRect(CGRect, CoreGraphics::DrawingContext& ctx) {
    cell_->drawBarInside(cell_->barRectFlipped(isFlipped()), isFlipped(), ctx);
    cell_->drawKnob(cell_->knobRectFlipped(isFlipped()), ctx);
}

}  // namespace AppKit
