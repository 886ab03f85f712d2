/*
 * Lays out sectioned items in a flow grid and keeps item objects only for those near the visible
 * area. The flow layout turns a flat index into a frame: items fill a line across the scroll
 * direction, and lines advance along it. itemsIn inverts this to an index range for a rectangle.
 * The view caches per-section counts from the data source and flattens paths across sections.
 * relayout retires items outside a three-page live area into per-identifier reuse pools, from
 * which makeItemWithIdentifier draws, and asks the data source for those inside. The selection set
 * survives reloads and moves. Presses select, drags past 3 points start a delegate-approved drag
 * session, and drops are placed by dropIndexPathAtPoint.
 */
#include "Platform/AppKit/NSCollectionView.h"

#include <algorithm>
#include <cmath>

#include "Platform/AppKit/Animation.h"
#include "Platform/AppKit/NSScrollView.h"

namespace AppKit {

// --- flow layout -----------------------------------------------------------------

long NSCollectionViewFlowLayout::itemsPerLine(CGSize bounds) const {
    const auto& in = sectionInset;
    const bool horizontal = scrollDirection == NSCollectionViewScrollDirection::horizontal;
    // Items fill a line across the scroll direction, then the next line.
    const double across = horizontal ? bounds.height - in.top - in.bottom : bounds.width - in.left - in.right;
    const double itemAcross = horizontal ? itemSize.height : itemSize.width;
    // Adding one spacing to the space works because n items need only n-1 gaps. Example: width
    // 320, insets 10+10, item 90, spacing 10 gives floor(310/100) = 3. The result is at least 1
    // even when an item is wider than the space.
    return std::max(
        1L, static_cast<long>(std::floor((across + minimumInteritemSpacing) / (itemAcross + minimumInteritemSpacing))));
}

CGRect NSCollectionViewFlowLayout::frameAt(long i, CGSize bounds) const {
    const auto& in = sectionInset;
    const long perLine = itemsPerLine(bounds);
    const long line = i / perLine, slot = i % perLine;
    if (scrollDirection == NSCollectionViewScrollDirection::horizontal)
        return CGRectMake(in.left + static_cast<double>(line) * (itemSize.width + minimumLineSpacing),
                          in.top + static_cast<double>(slot) * (itemSize.height + minimumInteritemSpacing),
                          itemSize.width, itemSize.height);
    return CGRectMake(in.left + static_cast<double>(slot) * (itemSize.width + minimumInteritemSpacing),
                      in.top + static_cast<double>(line) * (itemSize.height + minimumLineSpacing), itemSize.width,
                      itemSize.height);
}

CGSize NSCollectionViewFlowLayout::contentSize(long count, CGSize bounds) const {
    const auto& in = sectionInset;
    const bool horizontal = scrollDirection == NSCollectionViewScrollDirection::horizontal;
    const long perLine = itemsPerLine(bounds);
    // Rounds up: 7 items at 3 per line take 3 lines; no items take none.
    const long lines = count > 0 ? (count + perLine - 1) / perLine : 0;
    // The length along is lines times the item length plus one fewer line gaps, and the insets are
    // added after; the size across stays that of the bounds.
    double along = lines > 0 ? static_cast<double>(lines) * (horizontal ? itemSize.width : itemSize.height) +
                                   static_cast<double>(lines - 1) * minimumLineSpacing
                             : 0;
    return horizontal ? CGSize{in.left + along + in.right, bounds.height}
                      : CGSize{bounds.width, in.top + along + in.bottom};
}

std::vector<CGRect> NSCollectionViewFlowLayout::frames(long count, CGSize bounds, CGSize* contentSize) const {
    std::vector<CGRect> out;
    out.reserve(static_cast<std::size_t>(std::max(0L, count)));
    for (long i = 0; i < count; ++i) out.push_back(frameAt(i, bounds));
    if (contentSize) *contentSize = this->contentSize(count, bounds);
    return out;
}

std::pair<long, long> NSCollectionViewFlowLayout::itemsIn(CGRect rect, long count, CGSize bounds) const {
    if (count <= 0) return {0, 0};
    const bool horizontal = scrollDirection == NSCollectionViewScrollDirection::horizontal;
    const double pitch = (horizontal ? itemSize.width : itemSize.height) + minimumLineSpacing;
    // A pitch of zero, a negative pitch or NaN cannot be divided by, so every item is returned.
    if (!(pitch > 0)) return {0, count};
    const double start = horizontal ? sectionInset.left : sectionInset.top;
    const double lo = (horizontal ? rect.minX() : rect.minY()) - start;
    const double hi = (horizontal ? rect.maxX() : rect.maxY()) - start;
    const long perLine = itemsPerLine(bounds);
    const long lines = (count + perLine - 1) / perLine;
    const double firstLine = std::clamp(std::floor(lo / pitch), 0.0, static_cast<double>(lines));
    const double lastLine = std::clamp(std::floor(hi / pitch), -1.0, static_cast<double>(lines - 1));
    if (lastLine < firstLine) return {0, 0};
    return {std::min(count, static_cast<long>(firstLine) * perLine),
            std::min(count, (static_cast<long>(lastLine) + 1) * perLine)};
}

// --- items ---------------------------------------------------------------------------

void NSCollectionView::registerItem(ItemFactory factory, const std::string& identifier) {
    // Replaces any earlier factory for the identifier; items already in its pool stay there.
    factories_[identifier] = std::move(factory);
}

NSCollectionViewItemRef NSCollectionView::makeItemWithIdentifier(const std::string& identifier, const NSIndexPath&) {
    auto it = factories_.find(identifier);
    // An unknown identifier or an empty factory yields null.
    if (it == factories_.end() || !it->second) return nullptr;
    NSCollectionViewItemRef item;
    // The most recently retired item of this identifier is handed out again before the factory is
    // called.
    if (auto spare = reusable_.find(identifier); spare != reusable_.end() && !spare->second.empty()) {
        item = std::move(spare->second.back());
        spare->second.pop_back();
    } else {
        item = it->second();
    }
    if (item) {
        item->identifier = identifier;
        item->collectionView_ = this;
    }
    return item;
}

long NSCollectionView::totalItems() const {
    long total = 0;
    for (long c : counts_) total += c;
    return total;
}

long NSCollectionView::flatIndex(const NSIndexPath& p) const {
    long index = p.item;
    // Sections past the cached count add nothing, and p.item is not range-checked here.
    for (long s = 0; s < p.section && s < numberOfSections(); ++s) index += counts_[static_cast<std::size_t>(s)];
    return index;
}

NSIndexPath NSCollectionView::pathAt(long flat) const {
    long s = 0;
    // The last section takes any remainder. With counts {3, 4}, flat 5 gives {1, 2}.
    while (s + 1 < numberOfSections() && flat >= counts_[static_cast<std::size_t>(s)])
        flat -= counts_[static_cast<std::size_t>(s++)];
    return {s, flat};
}

void NSCollectionView::retire(NSCollectionViewItemRef item) {
    if (!item) return;
    // Only a sole-owned item whose identifier still has a factory goes to a pool; any other item
    // is just dropped.
    if (item->isViewLoaded()) item->view()->removeFromSuperview();
    // Held elsewhere (a drag, a test): it keeps its state and is not handed out again.
    if (item.use_count() == 1 && !item->identifier.empty() && factories_.count(item->identifier))
        reusable_[item->identifier].push_back(std::move(item));
}

NSCollectionViewItemRef NSCollectionView::materialise(const NSIndexPath& p) {
    // Paths outside the cached counts return null without asking the data source.
    if (p.section < 0 || p.section >= numberOfSections() || p.item < 0 || p.item >= numberOfItemsInSection(p.section))
        return nullptr;
    // A live path returns its existing item, so the data source is asked once per path until that
    // item is retired.
    if (auto it = live_.find(p); it != live_.end()) return it->second;
    auto ds = dataSource.lock();
    if (!ds) return nullptr;
    auto item = ds->itemForRepresentedObjectAtIndexPath(*this, p);
    // A null result is recorded too, so that path is not asked for again while it stays in range.
    live_[p] = item;
    if (item) {
        item->collectionView_ = this;
        const bool selected = selection_.count(p) > 0;
        // A recycled item may carry an old selection state, so it is brought into line with
        // selection_.
        if (item->isSelected() != selected) item->setSelected(selected);
        auto v = item->view();
        if (v->superview() != this) addSubview(v);
        v->setFrame(collectionViewLayout->frameAt(flatIndex(p), bounds().size));
    }
    return item;
}

void NSCollectionView::reloadData() {
    // Keeps the view alive while the data source callbacks run.
    auto keep = self();
    // Every live item is retired, and pooled where possible, before the counts are reloaded.
    auto old = std::move(live_);
    live_.clear();
    for (auto& [path, item] : old) retire(std::move(item));
    old.clear();
    counts_.clear();
    auto ds = dataSource.lock();
    if (ds) {
        long n = ds->numberOfSectionsInCollectionView(*this);
        // Negative section counts are stored as 0.
        for (long s = 0; s < n; ++s) counts_.push_back(std::max(0L, ds->numberOfItemsInSection(*this, s)));
    }
    NSIndexPathSet kept;
    // Selected paths that no longer exist are dropped; the survivors get their look back when
    // their items are materialised.
    for (auto& p : selection_)
        if (p.section < numberOfSections() && p.item < numberOfItemsInSection(p.section)) kept.insert(p);
    selection_ = kept;
    relayout();
}

void NSCollectionView::reloadItemsAtIndexPaths(const NSIndexPathSet& paths) {
    auto ds = dataSource.lock();
    if (!ds) return;
    for (auto& p : paths) {
        if (p.section < 0 || p.section >= numberOfSections() || p.item < 0 ||
            p.item >= numberOfItemsInSection(p.section))
            continue;
        // An item that does not exist is made from the data source when it comes into view.
        auto it = live_.find(p);
        if (it == live_.end()) continue;
        auto old = std::move(it->second);
        live_.erase(it);
        retire(std::move(old));
        // The reloaded item is rebuilt at once, while items that were not live wait for relayout.
        materialise(p);
    }
    relayout();
}

long NSCollectionView::numberOfItemsInSection(long section) const {
    if (section < 0 || section >= numberOfSections()) return 0;
    return counts_[static_cast<std::size_t>(section)];
}

NSCollectionViewItemRef NSCollectionView::itemAtIndexPath(const NSIndexPath& p) const {
    // A bad section counts as 0 items, so it is rejected here too.
    if (p.item < 0 || p.item >= numberOfItemsInSection(p.section)) return nullptr;
    if (auto it = live_.find(p); it != live_.end()) return it->second;
    // Asked for by path: made now, and given back once it is out of range at a later layout.
    return const_cast<NSCollectionView*>(this)->materialise(p);
}

std::optional<NSIndexPath> NSCollectionView::indexPathForItem(const NSCollectionViewItem& item) const {
    // A linear search that finds only items that are live at the moment.
    for (auto& [path, live] : live_)
        if (live.get() == &item) return path;
    return std::nullopt;
}

std::vector<NSCollectionViewItemRef> NSCollectionView::visibleItems() const {
    std::vector<NSCollectionViewItemRef> out;
    for (auto& [path, item] : live_)
        if (item) out.push_back(item);
    return out;
}

CGRect NSCollectionView::frameForItemAtIndexPath(const NSIndexPath& p) const {
    // Sections follow each other in the scroll direction; one section is the common case.
    const long index = flatIndex(p);
    // An empty rect is returned for a negative item or a flat index outside the total.
    if (p.item < 0 || index < 0 || index >= totalItems()) return {};
    return collectionViewLayout->frameAt(index, bounds().size);
}

std::optional<NSIndexPath> NSCollectionView::indexPathForItemAtPoint(CGPoint p) const {
    // A zero-size rect at the point narrows the search to its line. Each frame is then hit-tested,
    // so a point in the spacing finds nothing.
    auto [first, last] = collectionViewLayout->itemsIn({p, {0, 0}}, totalItems(), bounds().size);
    for (long i = first; i < last; ++i)
        if (collectionViewLayout->frameAt(i, bounds().size).contains(p)) return pathAt(i);
    return std::nullopt;
}

// Works on section 0 only and returns an insertion index. A point inside item i gives i in its
// first half and i + 1 in its second half; past everything it gives n.
NSIndexPath NSCollectionView::dropIndexPathAtPoint(CGPoint p) const {
    const bool horizontal = collectionViewLayout->scrollDirection == NSCollectionViewScrollDirection::horizontal;
    long n = numberOfItemsInSection(0);
    // Items of the lines before the one at the point lie wholly before it: the
    // search starts a line earlier than that.
    const auto& layout = *collectionViewLayout;
    const double pitch = (horizontal ? layout.itemSize.width : layout.itemSize.height) + layout.minimumLineSpacing;
    const double along = (horizontal ? p.x - layout.sectionInset.left : p.y - layout.sectionInset.top);
    const long perLine = layout.itemsPerLine(bounds().size);
    long start = 0;
    if (pitch > 0 && along > 0 && n > 0) {
        const double line = std::min(std::floor(along / pitch), static_cast<double>((n - 1) / perLine));
        start = std::max(0L, (static_cast<long>(line) - 1) * perLine);
    }
    for (long i = start; i < n; ++i) {
        CGRect f = frameForItemAtIndexPath({0, i});
        // In the vertical case the point is before item i when it is above that item's middle and
        // left of its right edge; the last item drops the second test.
        bool before = horizontal ? p.x < f.midX() && (p.y < f.maxY() || i == n - 1)
                                 : p.y < f.midY() && (p.x < f.maxX() || i == n - 1);
        if (horizontal && f.contains(p)) return {0, p.x < f.midX() ? i : i + 1};
        if (!horizontal && f.contains(p)) return {0, p.y < f.midY() ? i : i + 1};
        if (before) return {0, i};
    }
    return {0, n};
}

void NSCollectionView::moveItemAtIndexPath(const NSIndexPath& from, const NSIndexPath& to) {
    auto item = itemAtIndexPath(from);
    // An invalid source path, or a destination section that is out of range, does nothing. The
    // source item is materialised first if needed.
    if (!item || to.section < 0 || to.section >= numberOfSections()) return;
    --counts_[static_cast<std::size_t>(from.section)];
    // Clamping to the count after removal makes an index that is too large append at the end.
    const long at = std::clamp(to.item, 0L, counts_[static_cast<std::size_t>(to.section)]);
    ++counts_[static_cast<std::size_t>(to.section)];
    // The live items after the gap close up, those at or after the new place make room.
    std::map<NSIndexPath, NSCollectionViewItemRef> moved;
    // Example: moving item 1 to 3 in a section of 5 maps old 2 to 1, old 3 to 2, and old 4 to 3
    // then 4; the moved item takes 3. Only the cached counts change; the data source is not asked
    // or told.
    for (auto& [p, live] : live_) {
        if (p == from) continue;
        NSIndexPath q = p;
        if (q.section == from.section && q.item > from.item) --q.item;
        if (q.section == to.section && q.item >= at) ++q.item;
        moved[q] = std::move(live);
    }
    moved[{to.section, at}] = item;
    live_ = std::move(moved);
    NSIndexPathSet selected;
    // A selection on the moved item follows it to its new path.
    for (auto& p : selection_) selected.insert(p == from ? NSIndexPath{to.section, at} : p);
    selection_ = selected;
    // The frames animate only when called inside an animation group.
    relayout(NSAnimationContext::inGroup());
}

void NSCollectionView::Animator::moveItemAtIndexPath(const NSIndexPath& from, const NSIndexPath& to) {
    view->moveItemAtIndexPath(from, to);
}

void NSCollectionView::selectItemsAtIndexPaths(const NSIndexPathSet& paths) {
    // Without multiple selection, the earlier selection is cleared first.
    if (!allowsMultipleSelection) deselectAll();
    for (auto& p : paths)
        if (auto item = itemAtIndexPath(p)) {
            selection_.insert(p);
            item->setSelected(true);
        }
}

void NSCollectionView::deselectAll() {
    // Only live items are told to deselect; others are brought into line when they are
    // materialised.
    for (auto& p : selection_)
        if (auto it = live_.find(p); it != live_.end() && it->second) it->second->setSelected(false);
    selection_.clear();
}

void NSCollectionView::setDraggingSourceOperationMask(NSDragOperation mask, bool forLocal) {
    (forLocal ? localMask_ : externalMask_) = mask;
}

// --- layout -----------------------------------------------------------------------------

CGRect NSCollectionView::liveArea() const {
    CGRect area = bounds();
    // Inside a clip view the live area starts from the visible part, in this view's coordinates.
    if (auto clip = dynamic_cast<NSClipView*>(superview())) area = convertRectFromView(clip->bounds(), clip);
    // As much again before and after in the scroll direction, so a scroll by
    // up to a page shows items that are there already.
    if (collectionViewLayout->scrollDirection == NSCollectionViewScrollDirection::horizontal)
        return CGRectMake(area.minX() - area.width(), area.minY(), 3 * area.width(), area.height());
    // Example: visible y 0..500 gives a live area of y -500..1000.
    return CGRectMake(area.minX(), area.minY() - area.height(), area.width(), 3 * area.height());
}

void NSCollectionView::relayout(bool animated) {
    // Guards against re-entry, since frame changes and subview additions during this pass can lead
    // back here.
    if (inLayout_) return;
    inLayout_ = true;
    const long total = totalItems();
    // The document of a clip view grows to its content in the scroll direction.
    if (auto clip = dynamic_cast<NSClipView*>(superview())) {
        CGSize visible = clip->bounds().size;
        CGSize content = collectionViewLayout->contentSize(total, visible);
        // The document never shrinks below the visible size of the clip.
        CGSize size{std::max(content.width, visible.width), std::max(content.height, visible.height)};
        if (size != frame().size) NSView::setFrame({frame().origin, size});
    }
    const CGSize size = bounds().size;
    auto [first, last] = collectionViewLayout->itemsIn(liveArea(), total, size);
    // Items out of range go (for reuse); those in range come.
    for (auto it = live_.begin(); it != live_.end();) {
        const long i = flatIndex(it->first);
        if (i >= first && i < last) {
            ++it;
            continue;
        }
        auto item = std::move(it->second);
        it = live_.erase(it);
        retire(std::move(item));
    }
    for (long i = first; i < last; ++i) materialise(pathAt(i));
    // Every live item gets its frame recomputed, including those that were kept, because the
    // bounds may have changed.
    for (auto& [path, item] : live_) {
        if (!item) continue;
        CGRect f = collectionViewLayout->frameAt(flatIndex(path), size);
        auto v = item->view();
        if (v->superview() != this) addSubview(v);
        if (animated)
            v->animator()->setFrame(f);
        else
            v->setFrame(f);
    }
    inLayout_ = false;
    setNeedsDisplay();
}

void NSCollectionView::layout() { relayout(); }

// A resize lays out again, since the number of items per line depends on the bounds.
void NSCollectionView::setFrame(CGRect frame) {
    NSView::setFrame(frame);
    relayout();
}

void NSCollectionView::drawRect(CGRect, CoreGraphics::DrawingContext& ctx) {
    // Only the first background colour is used, and a fully transparent one is skipped.
    if (backgroundColors.empty()) return;
    RGBA c = toRGBA(backgroundColors.front());
    if (c.a > 0) ctx.fillRect(bounds(), c);
}

// --- mouse and dragging -------------------------------------------------------------------

class NSCollectionView::Source : public NSDraggingSource {
public:
    // Holds the view and the dragged paths for the whole session and forwards the session
    // callbacks to the view's delegate.
    Source(std::shared_ptr<NSCollectionView> view, NSIndexPathSet paths)
        : view_(std::move(view)), paths_(std::move(paths)) {}
    NSDragOperation sourceOperationMaskForDraggingContext(NSDraggingSession&, NSDraggingContext c) override {
        // Chooses between the view's mask for drags within the application and its mask for drags
        // leaving it.
        return view_->draggingSourceOperationMask(c == NSDraggingContext::withinApplication);
    }
    void draggingSessionWillBegin(NSDraggingSession& s, CGPoint p) override {
        if (auto d = view_->delegate.lock()) d->draggingSessionWillBegin(*view_, s, p, paths_);
    }
    void draggingSessionEnded(NSDraggingSession& s, CGPoint p, NSDragOperation op) override {
        // The local copy keeps the view alive after session_.reset(), which may release this
        // source together with its view_ reference.
        auto view = view_;
        view->session_.reset();
        if (auto d = view->delegate.lock()) d->draggingSessionEnded(*view, s, p, op);
    }

private:
    std::shared_ptr<NSCollectionView> view_;
    NSIndexPathSet paths_;
};

void NSCollectionView::mouseDown(NSEvent& e) {
    CGPoint p = convertPointFromView(e.locationInWindow, nullptr);
    // The press point and path are kept for the drag threshold and drag start in mouseDragged.
    pressAt_ = p;
    pressedPath_ = indexPathForItemAtPoint(p);
    if (selectable && pressedPath_) {
        NSIndexPathSet want{*pressedPath_};
        // The delegate may narrow the selection or empty it, and an empty result selects nothing.
        if (auto d = delegate.lock()) want = d->shouldSelectItemsAtIndexPaths(*this, want);
        if (!want.empty()) {
            selectItemsAtIndexPaths(want);
            if (auto d = delegate.lock()) d->didSelectItemsAtIndexPaths(*this, want);
        }
    }
}

void NSCollectionView::mouseDragged(NSEvent& e) {
    // A drag starts only from a press on an item while no session is running.
    if (!pressAt_ || !pressedPath_ || session_) return;
    CGPoint p = convertPointFromView(e.locationInWindow, nullptr);
    // Movements under 3 points are not treated as drags.
    if (std::hypot(p.x - pressAt_->x, p.y - pressAt_->y) < 3) return;
    auto d = delegate.lock();
    NSIndexPathSet paths{*pressedPath_};
    if (!d || !d->canDragItemsAtIndexPaths(*this, paths, e)) return;
    auto writer = d->pasteboardWriterForItemAtIndexPath(*this, *pressedPath_);
    if (!writer) return;
    auto me = std::static_pointer_cast<NSCollectionView>(self());
    auto source = std::make_shared<Source>(me, paths);
    // Clearing the press point stops later drags of this same press from starting another session.
    pressAt_.reset();
    session_ = NSDraggingSession::begin(*this, e, {writer}, source);
}

void NSCollectionView::mouseUp(NSEvent&) {
    pressAt_.reset();
    pressedPath_.reset();
}

// Entering is handled exactly like an update.
NSDragOperation NSCollectionView::draggingEntered(NSDraggingInfo& info) { return draggingUpdated(info); }

NSDragOperation NSCollectionView::draggingUpdated(NSDraggingInfo& info) {
    auto d = delegate.lock();
    if (!d) return NSDragOperationNone;
    CGPoint p = convertPointFromView(info.draggingLocation, nullptr);
    NSIndexPath path = dropIndexPathAtPoint(p);
    NSCollectionViewDropOperation op = NSCollectionViewDropOperation::before;
    NSDragOperation result = d->validateDrop(*this, info, path, op);
    // The path and operation as they stand after validateDrop are kept for performDragOperation.
    dropPath_ = path;
    dropOperation_ = op;
    return result;
}

bool NSCollectionView::performDragOperation(NSDraggingInfo& info) {
    auto d = delegate.lock();
    // Without a delegate the drop is refused.
    return d && d->acceptDrop(*this, info, dropPath_, dropOperation_);
}

}  // namespace AppKit
