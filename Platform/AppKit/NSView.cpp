/*
 * Implements the view tree: frames and bounds, coordinate conversion through the superview chain
 * to the window, and edits to the hierarchy. Those edits keep superview pointers, window links,
 * the first responder and installed constraints consistent. Drawing is recursive: each view maps
 * the context from its superview's space into its own, handling flipping, bounds scaling, alpha
 * and an optional backing layer. Layout solves constraints from the root of the tree and then runs
 * each view's layout() hook. Geometry and hierarchy changes set needs-display and needs-layout
 * flags and notify the window, and responder events a view does not handle travel up
 * nextResponder.
 */
#include "Platform/AppKit/NSView.h"

#include <algorithm>

#include "Platform/AppKit/Animation.h"
#include "Platform/AppKit/Layout.h"
#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/NSMenu.h"
#include "Platform/AppKit/NSWindow.h"

namespace AppKit {

RGBA toRGBA(const NSColorRef& color) {
    // A missing colour or a pattern colour becomes fully clear, since only plain RGBA components
    // can be drawn.
    if (!color || color->space() == NSColor::Space::pattern) return {0, 0, 0, 0};
    double r, g, b, a;
    color->getRed(&r, &g, &b, &a);
    return {r, g, b, a};
}

// --- responder: events go up the chain unless handled --------------------------

#define FORWARD(name)                                       \
    void NSResponder::name(NSEvent& event) {                \
        if (auto next = nextResponder()) next->name(event); \
    }
// Each of these handlers passes the event to the next responder, so with no superview and no
// window it is dropped.
FORWARD(mouseDown)
FORWARD(mouseUp)
FORWARD(mouseDragged)
FORWARD(rightMouseDown)
FORWARD(rightMouseUp)
FORWARD(otherMouseDown)
FORWARD(scrollWheel)
FORWARD(keyDown)
FORWARD(keyUp)
#undef FORWARD
void NSResponder::mouseMoved(NSEvent&) {}
// The mouse moved, entered and exited handlers stop here instead of travelling up the chain.
void NSResponder::mouseEntered(NSEvent&) {}
void NSResponder::mouseExited(NSEvent&) {}

// --- view ----------------------------------------------------------------------------

NSView::NSView(CGRect frame) : frame_(frame), bounds_{{0, 0}, frame.size} {}

NSView::~NSView() {
    // Subviews may outlive this view through other references, so their raw superview pointers are
    // cleared to avoid a dangling parent.
    for (auto& s : subviews_) s->superview_ = nullptr;
    for (auto& c : constraints_)
        if (c->installedOn_ == this) c->installedOn_ = nullptr;
}

namespace {
// Flags the whole subtree, because moving or resizing a view moves every descendant's visible
// area.
void markTracking(NSView& v) {
    v.trackingAreasNeedUpdate = true;
    for (auto& s : v.subviews()) markTracking(*s);
}
}  // namespace

void NSView::setFrame(CGRect frame) {
    if (frame == frame_) return;
    const CGSize old = frame_.size;
    frame_ = frame;
    // The bounds size follows the frame size, while the bounds origin, which sets the scroll
    // offset, is kept.
    if (bounds_.size != frame.size) bounds_.size = frame.size;
    if (layer_) layer_->setFrame({{0, 0}, frame.size});
    if (old != frame.size) {
        // Autoresizing needs the old size to compute how far each subview's margins and size
        // should move.
        if (autoresizesSubviews) resizeSubviewsWithOldSize(old);
        setNeedsLayout();
    }
    markTracking(*this);
    setNeedsDisplay();
    // Subviews hear of a bounds change only when the size changed, not on a pure move.
    if (old != frame.size) boundsChanged();
}

void NSView::boundsChanged() {
    // By position, each held while it is told: a subview may rearrange its siblings.
    for (std::size_t i = 0; i < subviews_.size(); ++i) {
        // Copying the pointer keeps the subview alive even if its callback removes it from
        // subviews_.
        auto view = subviews_[i];
        view->superviewBoundsDidChange();
    }
}

void NSView::setBounds(CGRect b) {
    // Redraw and tracking updates happen even for an equal rectangle; only the subview notice
    // depends on a change.
    const bool changed = b != bounds_;
    bounds_ = b;
    markTracking(*this);
    setNeedsDisplay();
    if (changed) boundsChanged();
}

namespace {
bool superFlipped(const NSView& v) { return v.superview() && v.superview()->isFlipped(); }

CGPoint toSuper(const NSView& v, CGPoint q) {
    const CGRect f = v.frame(), b = v.bounds();
    // The scale is frame size over bounds size, 1 for empty bounds: bounds 50 wide in a frame 100
    // wide gives sx 2, so x = bounds.minX + 10 maps to frame.minX + 20.
    const double sx = b.width() > 0 ? f.width() / b.width() : 1;
    const double sy = b.height() > 0 ? f.height() / b.height() : 1;
    const double dx = (q.x - b.minX()) * sx, dy = (q.y - b.minY()) * sy;
    // When this view and its superview differ in flipping, y is measured down from the frame's top
    // edge instead of up from its bottom.
    if (v.isFlipped() == superFlipped(v)) return {f.minX() + dx, f.minY() + dy};
    return {f.minX() + dx, f.maxY() - dy};
}

CGPoint fromSuper(const NSView& v, CGPoint p) {
    const CGRect f = v.frame(), b = v.bounds();
    // Inverse of toSuper, again with scale 1 for an empty frame.
    const double sx = f.width() > 0 ? b.width() / f.width() : 1;
    const double sy = f.height() > 0 ? b.height() / f.height() : 1;
    const double dx = p.x - f.minX();
    const double dy = v.isFlipped() == superFlipped(v) ? p.y - f.minY() : f.maxY() - p.y;
    return {b.minX() + dx * sx, b.minY() + dy * sy};
}

CGPoint toWindow(const NSView* v, CGPoint p) {
    // Applies each frame from this view up through the outermost ancestor, whose frame is in
    // window coordinates; a null view leaves the point as it is.
    for (; v; v = v->superview()) p = toSuper(*v, p);
    return p;
}

CGPoint fromWindow(const NSView* v, CGPoint p) {
    std::vector<const NSView*> chain;
    for (; v; v = v->superview()) chain.push_back(v);
    // Undoes the frames from the outermost ancestor down to the view itself.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) p = fromSuper(**it, p);
    return p;
}

CGRect rectFromCorners(CGPoint a, CGPoint b) {
    return CGRectMake(std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y));
}
}  // namespace

// Both directions pass through window coordinates, so the two views must be in the same window
// tree for the result to mean anything.
CGPoint NSView::convertPointToView(CGPoint p, const NSView* view) const { return fromWindow(view, toWindow(this, p)); }
CGPoint NSView::convertPointFromView(CGPoint p, const NSView* view) const {
    return fromWindow(this, toWindow(view, p));
}

CGRect NSView::convertRectToView(CGRect r, const NSView* view) const {
    // Two opposite corners are converted and then normalised, because flipping can swap which
    // corner is the minimum.
    return rectFromCorners(convertPointToView(r.origin, view), convertPointToView({r.maxX(), r.maxY()}, view));
}

CGRect NSView::convertRectFromView(CGRect r, const NSView* view) const {
    return rectFromCorners(convertPointFromView(r.origin, view), convertPointFromView({r.maxX(), r.maxY()}, view));
}

CGPoint NSView::convertPointToScreen(CGPoint p) const {
    CGPoint w = convertPointToView(p, nullptr);
    if (auto win = window()) return win->convertPointToScreen(w);
    return w;
}

CGRect NSView::convertRectToScreen(CGRect r) const {
    CGRect w = convertRectToView(r, nullptr);
    if (auto win = window()) return win->convertRectToScreen(w);
    return w;
}

CGRect NSView::frameInWindow() const { return convertRectToView(bounds_, nullptr); }

CGRect NSView::visibleRect() const {
    // Clips by each ancestor's bounds, expressed in window coordinates, and yields an empty
    // rectangle once any clip removes everything.
    CGRect r = frameInWindow();
    for (const NSView* a = superview_; a; a = a->superview_)
        r = CoreGraphics::CGRectIntersection(r, a->frameInWindow());
    if (r.isEmpty()) return {};
    return convertRectFromView(r, nullptr);
}

// --- hierarchy ---------------------------------------------------------------------------

void NSView::addSubview(std::shared_ptr<NSView> view) {
    addSubview(std::move(view), NSWindowOrderingMode::above, nullptr);
}

void NSView::addSubview(std::shared_ptr<NSView> view, NSWindowOrderingMode place, const NSView* relativeTo) {
    // A null view, or this view itself, is ignored.
    if (!view || view.get() == this) return;
    // Holds the view while removeFromSuperview drops the old parent's reference to it.
    auto keep = view;
    if (view->superview_) view->removeFromSuperview();
    auto it = subviews_.end();
    if (relativeTo) {
        auto rel =
            std::find_if(subviews_.begin(), subviews_.end(), [&](const auto& s) { return s.get() == relativeTo; });
        // If relativeTo is not a subview here, the view is appended on top.
        if (rel != subviews_.end()) it = place == NSWindowOrderingMode::below ? rel : rel + 1;
    } else if (place == NSWindowOrderingMode::below) {
        // Below with no reference view puts the new view at the back.
        it = subviews_.begin();
    }
    subviews_.insert(it, view);
    view->superview_ = this;
    // The window link is pushed down the added subtree before viewDidMoveToSuperview runs.
    view->setWindowRecursive(window());
    view->viewDidMoveToSuperview();
    markTracking(*view);
    setNeedsLayout();
    setNeedsDisplay();
}

void NSView::removeFromSuperview() {
    if (!superview_) return;
    // Holds this view alive, because erasing it from the parent's list may drop its last owner.
    auto keep = self();
    NSView* parent = superview_;
    if (auto w = window()) {
        NSResponder* fr = w->firstResponder();
        // If the first responder is this view or one inside it, focus is cleared before the
        // subtree leaves the window.
        for (const NSView* v = dynamic_cast<const NSView*>(fr); v; v = v->superview_)
            if (v == this) {
                w->makeFirstResponder(nullptr);
                break;
            }
    }
    auto& list = parent->subviews_;
    list.erase(std::remove_if(list.begin(), list.end(), [this](const auto& s) { return s.get() == this; }), list.end());
    superview_ = nullptr;
    // Constraints held by former ancestors that name this view go with it.
    for (NSView* a = parent; a; a = a->superview_) {
        auto& cs = a->constraints_;
        // An ancestor gives up ownership only of constraints installed on that ancestor, and then
        // every constraint on it that involves this view is dropped.
        for (auto& c : cs)
            if (c->involves(this) && c->installedOn_ == a) c->installedOn_ = nullptr;
        cs.erase(std::remove_if(cs.begin(), cs.end(), [this](const auto& c) { return c->involves(this); }), cs.end());
    }
    setWindowRecursive(nullptr);
    viewDidMoveToSuperview();
    parent->setNeedsLayout();
    parent->setNeedsDisplay();
}

void NSView::setSubviews(std::vector<std::shared_ptr<NSView>> views) {
    // Iterates over a copy because each removal erases from subviews_.
    for (auto& s : std::vector<std::shared_ptr<NSView>>(subviews_)) s->removeFromSuperview();
    for (auto& v : views) addSubview(v);
}

bool NSView::isDescendantOf(const NSView* view) const {
    // A view counts as its own descendant.
    for (const NSView* v = this; v; v = v->superview_)
        if (v == view) return true;
    return false;
}

NSResponder* NSView::nextResponder() const {
    if (superview_) return superview_;
    auto w = window();
    // A view with no superview and no window has no next responder.
    return w.get();
}

void NSView::setWindowRecursive(const std::shared_ptr<NSWindow>& window) {
    auto current = window_.lock();
    // The window hooks run only when the window actually changes; the recursion into subviews
    // always continues.
    if (current != window) {
        viewWillMoveToWindow(window.get());
        window_ = window;
        trackingAreasNeedUpdate = true;
        viewDidMoveToWindow();
    }
    // Walks a copy so that window hooks may change the subview list safely.
    for (auto& s : std::vector<std::shared_ptr<NSView>>(subviews_)) s->setWindowRecursive(window);
}

void NSView::setHidden(bool hidden) {
    if (hidden_ == hidden) return;
    hidden_ = hidden;
    if (hidden) {
        if (auto w = window()) {
            // Hiding a view takes focus away from it or from any view inside it.
            for (const NSView* v = dynamic_cast<const NSView*>(w->firstResponder()); v; v = v->superview_)
                if (v == this) {
                    w->makeFirstResponder(nullptr);
                    break;
                }
        }
    }
    markTracking(*this);
    // The superview redraws because hiding reveals what lay behind this view.
    if (superview_) superview_->setNeedsDisplay();
    setNeedsDisplay();
}

bool NSView::isHiddenOrHasHiddenAncestor() const {
    for (const NSView* v = this; v; v = v->superview_)
        if (v->hidden_) return true;
    return false;
}

void NSView::setAlphaValue(double a) {
    // Alpha is clamped to the range 0 to 1, so 1.5 becomes 1.
    alpha_ = std::clamp(a, 0.0, 1.0);
    setNeedsDisplay();
}

// --- layer ------------------------------------------------------------------------------------

std::shared_ptr<QuartzCore::CALayer> NSView::makeBackingLayer() { return QuartzCore::CALayer::layer(); }

void NSView::setWantsLayer(bool wants) {
    wantsLayer_ = wants;
    // A backing layer is made only once, sized to the frame with a zero origin.
    if (wants && !layer_) {
        layer_ = makeBackingLayer();
        layer_->setFrame({{0, 0}, frame_.size});
    }
    setNeedsDisplay();
}

void NSView::setLayer(std::shared_ptr<QuartzCore::CALayer> layer) {
    layer_ = std::move(layer);
    if (layer_) {
        // Setting a layer marks the view as layer-backed; a null layer leaves wantsLayer_
        // unchanged.
        wantsLayer_ = true;
        layer_->setFrame({{0, 0}, frame_.size});
    }
    setNeedsDisplay();
}

// --- drawing -------------------------------------------------------------------------------------

void NSView::setNeedsDisplay(bool needs) {
    needsDisplay_ = needs;
    // Without a window only the flag is set, and clearing the flag never notifies anyone.
    if (needs)
        if (auto w = window()) {
            w->viewsNeedDisplay = true;
            displayBackend().windowNeedsDisplay(*w);
        }
}

void NSView::drawRect(CGRect, CoreGraphics::DrawingContext&) {}

void NSView::display(CoreGraphics::DrawingContext& ctx) {
    if (hidden_) return;
    ctx.save();
    // The context arrives in the superview's coordinates and is moved to the frame origin.
    ctx.translate(frame_.origin.x, frame_.origin.y);
    if (isFlipped() != superFlipped(*this)) {
        // Flips about the frame height only when this view's flipping differs from its
        // superview's.
        ctx.translate(0, frame_.size.height);
        ctx.scale(1, -1);
    }
    // Bounds of a different size from the frame scale the drawing, for example bounds 50 wide in a
    // frame 100 wide draw twice as large; empty bounds skip the scale.
    if (bounds_.size.width > 0 && bounds_.size.height > 0 && bounds_.size != frame_.size)
        ctx.scale(frame_.size.width / bounds_.size.width, frame_.size.height / bounds_.size.height);
    if (alpha_ < 1) ctx.setAlpha(alpha_);
    auto drawSelf = [&] {
        ctx.save();
        // Shifting by the bounds origin lets drawRect and subview frames use bounds coordinates,
        // so a scrolled origin scrolls the content.
        ctx.translate(-bounds_.origin.x, -bounds_.origin.y);
        drawRect(bounds_, ctx);
        drawLayerContent(ctx);
        ctx.restore();
    };
    auto drawSubviews = [&] {
        ctx.save();
        ctx.translate(-bounds_.origin.x, -bounds_.origin.y);
        // Subviews draw back to front from a copy, so drawing may change the list.
        for (auto& s : std::vector<std::shared_ptr<NSView>>(subviews_)) s->display(ctx);
        ctx.restore();
    };
    if (layer_) {
        // The layer decides where its own background, border and sublayers go around the view's
        // content and its subviews.
        layer_->renderInBounds(ctx, drawSelf, drawSubviews);
    } else {
        drawSelf();
        drawSubviews();
    }
    if (showsFocusRing()) {
        // Outside the frame, so the control's own drawing stays as it is.
        const CGRect ring = CoreGraphics::CGRectInset(CGRect{{0, 0}, frame_.size}, -2, -2);
        ctx.strokeRoundedRect(ring, 4, RGBA{0.23, 0.51, 0.96, 0.75}, 2.5);
    }
    ctx.restore();
    // Only a drawn view clears its flag; a hidden view keeps needsDisplay_ as it was.
    needsDisplay_ = false;
}

// --- keyboard navigation -------------------------------------------------------------------------

bool NSView::canBecomeKeyView() const {
    if (!acceptsFirstResponder() || isHiddenOrHasHiddenAncestor()) return false;
    // A view outside any window, or with zero width or height, is never in the key-view loop.
    return frame_.size.width > 0 && frame_.size.height > 0 && !window_.expired();
}

void NSView::setNextKeyView(const std::shared_ptr<NSView>& view) {
    // The old next view loses its back link only if that link still points here.
    if (auto old = nextKeyView_.lock(); old && old->previousKeyView_.lock().get() == this)
        old->previousKeyView_.reset();
    nextKeyView_ = view;
    // A null view clears just the forward link.
    if (view) view->previousKeyView_ = std::static_pointer_cast<NSView>(shared_from_this());
}

bool NSView::showsFocusRing() const {
    if (focusRingType == NSFocusRingType::none) return false;
    auto w = window_.lock();
    // The ring shows only on the first responder of the key window, and only while it could still
    // take focus by Tab.
    return w && w->firstResponder() == this && w->isKeyWindow() && canBecomeKeyView();
}

// --- tracking areas ----------------------------------------------------------------------------------

void NSView::addTrackingArea(std::shared_ptr<NSTrackingArea> area) {
    if (!area) return;
    // Null and duplicate tracking areas are ignored.
    if (std::find(trackingAreas_.begin(), trackingAreas_.end(), area) == trackingAreas_.end())
        trackingAreas_.push_back(std::move(area));
}

void NSView::removeTrackingArea(const std::shared_ptr<NSTrackingArea>& area) {
    trackingAreas_.erase(std::remove(trackingAreas_.begin(), trackingAreas_.end(), area), trackingAreas_.end());
}

// --- events ----------------------------------------------------------------------------------------------

NSView* NSView::hitTest(CGPoint point) {
    if (hidden_) return nullptr;
    // The point arrives in superview coordinates and is tested against the bounds, so hidden views
    // and their subtrees are never hit.
    CGPoint q = fromSuper(*this, point);
    if (!bounds_.contains(q)) return nullptr;
    // Subviews are tested front to back (the last drawn first); if none is hit, the hit is this
    // view.
    for (auto it = subviews_.rbegin(); it != subviews_.rend(); ++it)
        if (NSView* hit = (*it)->hitTest(q)) return hit;
    return this;
}

std::shared_ptr<NSMenu> NSView::menuForEvent(NSEvent&) { return menu; }

void NSView::rightMouseDown(NSEvent& event) {
    if (auto m = menuForEvent(event)) {
        NSMenu::popUpContextMenu(m, event, this);
        return;
    }
    // With no menu, the click travels up the responder chain.
    NSResponder::rightMouseDown(event);
}

// --- layout -------------------------------------------------------------------------------------------------

void NSView::addConstraint(std::shared_ptr<NSLayoutConstraint> c) {
    if (!c || std::find(constraints_.begin(), constraints_.end(), c) != constraints_.end()) return;
    // A constraint is installed on only one view at a time, so it is first taken off any other
    // view holding it.
    if (c->installedOn_ && c->installedOn_ != this) c->installedOn_->removeConstraint(c);
    c->installedOn_ = this;
    constraints_.push_back(std::move(c));
    setNeedsLayout();
}

void NSView::addConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& cs) {
    for (auto& c : cs) addConstraint(c);
}

void NSView::removeConstraint(const std::shared_ptr<NSLayoutConstraint>& c) {
    // The owner link is cleared only if this view holds the constraint; a relayout is requested
    // either way.
    if (c && c->installedOn_ == this) c->installedOn_ = nullptr;
    constraints_.erase(std::remove(constraints_.begin(), constraints_.end(), c), constraints_.end());
    setNeedsLayout();
}

void NSView::removeConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& cs) {
    for (auto& c : cs) removeConstraint(c);
}

CGSize NSView::fittingSize() {
    CGSize s = intrinsicContentSize();
    if (s.width < 0 || s.height < 0) {
        CGSize solved = NSLayoutSolver::fittingSize(*this);
        // Only the axes without an intrinsic size (-1) take the solver's answer: {80, -1} keeps
        // width 80 and uses the solved height.
        if (s.width < 0) s.width = solved.width;
        if (s.height < 0) s.height = solved.height;
    }
    return s;
}

void NSView::setNeedsLayout(bool needs) {
    needsLayout_ = needs;
    if (needs)
        if (auto w = window()) w->viewsNeedDisplay = true;
}

void NSView::layout() {}

namespace {
bool subtreeNeedsLayout(const NSView& v) {
    if (v.needsLayout()) return true;
    for (auto& s : v.subviews())
        if (subtreeNeedsLayout(*s)) return true;
    return false;
}
void runLayoutHooks(NSView& v) {
    if (v.needsLayout()) {
        // The flag is cleared before layout() runs, so layout() may set it again for a later pass.
        v.setNeedsLayout(false);
        v.layout();
    }
    for (auto& s : std::vector<std::shared_ptr<NSView>>(v.subviews())) runLayoutHooks(*s);
}
}  // namespace

void NSView::layoutSubtreeIfNeeded() {
    // Constraints may tie this tree to its ancestors: the whole tree is solved.
    NSView* root = this;
    while (root->superview_) root = root->superview_;
    if (!subtreeNeedsLayout(*root)) return;
    // Holds the root while the solver and the layout hooks may change the tree.
    auto keep = root->self();
    NSLayoutSolver::solve(*root);
    runLayoutHooks(*root);
}

void NSView::resizeSubviewsWithOldSize(CGSize old) {
    const double dw = frame_.size.width - old.width, dh = frame_.size.height - old.height;
    for (auto& s : subviews_) {
        // Views laid out by constraints, and views with no flexible parts, are left alone.
        if (!s->translatesAutoresizingMaskIntoConstraints || s->autoresizingMask == NSViewNotSizable) continue;
        const auto m = s->autoresizingMask;
        CGRect f = s->frame();
        auto distribute = [](double delta, bool flexLow, bool flexSize, bool flexHigh, double low, double size,
                             double high, double& outLow, double& outSize) {
            // The change is shared among the flexible parts in proportion to their current
            // lengths, or equally if those lengths are all zero. The high margin takes the rest
            // implicitly: with dw 30 and flexible minX 20 and width 40, total 60 gives addX 10 and
            // addW 20.
            double total = (flexLow ? low : 0) + (flexSize ? size : 0) + (flexHigh ? high : 0);
            int count = int(flexLow) + int(flexSize) + int(flexHigh);
            outLow = 0;
            outSize = 0;
            if (count == 0) return;
            auto share = [&](bool flex, double value) {
                if (!flex) return 0.0;
                return total > 0 ? delta * value / total : delta / count;
            };
            outLow = share(flexLow, low);
            outSize = share(flexSize, size);
        };
        double addX, addW, addY, addH;
        distribute(dw, m & NSViewMinXMargin, m & NSViewWidthSizable, m & NSViewMaxXMargin, f.minX(), f.width(),
                   old.width - f.maxX(), addX, addW);
        const bool flipped = isFlipped();
        // In a flipped view minY is the top edge, so the top and bottom margin flags swap roles.
        distribute(dh, m & (flipped ? NSViewMaxYMargin : NSViewMinYMargin), m & NSViewHeightSizable,
                   m & (flipped ? NSViewMinYMargin : NSViewMaxYMargin), f.minY(), f.height(), old.height - f.maxY(),
                   addY, addH);
        // Width and height are floored at 0 when shrinking past zero.
        s->setFrame(CGRectMake(f.minX() + addX, f.minY() + addY, std::max(0.0, f.width() + addW),
                               std::max(0.0, f.height() + addH)));
    }
}

// Each call makes a new animator bound to this view.
std::shared_ptr<NSViewAnimator> NSView::animator() { return std::make_shared<NSViewAnimator>(self()); }

}  // namespace AppKit
