/*
 * Implements four views: a clip view, a scroll view, a stack view and a popover. The clip view's
 * bounds origin is the scroll position, and every change to it is clamped to the document view's
 * frame. The scroll view owns one clip view that fills it and turns wheel events into new clip
 * origins. The stack view keeps its own ordered list of arranged views and lays them out again on
 * every change. The popover creates one borderless panel on first show and reuses it after that.
 */
#include "Platform/AppKit/NSScrollView.h"

#include <algorithm>
#include <utility>

#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/NSCollectionView.h"

namespace AppKit {

// --- clip view -----------------------------------------------------------------------

void NSClipView::setDocumentView(std::shared_ptr<NSView> view) {
    // Detach the old document before replacing it, so that the clip view keeps at most one
    // document subview.
    if (documentView_) documentView_->removeFromSuperview();
    documentView_ = std::move(view);
    if (documentView_) addSubview(documentView_);
    // Re-clamp the current origin, because the new document may be smaller or absent, and with no
    // document the origin becomes (0, 0).
    setBoundsOrigin(constrainBoundsOrigin(bounds().origin));
}

// For example, with a document 1000 tall and a clip 300 tall, y stays in [0, 700]. If the document
// is shorter than the clip, the outer max wins, which pins the origin to the document's minY.
CGPoint NSClipView::constrainBoundsOrigin(CGPoint o) const {
    if (!documentView_) return {0, 0};
    CGRect doc = documentView_->frame();
    CGSize size = bounds().size;
    o.x = std::max(doc.minX(), std::min(o.x, doc.maxX() - size.width));
    o.y = std::max(doc.minY(), std::min(o.y, doc.maxY() - size.height));
    return o;
}

void NSClipView::drawRect(CGRect, CoreGraphics::DrawingContext& ctx) {
    if (!drawsBackground) return;
    // With no color set, the background is opaque white. A color whose alpha is 0 is not filled at
    // all.
    RGBA c = backgroundColor ? toRGBA(backgroundColor) : RGBA{1, 1, 1, 1};
    if (c.a > 0) ctx.fillRect(bounds(), c);
}

// --- scroll view ---------------------------------------------------------------------

NSScrollView::NSScrollView(CGRect frame)
    : NSView(frame), clip_(std::make_shared<NSClipView>(CGRect{{0, 0}, frame.size})) {
    // The clip view fills the scroll view. setFrame and layout also reset its frame, so the mask
    // and those calls agree.
    clip_->autoresizingMask = NSViewWidthSizable | NSViewHeightSizable;
    addSubview(clip_);
}

void NSScrollView::setFrame(CGRect frame) {
    NSView::setFrame(frame);
    clip_->setFrame({{0, 0}, frame.size});
}

void NSScrollView::layout() { clip_->setFrame({{0, 0}, bounds().size}); }

// The step is chosen in this order: an explicit line scroll for the axis, then one row of a
// collection view document when the axis is the layout's scroll direction, then 60 points. For
// example, a vertical layout with item height 100 and minimumLineSpacing 10 gives 110 points per
// click.
double NSScrollView::wheelStep(bool horizontal) const {
    if (const double set = horizontal ? horizontalLineScroll : verticalLineScroll; set > 0) return set;
    if (auto* grid = dynamic_cast<const NSCollectionView*>(documentView().get()); grid && grid->collectionViewLayout) {
        const auto& layout = *grid->collectionViewLayout;
        // True when the asked axis matches the layout's scroll axis: horizontal with horizontal,
        // or vertical with any other direction.
        const bool across = (layout.scrollDirection == NSCollectionViewScrollDirection::horizontal) == horizontal;
        if (across) {
            const double step = horizontal ? layout.itemSize.width + layout.minimumInteritemSpacing
                                           : layout.itemSize.height + layout.minimumLineSpacing;
            if (step > 0) return step;
        }
    }
    return kWheelClickPoints;
}

void NSScrollView::scrollWheel(NSEvent& event) {
    CGPoint o = clip_->bounds().origin;
    // The view counts as scrolling up and down unless its vertical elasticity is none and it has
    // no vertical scroller.
    const bool vertical = verticalScrollElasticity != NSScrollElasticity::none || hasVerticalScroller;
    double dx = event.scrollingDeltaX, dy = event.scrollingDeltaY;
    // A view that only scrolls sideways takes the usual up-and-down wheel
    // as sideways (up: towards the start).
    if (!vertical && dx == 0) std::swap(dx, dy);
    // For example, a two-click wheel event on an unflipped view with the default step moves y by
    // 120 points before clamping.
    if (!event.hasPreciseScrollingDeltas) {
        // Clicks of a wheel, not points.
        dx *= wheelStep(true);
        dy *= wheelStep(false);
    }
    // A positive dx, meaning left, moves the origin toward smaller x.
    o.x -= dx;
    // In flipped coordinates y grows downward, so the sign is inverted to keep "up" meaning the
    // same thing.
    if (vertical) o.y += clip_->isFlipped() ? -dy : dy;
    // scrollToPoint clamps the origin to the document, so scrolling past either end stops at the
    // edge.
    clip_->scrollToPoint(o);
    reflectScrolledClipView(*clip_);
}

// --- stack view ---------------------------------------------------------------------------

std::shared_ptr<NSStackView> NSStackView::stackViewWithViews(std::vector<NSViewRef> views) {
    auto s = std::make_shared<NSStackView>();
    for (auto& v : views) s->addArrangedSubview(v);
    return s;
}

void NSStackView::addArrangedSubview(NSViewRef view) {
    insertArrangedSubview(std::move(view), static_cast<long>(arranged_.size()));
}

void NSStackView::insertArrangedSubview(NSViewRef view, long index) {
    if (!view) return;
    // Removing any earlier entry first means re-adding a view moves it, so the list never holds
    // duplicates.
    arranged_.erase(std::remove(arranged_.begin(), arranged_.end(), view), arranged_.end());
    // The index is clamped after the removal, so an index that is too large or negative lands at
    // the end or the start.
    index = std::clamp(index, 0L, static_cast<long>(arranged_.size()));
    arranged_.insert(arranged_.begin() + index, view);
    if (view->superview() != this) addSubview(view);
    setNeedsLayout();
    layout();
}

// The view leaves only the arrangement. It stays a subview and is no longer positioned by layout.
void NSStackView::removeArrangedSubview(const NSViewRef& view) {
    arranged_.erase(std::remove(arranged_.begin(), arranged_.end(), view), arranged_.end());
    setNeedsLayout();
    layout();
}

namespace {
// A negative intrinsic dimension means the view has none, so its current frame size is used for
// that dimension.
CGSize preferredSize(NSView& v) {
    CGSize s = v.intrinsicContentSize();
    if (s.width < 0) s.width = v.frame().width();
    if (s.height < 0) s.height = v.frame().height();
    return s;
}
}  // namespace

// Hidden views are skipped. For example, shown widths of 40, 60 and 50 in a row with spacing 8
// give 150 + 16 = 166 wide, as tall as the tallest view.
CGSize NSStackView::intrinsicContentSize() const {
    double along = 0, across = 0;
    const bool row = orientation == NSUserInterfaceLayoutOrientation::horizontal;
    int n = 0;
    for (auto& v : arranged_) {
        if (v->isHidden()) continue;
        CGSize s = preferredSize(*v);
        along += row ? s.width : s.height;
        across = std::max(across, row ? s.height : s.width);
        ++n;
    }
    if (n > 1) along += spacing * (n - 1);
    return row ? CGSize{along, across} : CGSize{across, along};
}

// Each shown view fills the stack across the flow. Along the flow, fillEqually gives each an equal
// share and every other distribution uses its preferred size. For example, a width of 300 with
// three views and spacing 8 gives (300 − 16) / 3 ≈ 94.67 each.
void NSStackView::layout() {
    const bool row = orientation == NSUserInterfaceLayoutOrientation::horizontal;
    const CGRect b = bounds();
    std::vector<NSView*> shown;
    for (auto& v : arranged_)
        if (!v->isHidden()) shown.push_back(v.get());
    const double n = static_cast<double>(shown.size());
    double equal = n > 0 ? ((row ? b.width() : b.height()) - spacing * (n - 1)) / n : 0;
    // Rows run left to right; columns top to bottom.
    double pos = row ? 0 : b.height();
    for (auto* v : shown) {
        CGSize s = preferredSize(*v);
        double size = distribution == NSStackViewDistribution::fillEqually ? equal : (row ? s.width : s.height);
        if (row) {
            v->setFrame(CGRectMake(pos, 0, size, b.height()));
            pos += size + spacing;
        } else {
            v->setFrame(CGRectMake(0, pos - size, b.width(), size));
            pos -= size + spacing;
        }
    }
}

// --- popover ---------------------------------------------------------------------------------

namespace {
// The panel never becomes the key window, so showing a popover does not take key status.
class PopoverWindow : public NSPanel {
public:
    using NSPanel::NSPanel;
    bool canBecomeKeyWindow() const override { return false; }
};
}  // namespace

// The size comes from contentSize when its width is set, else the content view's frame size, else
// its fittingSize. For example, on the maxY edge with an anchor midX of 100 and a width of 200,
// the panel's x is 0 and its bottom sits 4 points above the anchor.
void NSPopover::showRelativeToRect(CGRect rect, NSView& view, NSRectEdge edge) {
    if (!contentViewController) return;
    auto content = contentViewController->view();
    CGSize size = contentSize.width > 0 ? contentSize : content->frame().size;
    if (size.width <= 0 || size.height <= 0) size = content->fittingSize();
    CGRect anchor = view.convertRectToScreen(rect);
    constexpr double kGap = 4;
    CGRect f;
    switch (edge) {
        case NSRectEdge::maxY:
            f = CGRectMake(anchor.midX() - size.width / 2, anchor.maxY() + kGap, size.width, size.height);
            break;
        case NSRectEdge::minY:
            f = CGRectMake(anchor.midX() - size.width / 2, anchor.minY() - kGap - size.height, size.width, size.height);
            break;
        case NSRectEdge::maxX:
            f = CGRectMake(anchor.maxX() + kGap, anchor.midY() - size.height / 2, size.width, size.height);
            break;
        case NSRectEdge::minX:
            f = CGRectMake(anchor.minX() - kGap - size.width, anchor.midY() - size.height / 2, size.width, size.height);
            break;
    }
    if (auto w = view.window())
        if (auto s = w->screen()) {
            CGRect sf = s->frame();
            // The max keeps the clamp range valid when the popover is wider or taller than the
            // screen, pinning it to the screen's min edge.
            f.origin.x = std::clamp(f.origin.x, sf.minX(), std::max(sf.minX(), sf.maxX() - f.width()));
            f.origin.y = std::clamp(f.origin.y, sf.minY(), std::max(sf.minY(), sf.maxY() - f.height()));
        }
    // Created once and kept after close (releasedWhenClosed is false), so later shows reuse the
    // same window.
    if (!window_) {
        window_ = NSWindow::make<PopoverWindow>(f, NSWindowStyleMaskBorderless);
        window_->setLevel(NSPopUpMenuWindowLevel);
        window_->releasedWhenClosed = false;
    }
    window_->appearance = appearance;
    window_->setFrame(f);
    // Read before ordering front, so popoverDidShow fires only when the popover goes from hidden
    // to shown, not when it is moved while open.
    const bool wasShown = isShown();
    window_->setContentViewController(contentViewController);
    window_->orderFront();
    if (!wasShown)
        if (auto d = delegate.lock()) d->popoverDidShow(*this);
}

void NSPopover::close() {
    // Closing a hidden popover does nothing, so popoverDidClose fires at most once per show.
    if (!isShown()) return;
    window_->orderOut();
    if (auto d = delegate.lock()) d->popoverDidClose(*this);
}

}  // namespace AppKit
