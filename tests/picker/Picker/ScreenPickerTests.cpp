// The magnifier on a fake desktop picture and the manual clock.

#include <gtest/gtest.h>

#include "Platform/AppKit/NSAlert.h"
#include "Platform/AppKit/NSApplication.h"
#include "Platform/CoreGraphics/Cairo.h"
#include "Platform/CoreGraphics/Recording.h"
#include "Platform/Harness/Harness.h"
#include "picker/Colors/NSColorAdditions.h"
#include "picker/Picker/Magnifier.h"

using namespace AppKit;

namespace {

// Every desktop pixel differs from its neighbours: red from x, green from y.
std::shared_ptr<CoreGraphics::Image> gradientDesktop(int w, int h) {
    // Each channel wraps at 256, so red comes from x and green from y; on this 400 by 300 desktop,
    // pixel (120, 210) is red 120/255, green 210/255 and blue 0.2.
    auto picture = std::make_shared<CoreGraphics::Image>(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) picture->setPixel(x, y, RGBA{(x % 256) / 255.0, (y % 256) / 255.0, 0.2, 1});
    return picture;
}

// Keeps every colour the picker delivers, in order, so tests can count picks and compare
// components with desktop pixels.
struct Picks : ZNLMousePointerDelegate {
    std::vector<NSColorRef> colors;
    void didPickColor(ZNLMousePointer&, const NSColorRef& color) override { colors.push_back(color); }
};

class ScreenPicker : public ::testing::Test {
protected:
    // The harness takes the 400 by 300 screen from options(). desktop is declared before h, so it
    // exists first. The renderer is installed in the body, after every member exists. It records
    // each requested rect and excluded window number. When failCaptures is set it returns null;
    // otherwise it returns an 11 by 11 copy of the desktop starting at the rect's floored origin.
    ScreenPicker() : h(options()) {
        h.backend().setScreenRenderer([this](CGRect rect, long below) -> std::shared_ptr<CoreGraphics::Image> {
            captures.push_back(rect);
            excluded.push_back(below);
            if (failCaptures) return nullptr;
            auto out = std::make_shared<CoreGraphics::Image>(11, 11);
            // For a rect at (115, 205), x0 is 115 and y0 is 205, so output pixel (5, 5) is desktop
            // pixel (120, 210).
            const int x0 = static_cast<int>(std::floor(rect.minX())), y0 = static_cast<int>(std::floor(rect.minY()));
            for (int y = 0; y < 11; ++y)
                for (int x = 0; x < 11; ++x) out->setPixel(x, y, desktop->pixel(x0 + x, y0 + y));
            return out;
        });
        // didInit runs before any test starts the picker; the destructor closes it whatever state
        // the test left it in.
        picker = std::make_shared<ZNLEventHanlder>();
        picker->didInit();
    }
    ~ScreenPicker() override { picker->close(); }

    // The screen height of 300 is the number the tests use to flip a bottom-up pointer y into a
    // top-down desktop row: y 90 becomes row 210.
    static Harness::LaunchOptions options() {
        Harness::LaunchOptions o;
        o.screenSize = {400, 300};
        return o;
    }
    // Maps a pixel of a captured area back to the desktop, flooring the origin just as the
    // renderer does.
    RGBA desktopAt(CGRect capture, int px, int py) const {
        return desktop->pixel(static_cast<int>(std::floor(capture.minX())) + px,
                              static_cast<int>(std::floor(capture.minY())) + py);
    }
    // Flattens a delivered colour into RGBA so it compares directly with desktop pixels.
    static RGBA rgba(const NSColorRef& c) {
        return {c->redComponent(), c->greenComponent(), c->blueComponent(), c->alphaComponent()};
    }

    std::shared_ptr<CoreGraphics::Image> desktop = gradientDesktop(400, 300);
    Harness::UIHarness h;
    std::vector<CGRect> captures;
    std::vector<long> excluded;
    bool failCaptures = false;
    std::shared_ptr<ZNLEventHanlder> picker;
    std::shared_ptr<Picks> picks = std::make_shared<Picks>();
};

// Counts captures to show that opening reads the screen once and each pointer move reads it once
// more.
TEST_F(ScreenPicker, CapturesTheAreaUnderThePointerBelowItsOwnWindowAndLabelsTheCentrePixel) {
    h.moveMouse({100, 80});
    picker->start(picks);
    h.moveMouse({120, 90});
    ASSERT_FALSE(captures.empty());
    // One read of the screen per pointer move, shown both zoomed and in the label.
    EXPECT_EQ(captures.size(), 2u);  // the opening's and the move's
    h.moveMouse({121, 90});
    h.moveMouse({122, 91});
    EXPECT_EQ(captures.size(), 4u);
    h.moveMouse({120, 90});
    const CGRect last = captures.back();
    // Centred on the pixel the hot spot points at: column 120, row 300 - 90 from the top.
    EXPECT_EQ(last, CGRectMake(120 - 5, 300 - 90 - 5, 11, 11));
    // The renderer is told to leave out the magnifier's own window, so the capture shows the
    // desktop beneath it.
    EXPECT_EQ(excluded.back(), picker->window->windowNumber());
    const RGBA centre = desktopAt(last, 5, 5);
    EXPECT_EQ(centre, desktop->pixel(120, 210));
    auto label = picker->mousePointer->colorLabel.lock();
    ASSERT_TRUE(label);
    // The label holds each component times 255, rounded and joined by spaces: for (120, 210, 0.2 ×
    // 255) it reads "120 210 51".
    const auto expect = std::to_string(static_cast<int>(std::lround(centre.r * 255))) + " " +
                        std::to_string(static_cast<int>(std::lround(centre.g * 255))) + " " +
                        std::to_string(static_cast<int>(std::lround(centre.b * 255)));
    EXPECT_EQ(label->stringValue(), expect);
    // The zoomed image is the same area ten times larger.
    auto zoomed = picker->mousePointer->imageView.lock()->image;
    ASSERT_TRUE(zoomed && zoomed->bitmap());
    // 11 pixels ten times larger is 110; pixel 55 falls in cell 5 (50 to 59), the centre pixel's
    // cell.
    EXPECT_EQ(zoomed->size(), (CGSize{110, 110}));
    EXPECT_EQ(zoomed->bitmap()->pixel(55, 55), centre);
}

TEST_F(ScreenPicker, AClickBeforeAnyMovementPicksThePixelUnderThePointer) {
    // With no move after start, only the opening capture exists; the click must pick from it. 300
    // - 150 = 150, so it is desktop pixel (200, 150).
    h.moveMouse({200, 150});
    picker->start(picks);
    ASSERT_EQ(captures.size(), 1u);  // one capture at opening, for the label and the zoomed view
    h.mouseDown({200, 150});
    h.mouseUp({200, 150});
    ASSERT_EQ(picks->colors.size(), 1u);
    EXPECT_EQ(rgba(picks->colors[0]), desktop->pixel(200, 300 - 150));
}

// The person aimed, then pressed the shortcut: the pointer moved over other
// programs with no event reaching us. The pick starts where the display says
// the pointer is, and a click or Escape with no motion works there.
TEST_F(ScreenPicker, APickStartsWhereThePointerReallyIsNotWhereWeLastSawIt) {
    // This event leaves the picker's last known pointer at (40, 40); each case then moves the
    // backend pointer with no event.
    h.moveMouse({40, 40});  // our last event
    struct Case {
        CGPoint pointer;
        bool escape;
    };
    for (const Case c : {Case{{300, 200}, false}, Case{{120, 60}, false}, Case{{350, 30}, true}}) {
        SCOPED_TRACE(c.pointer.x);
        h.backend().pointer = c.pointer;
        const auto before = picks->colors.size();
        // start must ask the backend where the pointer is: the window centre and the capture rect
        // both follow c.pointer, not (40, 40).
        picker->start(picks);
        const CGRect f = picker->window->frame();
        EXPECT_EQ((CGPoint{f.midX(), f.midY()}), c.pointer);
        ASSERT_FALSE(captures.empty());
        EXPECT_EQ(captures.back(), CGRectMake(c.pointer.x - 5, 300 - c.pointer.y - 5, 11, 11));
        if (c.escape) {
            h.pressKey(ZNLEventHanlder::kEscapeKeyCode, "\x1b");
        } else {
            // As the display reports a click with no motion: at the pointer's place.
            NSApplication::shared().inputMouseDown(c.pointer, 0, 1);
            NSApplication::shared().inputMouseUp(c.pointer, 0, 1);
        }
        // 0.2 seconds covers the blink that ends a plain click, so the picker is closed by the
        // check below.
        h.advance(0.2);
        EXPECT_FALSE(picker->isOpen());
        if (c.escape) {
            EXPECT_EQ(picks->colors.size(), before);
        } else {
            ASSERT_EQ(picks->colors.size(), before + 1);
            EXPECT_EQ(rgba(picks->colors.back()),
                      desktop->pixel(static_cast<int>(c.pointer.x), static_cast<int>(300 - c.pointer.y)));
        }
    }
}

// A click the magnifier's window did not get (it is elsewhere than the
// pointer) still picks, and picks what is under the hot spot at the click.
TEST_F(ScreenPicker, AClickAwayFromTheMagnifiersWindowPicksUnderTheClick) {
    h.moveMouse({40, 40});
    // After this the picker window sits around (40, 40), far from the click at (300, 250).
    picker->start(picks);
    // The click comes where no window of ours is (only the global monitors see it).
    NSApplication::shared().inputMouseDown({300, 250}, 0, 1);
    NSApplication::shared().inputMouseUp({300, 250}, 0, 1);
    ASSERT_EQ(picks->colors.size(), 1u);
    // 300 - 250 = 50, so the colour comes from the click's own place, not from the window's.
    EXPECT_EQ(rgba(picks->colors[0]), desktop->pixel(300, 50));
    h.advance(0.2);
    EXPECT_FALSE(picker->isOpen());
}

// The screen cannot be read at the click (it could where the pointer was
// before): no colour rather than the one read elsewhere.
TEST_F(ScreenPicker, AClickWhereTheScreenCannotBeReadGivesNoColour) {
    h.moveMouse({200, 150});
    picker->start(picks);
    // Set after start, so the opening capture succeeded; only the click's capture fails, and the
    // earlier colour must not be delivered instead.
    failCaptures = true;
    h.click({220, 160});
    EXPECT_TRUE(picks->colors.empty());
}

TEST_F(ScreenPicker, ShiftClickStaysOpenAndAPlainClickClosesAfterTheBlink) {
    h.moveMouse({50, 50});
    const auto localBefore = NSEvent::localMonitorCount(), globalBefore = NSEvent::globalMonitorCount();
    picker->start(picks);
    // Starting installs three local and three global monitors and hides the cursor; a shift-click
    // keeps all of this.
    EXPECT_EQ(NSEvent::localMonitorCount(), localBefore + 3);
    EXPECT_EQ(NSEvent::globalMonitorCount(), globalBefore + 3);
    EXPECT_TRUE(NSCursor::isHidden());
    h.moveMouse({60, 60});
    h.click({60, 60}, 1, NSEventModifierFlagShift);
    h.advance(1.0);
    EXPECT_EQ(picks->colors.size(), 1u);
    EXPECT_TRUE(picker->isOpen());
    EXPECT_TRUE(picker->window->isVisible());
    EXPECT_EQ(NSEvent::localMonitorCount(), localBefore + 3);
    EXPECT_TRUE(NSCursor::isHidden());

    h.click({70, 70});
    EXPECT_EQ(picks->colors.size(), 2u);  // told before the blink
    // Together with the next step this pins closing to between 0.13 and 0.15 seconds after the
    // click.
    h.advance(0.13);
    EXPECT_TRUE(picker->isOpen());
    h.advance(0.02);
    EXPECT_FALSE(picker->isOpen());
    EXPECT_FALSE(picker->window->isVisible());
    // Closing removes every monitor it added, clears all four monitor members and brings the hide
    // count back to zero.
    EXPECT_EQ(NSEvent::localMonitorCount(), localBefore);
    EXPECT_EQ(NSEvent::globalMonitorCount(), globalBefore);
    EXPECT_FALSE(picker->keyMonitor || picker->eventMonitor || picker->clickMonitor || picker->moveMonitor);
    EXPECT_FALSE(NSCursor::isHidden());
    EXPECT_EQ(NSCursor::hideCount(), 0);
}

TEST_F(ScreenPicker, EscapeClosesWithoutAColourAndOtherKeysPass) {
    h.moveMouse({50, 50});
    picker->start(picks);
    h.pressKey(0, "a");
    h.advance(1.0);
    EXPECT_TRUE(picker->isOpen());
    h.pressKey(ZNLEventHanlder::kEscapeKeyCode, "\x1b");
    h.advance(0.2);
    EXPECT_FALSE(picker->isOpen());
    EXPECT_TRUE(picks->colors.empty());
    EXPECT_FALSE(NSCursor::isHidden());
}

TEST_F(ScreenPicker, ASecondClickDuringTheBlinkClosesOnceAndBalancesThePointer) {
    // A hide the picker did not make; the count must end at 1, not 0, after the picker closes.
    NSCursor::hide();  // someone else's hide stays
    h.moveMouse({50, 50});
    picker->start(picks);
    h.click({50, 50});
    h.advance(0.05);
    // The second click comes 0.05 seconds into the first blink; both colours are delivered but the
    // picker closes once.
    h.click({52, 52});  // replaces the running blink
    EXPECT_EQ(picks->colors.size(), 2u);
    EXPECT_TRUE(picker->isOpen());
    h.advance(0.2);
    EXPECT_FALSE(picker->isOpen());
    EXPECT_EQ(NSCursor::hideCount(), 1);
    // Repeated closes must not unhide again, or the outside hide would be lost.
    picker->close();
    picker->close();
    EXPECT_EQ(NSCursor::hideCount(), 1);
    // Undoes the test's own hide so later tests start with the cursor shown.
    NSCursor::unhide();
}

TEST_F(ScreenPicker, AFailedCaptureDeliversNoColourAndSaysWhyOnce) {
    failCaptures = true;
    AlertScript alerts;
    Foundation::DiagnosticsCapture log;
    h.moveMouse({50, 50});
    picker->start(picks);
    h.moveMouse({55, 55});
    h.click({55, 55});
    h.advance(0.2);
    EXPECT_TRUE(picks->colors.empty());
    EXPECT_FALSE(picker->isOpen());
    std::size_t said = 0;
    // Counts log lines instead of checking for one, because the reason must be logged exactly once
    // across the move, the click and the close.
    for (const auto& line : log.systemLogLines()) said += line.find("cannot be read") != std::string::npos;
    EXPECT_EQ(said, 1u);
    // The person is told too, once, and no magnifier is left over a screen it cannot read.
    EXPECT_EQ(alerts.messages(), std::vector<std::string>{ZNLEventHanlder::kCannotSeeTheScreen});
    EXPECT_FALSE(NSCursor::isHidden());
}

// A display that runs the pick itself (a Wayland session): the colour it
// reads is delivered as a click's, a cancel changes nothing, a failure is one alert.
class DisplayPicker : public ScreenPicker {
protected:
    // The runner stands in for the display: it counts runs and keeps the magnifier description and
    // the completion callback for finish() to call later. Returning true reports that a run began.
    DisplayPicker() {
        h.backend().pickRunner = [this](const DisplayMagnifier& m, std::function<void(const DisplayPick&)> done) {
            ++runs;
            magnifier = m;
            end = std::move(done);
            return true;
        };
    }
    // Cleared so that no later code calls a runner that captures this fixture after it is gone.
    ~DisplayPicker() override { h.backend().pickRunner = nullptr; }
    void finish(DisplayPick::Outcome outcome, RGBA color = {}, std::string problem = {}) {
        ASSERT_TRUE(end);
        // end is emptied before done runs, so a runner installed during done is not overwritten
        // afterwards.
        auto done = std::exchange(end, nullptr);
        done(DisplayPick{outcome, color, std::move(problem)});
        h.advance(0.2);
    }
    int runs = 0;
    DisplayMagnifier magnifier;
    std::function<void(const DisplayPick&)> end;
};

TEST_F(DisplayPicker, OutcomesReachTheDelegateAsAClicksColourOrOneAlert) {
    struct Case {
        DisplayPick::Outcome outcome;
        std::size_t colours;
        std::size_t alerts;
    };
    const RGBA red{0xE6 / 255.0, 0x39 / 255.0, 0x46 / 255.0, 1};
    // Each case passes the same red and problem text; only the outcome decides whether a colour,
    // an alert or nothing follows.
    for (const Case& c : {Case{DisplayPick::Outcome::picked, 1, 0}, Case{DisplayPick::Outcome::cancelled, 0, 0},
                          Case{DisplayPick::Outcome::failed, 0, 1}}) {
        AlertScript alerts;
        picks->colors.clear();
        picker->start(picks);
        EXPECT_FALSE(picker->isOpen());  // no magnifier window of the model's
        EXPECT_TRUE(picker->displayPicking());
        finish(c.outcome, red, "no portal");
        EXPECT_FALSE(picker->displayPicking());
        ASSERT_EQ(picks->colors.size(), c.colours);
        if (c.colours) {
            EXPECT_EQ(rgba(picks->colors[0]), red);
        }
        ASSERT_EQ(alerts.shown().size(), c.alerts);
        if (c.alerts) {
            EXPECT_EQ(alerts.shown()[0].messageText, ZNLEventHanlder::kCannotSeeTheScreen);
            EXPECT_NE(alerts.shown()[0].informativeText.find("no portal"), std::string::npos);
        }
    }
    // No case reads the screen through the renderer, and the cursor is never hidden, because the
    // display runs the pick.
    EXPECT_TRUE(captures.empty());
    EXPECT_FALSE(NSCursor::isHidden());
}

TEST_F(DisplayPicker, AStartDuringThePickRunsNoSecondOneAndTheLastDelegateGetsTheColour) {
    auto other = std::make_shared<Picks>();
    picker->start(picks);
    // A start during a running pick does not run the display again; it only replaces the delegate,
    // so other gets the colour.
    picker->start(other);
    EXPECT_EQ(runs, 1);
    finish(DisplayPick::Outcome::picked, {0, 1, 0, 1});
    EXPECT_TRUE(picks->colors.empty());
    EXPECT_EQ(other->colors.size(), 1u);
    picker->start(picks);  // the next pick runs again
    EXPECT_EQ(runs, 2);
    finish(DisplayPick::Outcome::cancelled);
}

TEST_F(DisplayPicker, TheMagnifierItPaintsShowsTheAreaAndNamesTheCentrePixel) {
    picker->start(picks);
    ASSERT_TRUE(magnifier.paint);
    EXPECT_EQ(magnifier.size, (CGSize{ZNLMousePointer::kViewWidth, ZNLMousePointer::kViewHeight}));
    auto area = std::make_shared<CoreGraphics::Image>(11, 11);
    for (int y = 0; y < 11; ++y)
        for (int x = 0; x < 11; ++x) area->setPixel(x, y, RGBA{0, 0, 1, 1});
    area->setPixel(5, 5, RGBA{1, 0, 0, 1});
    // The context is sized to the magnifier's size so the painting can be read back pixel by
    // pixel.
    CoreGraphics::ImageContext ctx(static_cast<int>(magnifier.size.width), static_cast<int>(magnifier.size.height));
    magnifier.paint(ctx, area);
    const auto drawn = ctx.image();
    // The centre pixel fills the middle cell of the zoom, ten times larger; its neighbours beside it.
    const int zoomCentreY = static_cast<int>(ZNLMousePointer::kViewHeight - ZNLMousePointer::kZoomTop - 55);
    // x 53 lies in cell 5 (50 to 59), the red centre; x 35 lies in cell 3, a blue neighbour.
    EXPECT_EQ(drawn.pixel(53, zoomCentreY + 2), (RGBA{1, 0, 0, 1}));
    EXPECT_EQ(drawn.pixel(35, zoomCentreY), (RGBA{0, 0, 1, 1}));
    EXPECT_EQ(picker->mousePointer->colorLabel.lock()->stringValue(), "255 0 0");
    finish(DisplayPick::Outcome::cancelled);
}

TEST_F(ScreenPicker, WithoutCaptureAccessItClosesAfterTheFirstRefresh) {
    // With capture refused, the picker must not stay open over a screen it cannot show.
    h.backend().captureAllowed = false;
    h.moveMouse({50, 50});
    picker->start(picks);
    h.advance(0.2);
    EXPECT_FALSE(picker->isOpen());
    EXPECT_FALSE(NSCursor::isHidden());
}

TEST_F(ScreenPicker, StartWhileOpenReplacesTheMonitorsAndTheDelegate) {
    const auto localBefore = NSEvent::localMonitorCount();
    auto other = std::make_shared<Picks>();
    picker->start(picks);
    picker->start(other);
    // Still three more than before: the second start replaced the monitors rather than adding to
    // them.
    EXPECT_EQ(NSEvent::localMonitorCount(), localBefore + 3);
    h.click({30, 30});
    EXPECT_TRUE(picks->colors.empty());
    EXPECT_EQ(other->colors.size(), 1u);
    h.advance(0.2);
    EXPECT_EQ(NSCursor::hideCount(), 0);
    // Called after the picker has already closed, with no monitors installed.
    picker->stop();  // nothing installed: harmless
}

TEST_F(ScreenPicker, TheWindowFollowsThePointerToTheScreenEdges) {
    picker->start(picks);
    const CGSize size = picker->mousePointer->view()->frame().size;
    for (CGPoint p : {CGPoint{0, 0}, CGPoint{400, 300}, CGPoint{0, 300}, CGPoint{400, 0}}) {
        h.moveMouse(p);
        // The origin is the pointer minus half the view size even at the corners; the frame is not
        // kept inside the screen.
        EXPECT_EQ(picker->window->frame().origin, (CGPoint{p.x - size.width / 2, p.y - size.height / 2}));
    }
    EXPECT_EQ(picker->window->styleMask(), ZNLCircledWindow::kStyleMask);
    EXPECT_EQ(picker->window->level(), NSStatusWindowLevel);
    EXPECT_TRUE(picker->window->canBecomeKeyWindow());
}

TEST(ZNLGridViewDrawing, LinesEveryTenPointsFromZeroToHundredNoneAtTheEdge) {
    // 110 by 110 is the zoomed area's size: eleven cells of ten points each.
    auto grid = NSView::make<ZNLGridView>(CGRectMake(0, 0, 110, 110));
    CoreGraphics::RecordingContext ctx;
    grid->drawRect(grid->bounds(), ctx);
    std::vector<double> horizontal, vertical;
    for (const auto& r : ctx.records(CoreGraphics::DrawingOp::StrokeLine)) {
        ASSERT_EQ(r.points.size(), 2u);
        // A stroke with equal y at both ends is horizontal, so its y is recorded; any other
        // stroke's x is recorded.
        if (r.points[0].y == r.points[1].y)
            horizontal.push_back(r.points[0].y);
        else
            vertical.push_back(r.points[0].x);
        EXPECT_EQ(r.color, (RGBA{100 / 255.0, 149 / 255.0, 237 / 255.0, 0.1}));
    }
    // Lines at 0 through 100 in steps of ten; none at 110, the far edge.
    const std::vector<double> expected{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    EXPECT_EQ(horizontal, expected);
    EXPECT_EQ(vertical, expected);
    auto squares = ctx.records(CoreGraphics::DrawingOp::StrokeRect);
    ASSERT_EQ(squares.size(), 2u);
    // The first stroked square is the centre cell, from 50 to 60 on both axes.
    EXPECT_EQ(squares[0].rect, CGRectMake(50, 50, 10, 10));
}

TEST(ZNLGridViewDrawing, TheRingLiesWhollyInsideTheViewWhateverPartIsRedrawn) {
    auto grid = NSView::make<ZNLGridView>(CGRectMake(0, 0, 110, 110));
    // Both the full bounds and a small dirty rect must give all three rings, each within the view.
    for (const CGRect dirty : {grid->bounds(), CGRectMake(0, 40, 30, 30)}) {
        CoreGraphics::RecordingContext ctx;
        grid->drawRect(dirty, ctx);
        const auto rings = ctx.records(CoreGraphics::DrawingOp::StrokeEllipse);
        ASSERT_EQ(rings.size(), 3u);
        double outer = 110;
        for (const auto& ring : rings) {
            // Half of a stroke falls outside its ellipse.
            const double half = ring.lineWidth / 2;
            // The 1e-9 margin absorbs floating-point error in the rect's edges plus half the line
            // width.
            EXPECT_GE(ring.rect.minX() - half, -1e-9);
            EXPECT_GE(ring.rect.minY() - half, -1e-9);
            EXPECT_LE(ring.rect.maxX() + half, 110 + 1e-9);
            EXPECT_LE(ring.rect.maxY() + half, 110 + 1e-9);
            EXPECT_EQ(ring.rect.midX(), 55);
            EXPECT_EQ(ring.rect.midY(), 55);
            outer = std::min(outer, ring.rect.minX() - half);
        }
        // outer is the smallest left edge of any stroke, so the outermost ring must touch 0
        // exactly while staying inside.
        EXPECT_EQ(outer, 0) << "the ring reaches the view's edge";
    }
}

}  // namespace
