// Collection view, drag and drop, scroll and stack views, popovers.

#include <gtest/gtest.h>

#include <cmath>

#include "Platform/AppKit/Animation.h"
#include "Platform/AppKit/NSCollectionView.h"
#include "Platform/AppKit/NSScrollView.h"
#include "Platform/Foundation/KeyedArchiver.h"
#include "Platform/Harness/Harness.h"

using namespace AppKit;

namespace {

// The only pasteboard type Payload writes and reads, and the one type the collection view and the
// tab register for; Payload answers any other type with an empty string.
const std::string kType = "com.example.colour";

TEST(FlowLayout, PlacesItemsInLinesAcrossTheScrollDirection) {
    NSCollectionViewFlowLayout layout;
    layout.itemSize = {150, 100};
    layout.minimumInteritemSpacing = 10;
    layout.minimumLineSpacing = 10;
    layout.sectionInset = {0, 10, 0, 10};
    layout.scrollDirection = NSCollectionViewScrollDirection::horizontal;
    CGSize content;
    auto frames = layout.frames(3, {400, 100}, &content);
    ASSERT_EQ(frames.size(), 3u);
    // Item 2 starts after the 10-point inset and two strides of 150 plus 10, so x is 330.
    EXPECT_EQ(frames[2], CGRectMake(330, 0, 150, 100));
    EXPECT_EQ(content, (CGSize{10 + 3 * 150 + 2 * 10 + 10, 100}));
    layout.scrollDirection = NSCollectionViewScrollDirection::vertical;
    layout.itemSize = {50, 50};
    // Across 180 less 20 of insets, three 50-point items with two gaps need 170 but two need 110,
    // so lines hold two and five items make three lines: 150 of items plus two 10-point line gaps.
    frames = layout.frames(5, {180, 300}, &content);
    EXPECT_EQ(frames[2], CGRectMake(10, 60, 50, 50)) << "two fit across 160 points";
    EXPECT_EQ(content.height, 50 * 3 + 20);
}

// The collection item the tests make: its view starts at 10 by 10 and the layout resizes it, as
// the frame checks show, while text holds the colour the data source gave it, read back by
// texts().
struct Cell : NSCollectionViewItem {
    std::string text;
    void loadView() override { setView(std::make_shared<NSView>(CGRectMake(0, 0, 10, 10))); }
};

// The drag payload: it writes itself under kType as a keyed archive, and readable() turns such an
// archive back into a Payload, so the keys in encodeWithCoder must match those decoded there.
struct Payload : NSPasteboardWriting, Foundation::Coding {
    std::string colour;
    long index = 0;
    std::string className() const override { return "Payload"; }
    void encodeWithCoder(Foundation::KeyedArchiver& c) const override {
        c.encode("colorIndex", index);
        c.encode("colorString", colour);
    }
    std::vector<std::string> writableTypesForPasteboard() const override { return {kType}; }
    Foundation::Value pasteboardPropertyListForType(const std::string& type) const override {
        if (type != kType) return std::string();
        // The archiver takes a shared Object, so a copy of this payload is wrapped; if archiving
        // yields nothing, an empty Value goes on the pasteboard.
        auto self = std::make_shared<Payload>(*this);
        auto data = Foundation::KeyedArchiver::archivedData(
            Foundation::Value(std::static_pointer_cast<Foundation::Object>(self)));
        return data ? Foundation::Value(*data) : Foundation::Value();
    }
    // Registers the decoder for the class name "Payload" before handing back the reader, since
    // unarchiving looks the class up by the name className() writes; values that are not data read
    // as null.
    static NSPasteboardReadable readable() {
        Foundation::registerCodingClass("Payload", [](Foundation::KeyedUnarchiver& c) {
            auto p = std::make_shared<Payload>();
            p->index = c.decodeIntegerForKey("colorIndex");
            p->colour = c.decodeStringForKey("colorString").value_or("");
            return p;
        });
        return {{kType}, [](const Foundation::Value& v, const std::string&) -> std::shared_ptr<void> {
                    if (!v.isData()) return nullptr;
                    return Foundation::KeyedUnarchiver::unarchivedObject<Payload>(v.asData());
                }};
    }
};

// A library-like controller: a row of colours that reorders by dragging.
struct Library : NSCollectionViewDataSource, NSCollectionViewDelegate {
    // The model: the items show these strings by index, and only acceptDrop reorders them.
    std::vector<std::string> colours{"#111111", "#222222", "#333333"};
    // Each delegate call appends here in the order it happens, so the tests can check both the
    // calls and their order.
    std::vector<std::string> log;
    // The item under drag, kept from the start of a drag to its end so validateDrop can find where
    // live moves have put it.
    NSCollectionViewItemRef draggingItem;
    // Index paths taken at drag start; acceptDrop reads the first as the index the colour leaves.
    std::optional<NSIndexPathSet> dragged;
    long numberOfItemsInSection(NSCollectionView&, long) override { return static_cast<long>(colours.size()); }
    NSCollectionViewItemRef itemForRepresentedObjectAtIndexPath(NSCollectionView& cv, const NSIndexPath& p) override {
        // The cast holds because the fixture registers a factory making Cell under "Cell".
        auto item = std::static_pointer_cast<Cell>(cv.makeItemWithIdentifier("Cell", p));
        item->text = colours[static_cast<std::size_t>(p.item)];
        log.push_back("make " + std::to_string(p.item));
        return item;
    }
    bool canDragItemsAtIndexPaths(NSCollectionView&, const NSIndexPathSet&, const NSEvent&) override { return true; }
    std::shared_ptr<NSPasteboardWriting> pasteboardWriterForItemAtIndexPath(NSCollectionView&,
                                                                            const NSIndexPath& p) override {
        log.push_back("writer");
        auto w = std::make_shared<Payload>();
        w->colour = colours[static_cast<std::size_t>(p.item)];
        w->index = p.item;
        return w;
    }
    void draggingSessionWillBegin(NSCollectionView& cv, NSDraggingSession&, CGPoint,
                                  const NSIndexPathSet& paths) override {
        log.push_back("begin");
        dragged = paths;
        draggingItem = cv.itemAtIndexPath(*paths.begin());
    }
    // Moves the dragged item's cell to each new proposed path as the drag goes, so the row
    // reorders live while colours stays as it was until the drop; it always offers a move.
    NSDragOperation validateDrop(NSCollectionView& cv, NSDraggingInfo&, NSIndexPath& proposed,
                                 NSCollectionViewDropOperation&) override {
        if (draggingItem)
            if (auto at = cv.indexPathForItem(*draggingItem); at && *at != proposed)
                cv.collectionAnimator().moveItemAtIndexPath(*at, proposed);
        return NSDragOperationMove;
    }
    bool acceptDrop(NSCollectionView&, NSDraggingInfo&, const NSIndexPath& p, NSCollectionViewDropOperation) override {
        if (!dragged || dragged->empty()) return false;
        // A drop past the last item is clamped to the last index, which stays valid after the
        // erase: with three colours, dragging 0 to path 3 gives to = 2 and the order 222, 333,
        // 111.
        long from = dragged->begin()->item, to = std::min<long>(p.item, static_cast<long>(colours.size()) - 1);
        auto c = colours[static_cast<std::size_t>(from)];
        colours.erase(colours.begin() + from);
        colours.insert(colours.begin() + to, c);
        log.push_back("accept " + std::to_string(from) + "->" + std::to_string(to));
        return true;
    }
    // Clears the drag state so the next drag starts with none; op is what the tests read back, 0
    // after a cancel.
    void draggingSessionEnded(NSCollectionView&, NSDraggingSession&, CGPoint, NSDragOperation op) override {
        log.push_back("ended " + std::to_string(op));
        dragged.reset();
        draggingItem.reset();
    }
};

// A drop target beside the collection view that records what it sees; the Generic it returns on
// entering is the operation the source's end call reports in the drop test.
struct Tab : NSView {
    using NSView::NSView;
    std::vector<std::string> log;
    NSDragOperation draggingEntered(NSDraggingInfo&) override {
        log.push_back("entered");
        return NSDragOperationGeneric;
    }
    void draggingExited(NSDraggingInfo*) override { log.push_back("exited"); }
    bool performDragOperation(NSDraggingInfo& info) override {
        // Reads the Payload back through the archive on the pasteboard; a drag with nothing
        // decodable is refused.
        auto items = info.draggingPasteboard->readObjects<Payload>(Payload::readable());
        if (items.empty()) return false;
        log.push_back("dropped " + items[0]->colour + " " + std::to_string(items[0]->index));
        return true;
    }
};

class CollectionFixture : public ::testing::Test {
protected:
    Harness::UIHarness h;
    // 600 points wide so the 400-point scroll view and the tab at x 450 sit side by side.
    std::shared_ptr<NSWindow> window = NSWindow::make(CGRectMake(0, 0, 600, 200), NSWindowStyleMaskBorderless);
    std::shared_ptr<NSScrollView> scroll = std::make_shared<NSScrollView>(CGRectMake(0, 0, 400, 100));
    std::shared_ptr<NSCollectionView> cv = std::make_shared<NSCollectionView>(CGRectMake(0, 0, 400, 100));
    std::shared_ptr<Tab> tab = std::make_shared<Tab>(CGRectMake(450, 0, 100, 100));
    std::shared_ptr<Library> lib = std::make_shared<Library>();

    // reloadData comes last, once the item factory, the horizontal layout, the data source and the
    // view hierarchy are in place, so the first items are made with all of them.
    void SetUp() override {
        cv->registerItem([] { return std::make_shared<Cell>(); }, "Cell");
        auto& layout = *cv->collectionViewLayout;
        layout.scrollDirection = NSCollectionViewScrollDirection::horizontal;
        layout.itemSize = {150, 100};
        layout.sectionInset = {0, 10, 0, 10};
        cv->dataSource = lib;
        cv->delegate = lib;
        cv->registerForDraggedTypes({kType});
        cv->setDraggingSourceOperationMask(NSDragOperationEvery, true);
        tab->registerForDraggedTypes({kType});
        scroll->setDocumentView(cv);
        window->contentView()->addSubview(scroll);
        window->contentView()->addSubview(tab);
        window->orderFront();
        cv->reloadData();
    }
    // The text of each item the view now holds, in the order visibleItems gives them.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (auto& i : cv->visibleItems()) out.push_back(std::static_pointer_cast<Cell>(i)->text);
        return out;
    }
    // Screen point at the centre of item i in section 0, the start of the harness drags; the item
    // must exist.
    CGPoint itemCenter(long i) const {
        return Harness::UIHarness::centerOnScreen(*cv->itemAtIndexPath({0, i})->view());
    }
};

TEST_F(CollectionFixture, ReloadsWhollyOrByPathAndGrowsItsDocument) {
    EXPECT_EQ(texts(), (std::vector<std::string>{"#111111", "#222222", "#333333"}));
    // Three items of 150 with two gaps of 10 and insets of 10 make the document 490 wide.
    EXPECT_EQ(cv->frame().width(), 10 + 3 * 150 + 2 * 10 + 10);
    EXPECT_EQ(cv->itemAtIndexPath({0, 1})->view()->frame(), CGRectMake(170, 0, 150, 100));
    lib->log.clear();
    lib->colours[1] = "#abcdef";
    // Path 9 is past the end and makes no item: only item 1 is asked for again.
    cv->reloadItemsAtIndexPaths({{0, 1}, {0, 9}});
    EXPECT_EQ(lib->log, std::vector<std::string>{"make 1"});
    EXPECT_EQ(texts()[1], "#abcdef");
    auto item = cv->itemAtIndexPath({0, 2});
    EXPECT_EQ(cv->indexPathForItem(*item), (NSIndexPath{0, 2}));
    lib->colours.pop_back();
    cv->reloadData();
    // After the reload only two colours remain, so the old third item has no path.
    EXPECT_FALSE(cv->indexPathForItem(*item));
    // Two items need 10 + 300 + 10 + 10 = 330, less than the 400 of the clip view, so the document
    // widens to 400.
    EXPECT_EQ(cv->frame().width(), 400) << "never narrower than the clip view";
}

TEST_F(CollectionFixture, DraggingTheFirstCellBehindTheLastReordersLiveAndStoresOnDrop) {
    // Drags item 0 in six steps to the right end of the row, where the drop index clamps to the
    // last one.
    h.drag(itemCenter(0), {395, 50}, 6);
    EXPECT_EQ(lib->colours, (std::vector<std::string>{"#222222", "#333333", "#111111"}));
    EXPECT_EQ(texts(), lib->colours);
    // 16 is the move validateDrop offered.
    EXPECT_EQ(lib->log.back(), "ended 16");
    EXPECT_TRUE(std::find(lib->log.begin(), lib->log.end(), "accept 0->2") != lib->log.end());
    // writer, then begin: the order the delegate sees them in.
    auto w = std::find(lib->log.begin(), lib->log.end(), "writer");
    ASSERT_NE(w, lib->log.end());
    EXPECT_EQ(*(w + 1), "begin");
    // The drag's event loop must hand the main run loop back in its default mode.
    EXPECT_EQ(Foundation::RunLoop::main().currentMode(), Foundation::RunLoopMode::Default);
}

TEST_F(CollectionFixture, ADropOnAnotherViewCarriesTheArchivedPayload) {
    // The tab sees the archived colour and index of item 1, and the source ends with the tab's
    // operation.
    h.drag(itemCenter(1), Harness::UIHarness::centerOnScreen(*tab), 4);
    EXPECT_EQ(tab->log, (std::vector<std::string>{"entered", "dropped #222222 1"}));
    EXPECT_EQ(lib->log.back(), "ended 4");
}

TEST_F(CollectionFixture, EscapeCancelsTheDragAndTheSourceHearsNone) {
    h.moveMouse(itemCenter(0));
    h.mouseDown(itemCenter(0));
    // A single drag event carries the pointer over the tab before Escape is pressed.
    h.app().inputMouseDragged(Harness::UIHarness::centerOnScreen(*tab), 0);
    h.pressKey(kVK_Escape, "\x1b");
    h.mouseUp(Harness::UIHarness::centerOnScreen(*tab));
    // Cancelling makes the tab hear exited and no drop, and the source ends with no operation.
    EXPECT_EQ(tab->log, (std::vector<std::string>{"entered", "exited"}));
    EXPECT_EQ(lib->log.back(), "ended 0");
}

TEST_F(CollectionFixture, ALongRowMakesItemsForTheVisiblePartAndReusesThemOnScroll) {
    int made = 0;
    cv->registerItem(
        [&made] {
            ++made;
            return std::make_shared<Cell>();
        },
        "Cell");
    lib->colours.clear();
    for (int i = 0; i < 10000; ++i) lib->colours.push_back("#" + std::to_string(i));
    cv->reloadData();
    // Ten thousand items at a stride of 160: 10 + 1,500,000 + 99,990 + 10 = 1,599,990 wide.
    EXPECT_EQ(cv->frame().width(), 10 + 10000 * 150 + 9999 * 10 + 10);
    auto clip = scroll->contentView();
    double seen = clip->bounds().width();
    // The items that exist: consecutive, every one the clip view shows, and
    // no more than those of three clip widths (as much again on either side).
    auto expectLive = [&](long firstShown, long lastShown) {
        std::vector<long> paths;
        for (auto& item : cv->visibleItems()) paths.push_back(cv->indexPathForItem(*item)->item);
        ASSERT_FALSE(paths.empty());
        for (std::size_t i = 1; i < paths.size(); ++i) EXPECT_EQ(paths[i], paths[i - 1] + 1);
        EXPECT_LE(paths.front(), firstShown);
        EXPECT_GE(paths.back(), lastShown);
        // Three clip widths hold 3 × seen / 160 whole strides; the 2 allow for the part items at
        // each edge.
        EXPECT_LE(static_cast<double>(paths.size()), 3 * seen / 160 + 2);
        for (long i : paths)
            EXPECT_EQ(std::static_pointer_cast<Cell>(cv->itemAtIndexPath({0, i}))->text, "#" + std::to_string(i));
    };
    // With 400 visible, (400 − 10) / 160 rounds down to 2, so items 0 to 2 must exist.
    expectLive(0, static_cast<long>((seen - 10) / 160));
    auto held = cv->itemAtIndexPath({0, 1});
    // Item 5000 starts at 10 + 800,000, so the clip's left edge falls in the inset before it.
    clip->scrollToPoint({5000 * 160, 0});
    expectLive(5000, 5000 + static_cast<long>(seen / 160) - 1);
    EXPECT_EQ(cv->frameForItemAtIndexPath({0, 5002}), CGRectMake(10 + 5002 * 160, 0, 150, 100));
    EXPECT_EQ(cv->indexPathForItemAtPoint({10 + 5002 * 160 + 3, 50}), (NSIndexPath{0, 5002}));
    // 155 into the item lies past its 150 points, in the 10-point gap before the next.
    EXPECT_FALSE(cv->indexPathForItemAtPoint({10 + 5002 * 160 + 155, 50})) << "the gap between two items";
    // A point past the middle of an item drops after it, one before the middle drops before it.
    EXPECT_EQ(cv->dropIndexPathAtPoint({10 + 5002 * 160 + 140, 50}), (NSIndexPath{0, 5003}));
    EXPECT_EQ(cv->dropIndexPathAtPoint({10 + 5002 * 160 + 20, 50}), (NSIndexPath{0, 5002}));
    const int madeBefore = made;
    // Scrolling back one clip width at a time moves items out of the range and others in, each
    // step needing existing items to be reused.
    for (double x = 5000 * 160; x > 0; x -= seen) clip->scrollToPoint({x, 0});
    clip->scrollToPoint({0, 0});
    expectLive(0, 2);
    EXPECT_LE(made - madeBefore, 1) << "items leaving the range are reused";
    // The held item keeps its text and is not handed out again, so item 1 is now a different
    // object.
    EXPECT_EQ(std::static_pointer_cast<Cell>(held)->text, "#1") << "an item held elsewhere is never reused";
    EXPECT_NE(cv->itemAtIndexPath({0, 1}), held);
    // An item asked for far outside the range exists until the next layout.
    const auto live = cv->visibleItems().size();
    EXPECT_EQ(std::static_pointer_cast<Cell>(cv->itemAtIndexPath({0, 9999}))->text, "#9999");
    EXPECT_EQ(cv->visibleItems().size(), live + 1);
    cv->layout();
    EXPECT_EQ(cv->visibleItems().size(), live);
    // A wider clip view shows more: its items are made as it grows.
    scroll->setFrame(CGRectMake(0, 0, 590, 100));
    ASSERT_GT(clip->bounds().width(), seen);
    seen = clip->bounds().width();
    expectLive(0, static_cast<long>((seen - 10) / 160));
}

TEST_F(CollectionFixture, AWheelClickScrollsARowOfColoursAndPreciseDeltasScrollByPoints) {
    // A row of colours 160 points apart that scrolls only sideways, as the
    // library's: a click used to move it one point, and the usual
    // up-and-down wheel not at all.
    scroll->verticalScrollElasticity = NSScrollElasticity::none;
    scroll->hasVerticalScroller = false;
    lib->colours.clear();
    for (int i = 0; i < 100; ++i) lib->colours.push_back("#" + std::to_string(i));
    cv->reloadData();
    const auto at = Harness::UIHarness::centerOnScreen(*scroll);
    auto x = [&] { return scroll->documentVisibleRect().minX(); };
    struct Case {
        const char* what;
        double dx, dy;
        bool precise;
        double moved;
    };
    // A click moves one stride of 160 against the sign of its delta, so dy −1 or dx −1 moves right
    // by 160 and dy 3 moves left by 480; precise deltas move by points, again against their sign.
    const Case cases[] = {
        {"wheel down", 0, -1, false, 160}, {"wheel up", 0, 1, false, -160}, {"two clicks", 0, -2, false, 320},
        {"tilt right", -1, 0, false, 160}, {"smooth", 0, -7.5, true, 7.5},  {"smooth sideways", -3, 0, true, 3},
        {"three back", 0, 3, false, -480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const double before = x();
        h.scroll(at, c.dx, c.dy, c.precise);
        EXPECT_DOUBLE_EQ(x() - before, c.moved);
    }
    // A view without rows: three lines of 20 points a click.
    auto plain = std::make_shared<NSScrollView>(CGRectMake(0, 0, 100, 30));
    plain->setDocumentView(std::make_shared<NSView>(CGRectMake(0, 0, 100, 500)));
    plain->contentView()->scrollToPoint({0, 200});
    NSEvent wheel;
    wheel.scrollingDeltaY = -1;
    plain->scrollWheel(wheel);
    EXPECT_EQ(std::abs(plain->documentVisibleRect().minY() - 200), 60);
}

TEST(ScrollView, ClipViewScrollsWithinTheDocumentAndAnimatesItsOrigin) {
    Harness::UIHarness h;
    auto scroll = std::make_shared<NSScrollView>(CGRectMake(0, 0, 100, 30));
    auto doc = std::make_shared<NSView>(CGRectMake(0, 0, 250, 30));
    scroll->setDocumentView(doc);
    // A 250-wide document under a 100-wide clip scrolls at most to x 150, and never below 0.
    scroll->contentView()->scrollToPoint({1000, 0});
    EXPECT_EQ(scroll->documentVisibleRect(), CGRectMake(150, 0, 100, 30));
    scroll->contentView()->scrollToPoint({-5, 0});
    EXPECT_EQ(scroll->documentVisibleRect().origin, (CGPoint{0, 0}));
    // Over 0.5 seconds the origin is between its ends halfway through and exactly at 100 at the
    // end.
    NSAnimationContext::runAnimationGroup([&](NSAnimationContext& c) {
        c.duration = 0.5;
        scroll->contentView()->animator()->setBoundsOrigin({100, 0});
    });
    h.advance(0.25);
    EXPECT_GT(scroll->documentVisibleRect().minX(), 0);
    h.advance(0.25);
    EXPECT_EQ(scroll->documentVisibleRect().minX(), 100);
}

TEST(StackView, ArrangesViewsInARowOrColumn) {
    auto stack = std::make_shared<NSStackView>(CGRectMake(0, 0, 200, 40));
    stack->spacing = 10;
    struct Sized : NSView {
        CGSize size;
        explicit Sized(CGSize s) : size(s) {}
        CGSize intrinsicContentSize() const override { return size; }
    };
    auto a = std::make_shared<Sized>(CGSize{30, 5});
    auto b = std::make_shared<Sized>(CGSize{50, 5});
    stack->addArrangedSubview(a);
    stack->addArrangedSubview(b);
    // a takes 30, then 10 of spacing, so b starts at 40; both fill the 40-point height.
    EXPECT_EQ(b->frame(), CGRectMake(40, 0, 50, 40));
    stack->distribution = NSStackViewDistribution::fillEqually;
    stack->layout();
    // fillEqually splits 200 less one spacing of 10 into two of 95, putting b at 95 + 10 = 105.
    EXPECT_EQ(b->frame(), CGRectMake(105, 0, 95, 40));
    stack->orientation = NSUserInterfaceLayoutOrientation::vertical;
    stack->distribution = NSStackViewDistribution::gravityAreas;
    stack->layout();
    // In a column each view spans the width, a on top from 40 − 5 = 35 and b 10 below it at 20.
    EXPECT_EQ(a->frame(), CGRectMake(0, 35, 200, 5));
    EXPECT_EQ(b->frame(), CGRectMake(0, 20, 200, 5));
    // The column's natural size is the widest view, 50, by 5 + 10 + 5 = 20.
    EXPECT_EQ(stack->intrinsicContentSize(), (CGSize{50, 20}));
}

TEST(Popover, ShowsAboveTheViewAndClosesOnce) {
    Harness::UIHarness h;
    auto w = NSWindow::make(CGRectMake(100, 100, 300, 200), NSWindowStyleMaskBorderless);
    auto view = std::make_shared<NSView>(CGRectMake(50, 50, 40, 20));
    w->contentView()->addSubview(view);
    w->orderFront();
    struct Delegate : NSPopoverDelegate {
        int shown = 0, closed = 0;
        void popoverDidShow(NSPopover&) override { ++shown; }
        void popoverDidClose(NSPopover&) override { ++closed; }
    };
    auto d = std::make_shared<Delegate>();
    auto popover = std::make_shared<NSPopover>();
    auto vc = std::make_shared<NSViewController>();
    vc->preferredContentSize = {80, 30};
    popover->contentViewController = vc;
    popover->delegate = d;
    popover->showRelativeToRect(view->bounds(), *view, NSRectEdge::maxY);
    ASSERT_TRUE(popover->isShown());
    // Centred on the view: 100 + 50 + 20 − 40 = 130 across, and 4 points above its top at 100 +
    // 70.
    EXPECT_EQ(popover->window()->frame(), CGRectMake(100 + 50 + 20 - 40, 100 + 70 + 4, 80, 30));
    // Showing again while shown, and closing twice, must each tell the delegate once.
    popover->showRelativeToRect(view->bounds(), *view, NSRectEdge::maxY);
    popover->close();
    popover->close();
    EXPECT_EQ(d->shown, 1);
    EXPECT_EQ(d->closed, 1);
}

}  // namespace
