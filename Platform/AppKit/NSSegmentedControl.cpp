/*
 * Implements a segmented control whose segments live in a vector addressed by index. Setters
 * ignore out-of-range indexes and getters return empty, zero or false for them. The selection is
 * held twice: selected_ holds one index and each segment has its own flag. selectOne keeps a
 * single flag set, selectAny toggles flags, and momentary clears them after the action. A click
 * selects only when press and release land on the same enabled segment. Segment rectangles split
 * the bounds: fixed widths are taken first and the rest is shared.
 */
#include "Platform/AppKit/NSControls.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Platform/AppKit/NSControlsInternal.h"

namespace AppKit {

// --- segmented control ----------------------------------------------------------------------------------

std::shared_ptr<NSSegmentedControl> NSSegmentedControl::segmentedControlWithLabels(std::vector<std::string> labels,
                                                                                   NSSegmentSwitchTracking mode,
                                                                                   Action action) {
    auto s = NSView::make<NSSegmentedControl>();
    s->setSegmentCount(static_cast<long>(labels.size()));
    for (std::size_t i = 0; i < labels.size(); ++i) s->setLabel(labels[i], static_cast<long>(i));
    s->trackingMode = mode;
    s->action = std::move(action);
    double w = 0;
    // Each label gets 20 points of padding. The total is rounded up and the height is fixed at 24.
    for (auto& l : labels) w += s->font->sizeOfString(l).width + 20;
    s->setFrameSize({std::ceil(w), 24});
    return s;
}

void NSSegmentedControl::setSegmentCount(long count) {
    // A negative count empties the control. A selection past the new end becomes -1.
    segments_.resize(static_cast<std::size_t>(std::max(0L, count)));
    if (selected_ >= count) selected_ = -1;
    setNeedsDisplay();
}

#define SEGMENT_OK(i) ((i) >= 0 && (i) < segmentCount())
void NSSegmentedControl::setLabel(std::string label, long i) {
    if (SEGMENT_OK(i)) segments_[static_cast<std::size_t>(i)].label = std::move(label);
    setNeedsDisplay();
}
std::string NSSegmentedControl::labelForSegment(long i) const {
    return SEGMENT_OK(i) ? segments_[static_cast<std::size_t>(i)].label : std::string();
}
void NSSegmentedControl::setImage(NSImageRef image, long i) {
    if (SEGMENT_OK(i)) segments_[static_cast<std::size_t>(i)].image = std::move(image);
}
NSImageRef NSSegmentedControl::imageForSegment(long i) const {
    return SEGMENT_OK(i) ? segments_[static_cast<std::size_t>(i)].image : nullptr;
}
void NSSegmentedControl::setWidth(double width, long i) {
    if (SEGMENT_OK(i)) segments_[static_cast<std::size_t>(i)].width = width;
}
double NSSegmentedControl::widthForSegment(long i) const {
    return SEGMENT_OK(i) ? segments_[static_cast<std::size_t>(i)].width : 0;
}
void NSSegmentedControl::setEnabled(bool enabled, long i) {
    if (SEGMENT_OK(i)) segments_[static_cast<std::size_t>(i)].enabled = enabled;
}
bool NSSegmentedControl::isEnabledForSegment(long i) const {
    return SEGMENT_OK(i) && segments_[static_cast<std::size_t>(i)].enabled;
}
void NSSegmentedControl::setTag(long tag, long i) {
    if (SEGMENT_OK(i)) segments_[static_cast<std::size_t>(i)].tag = tag;
}
long NSSegmentedControl::tagForSegment(long i) const {
    return SEGMENT_OK(i) ? segments_[static_cast<std::size_t>(i)].tag : 0;
}

// -1 is accepted and clears the selection. In selectAny mode, -1 leaves the per-segment flags as
// they are and only changes selected_.
void NSSegmentedControl::setSelectedSegment(long i) {
    if (i < -1 || i >= segmentCount()) return;
    if (trackingMode != NSSegmentSwitchTracking::selectAny)
        for (auto& s : segments_) s.selected = false;
    if (i >= 0) segments_[static_cast<std::size_t>(i)].selected = true;
    selected_ = i;
    setNeedsDisplay();
}

// The first segment with a matching tag wins. Returns false and leaves the selection unchanged
// when no segment has the tag.
bool NSSegmentedControl::selectSegmentWithTag(long tag) {
    for (long i = 0; i < segmentCount(); ++i)
        if (segments_[static_cast<std::size_t>(i)].tag == tag) {
            setSelectedSegment(i);
            return true;
        }
    return false;
}

bool NSSegmentedControl::isSelectedForSegment(long i) const {
    return SEGMENT_OK(i) && segments_[static_cast<std::size_t>(i)].selected;
}
#undef SEGMENT_OK

// For example, in a control 300 wide with widths 0, 80 and 0, each automatic segment gets (300 −
// 80) / 2 = 110, and segment 2 starts at x = 190. An index out of range gives an empty rect.
CGRect NSSegmentedControl::rectForSegment(long segment) const {
    const CGRect b = bounds();
    double fixed = 0;
    long automatic = 0;
    for (auto& s : segments_) {
        if (s.width > 0)
            fixed += s.width;
        else
            ++automatic;
    }
    // When fixed widths exceed the bounds, automatic segments get zero width instead of a negative
    // one.
    double autoWidth = automatic > 0 ? std::max(0.0, b.width() - fixed) / static_cast<double>(automatic) : 0;
    double x = 0;
    for (long i = 0; i < segmentCount(); ++i) {
        double w =
            segments_[static_cast<std::size_t>(i)].width > 0 ? segments_[static_cast<std::size_t>(i)].width : autoWidth;
        if (i == segment) return CGRectMake(x, 0, w, b.height());
        x += w;
    }
    return {};
}

long NSSegmentedControl::segmentAtPoint(CGPoint p) const {
    for (long i = 0; i < segmentCount(); ++i)
        if (rectForSegment(i).contains(p)) return i;
    return -1;
}

void NSSegmentedControl::mouseDown(NSEvent& e) {
    if (!enabled_) return;
    // Only records which segment was pressed. The selection changes in mouseUp.
    pressedSegment_ = segmentAtPoint(convertPointFromView(e.locationInWindow, nullptr));
}

void NSSegmentedControl::keyDown(NSEvent& e) {
    auto keep = self();
    if (!enabled_ || !detail::plainKey(e)) {
        NSControl::keyDown(e);
        return;
    }
    // Space re-sends the action for the current selection and does nothing to the selection
    // itself. With no selection, the key goes to NSControl.
    if (e.keyCode == detail::kSpaceKey && selected_ >= 0) {
        sendAction();
        return;
    }
    const int direction = e.keyCode == kVK_RightArrow ? 1 : e.keyCode == kVK_LeftArrow ? -1 : 0;
    // Arrow keys move the selection only in selectOne mode. Other keys and modes are handed to
    // NSControl.
    if (!direction || trackingMode != NSSegmentSwitchTracking::selectOne) {
        NSControl::keyDown(e);
        return;
    }
    // Walks from the current segment, skipping disabled ones. From -1, right starts at 0 and left
    // does nothing. If no enabled segment lies that way, the key is consumed without effect.
    for (long i = selected_ + direction; i >= 0 && i < segmentCount(); i += direction)
        if (isEnabledForSegment(i)) {
            setSelectedSegment(i);
            sendAction();
            return;
        }
}

void NSSegmentedControl::mouseUp(NSEvent& e) {
    long i = segmentAtPoint(convertPointFromView(e.locationInWindow, nullptr));
    long pressed = pressedSegment_;
    // Cleared before any check, so every release ends the press even when it selects nothing.
    pressedSegment_ = -1;
    if (i < 0 || i != pressed || !isEnabledForSegment(i)) return;
    if (trackingMode == NSSegmentSwitchTracking::selectAny) {
        auto& s = segments_[static_cast<std::size_t>(i)];
        s.selected = !s.selected;
        // In selectAny, selected_ records the last segment clicked, whether its flag was turned on
        // or off.
        selected_ = i;
        setNeedsDisplay();
    } else {
        setSelectedSegment(i);
    }
    sendAction();
    // Flags are cleared only after sendAction, so the action still sees which segment was chosen.
    if (trackingMode == NSSegmentSwitchTracking::momentary) {
        for (auto& s : segments_) s.selected = false;
        setNeedsDisplay();
    }
}

void NSSegmentedControl::drawRect(CGRect, CoreGraphics::DrawingContext& ctx) {
    ctx.fillRoundedRect(bounds(), 5, RGBA{0, 0, 0, 0.06});
    for (long i = 0; i < segmentCount(); ++i) {
        CGRect r = rectForSegment(i);
        const auto& s = segments_[static_cast<std::size_t>(i)];
        if (s.selected) ctx.fillRoundedRect(CoreGraphics::CGRectInset(r, 1, 1), 4, RGBA{1, 1, 1, 1});
        // An image takes the segment's place in place of the label. Disabled segments draw their
        // label fainter.
        if (s.image) {
            CGSize is = s.image->size();
            s.image->drawInRect(ctx,
                                CGRectMake(r.midX() - is.width / 2, r.midY() - is.height / 2, is.width, is.height));
        } else if (!s.label.empty()) {
            CGSize ts = font->sizeOfString(s.label);
            ctx.drawText(s.label, CGRectMake(r.minX(), r.midY() - ts.height / 2, r.width(), ts.height), font->spec(),
                         s.enabled ? RGBA{0, 0, 0, 0.88} : RGBA{0, 0, 0, 0.3}, CoreGraphics::TextAlignment::Center);
        }
    }
}

}  // namespace AppKit
