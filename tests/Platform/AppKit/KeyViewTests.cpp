// The key-view loop: Tab and Shift+Tab through a window's controls in reading
// order, Space and the arrows on the focused control, Return on the default button.

#include <gtest/gtest.h>

#include "Platform/AppKit/NSControls.h"
#include "Platform/AppKit/NSWindow.h"
#include "Platform/Harness/Harness.h"

using namespace AppKit;

namespace {

// Key code sent together with the character " " to press Space.
constexpr std::uint16_t kSpace = 49;

// Fixture with one titled, closable window. Controls are placed by frame in its content view and
// named through identifier, so focus can be checked by name.
class KeyViews : public ::testing::Test {
protected:
    // Members initialise in declaration order, so the window below is made after the harness
    // exists.
    Harness::UIHarness h;
    std::shared_ptr<NSWindow> window =
        NSWindow::make(CGRectMake(100, 100, 400, 300), NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
    // The application is activated and the window made key before each test, so the harness's key
    // presses reach this window's first responder.
    void SetUp() override {
        NSApplication::shared().activateIgnoringOtherApps(true);
        window->makeKeyAndOrderFront();
    }

    // Sets the frame and identifier, adds the view to the content view and returns the same
    // pointer with its own type, so callers keep control-specific calls such as setEnabled or
    // setHidden.
    template <class T>
    std::shared_ptr<T> add(std::shared_ptr<T> view, CGRect frame, std::string name) {
        view->setFrame(frame);
        view->identifier = std::move(name);
        window->contentView()->addSubview(view);
        return view;
    }
    std::shared_ptr<NSTextField> field(CGRect frame, std::string name) {
        return add(NSTextField::textFieldWithString(""), frame, std::move(name));
    }
    // Identifier of the first responder. It is empty when there is no first responder or when it
    // is not an NSView.
    std::string focused() const {
        auto* v = dynamic_cast<NSView*>(window->firstResponder());
        return v ? v->identifier : "";
    }
    // Tab is sent with the character "\t". Passing back adds Shift, which walks the loop the other
    // way.
    void tab(bool back = false) { h.pressKey(kVK_Tab, "\t", back ? NSEventModifierFlagShift : 0); }
};

TEST_F(KeyViews, TabFollowsReadingOrderSkipsWhatCannotTakeFocusAndWraps) {
    // Added out of order; two rows (y up: the larger y is the upper row),
    // the button a little lower than the field beside it but in its row.
    field(CGRectMake(20, 150, 100, 22), "row2-left");
    // Reading order goes top row first, left to right within a row. This button's bottom at y 218
    // still counts as the row of row1-left at y 220, so it comes second although it was added
    // before row1-left.
    add(NSButton::buttonWithTitle("OK", nullptr), CGRectMake(240, 218, 80, 24), "row1-right");
    field(CGRectMake(20, 220, 100, 22), "row1-left");
    add(NSButton::checkboxWithTitle("Check", nullptr), CGRectMake(140, 150, 80, 22), "row2-middle");
    // A label takes no focus, so it never appears in the expected order.
    add(NSTextField::labelWithString("Label"), CGRectMake(140, 220, 80, 22), "label");
    auto hidden = field(CGRectMake(300, 150, 60, 22), "hidden");
    // A hidden field is skipped by Tab.
    hidden->setHidden(true);
    auto disabled = add(NSButton::buttonWithTitle("Off", nullptr), CGRectMake(20, 80, 60, 24), "disabled");
    // A disabled button is skipped by Tab.
    disabled->setEnabled(false);
    add(NSSlider::sliderWithValue(0, 0, 1, nullptr), CGRectMake(20, 40, 200, 24), "slider");

    // Five stops out of eight views: the label, the hidden field and the disabled button are left
    // out.
    const std::vector<std::string> forward = {"row1-left", "row1-right", "row2-left", "row2-middle", "slider"};
    std::vector<std::string> seen;
    for (std::size_t i = 0; i < forward.size(); ++i) {
        tab();
        seen.push_back(focused());
    }
    EXPECT_EQ(seen, forward);
    tab();
    EXPECT_EQ(focused(), "row1-left");  // wraps round
    seen.clear();
    // Shift+Tab from row1-left wraps backward to slider, then retraces the forward list in
    // reverse.
    for (std::size_t i = 0; i < forward.size(); ++i) {
        tab(true);
        seen.push_back(focused());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"slider", "row2-middle", "row2-left", "row1-right", "row1-left"}));
}

TEST_F(KeyViews, TextTypedAfterTabGoesIntoTheNextFieldAndTheFirstKeepsItsText) {
    struct Delegate : NSTextFieldDelegate {
        std::vector<std::string> ended;
        void controlTextDidEndEditing(NSTextField& f) override { ended.push_back(f.stringValue()); }
    };
    auto delegate = std::make_shared<Delegate>();
    auto url = field(CGRectMake(20, 220, 200, 22), "url");
    auto code = field(CGRectMake(20, 180, 200, 22), "code");
    url->delegate = delegate;
    // Three characters, so the select-all on tabbing in is expected to be {0, 3}.
    code->setStringValue("old");
    h.clickView(*url);
    h.typeText("abc");
    // Tab ends editing in url, which reports its final text once to the delegate, and starts
    // editing in code.
    tab();
    EXPECT_EQ(focused(), "code");
    EXPECT_TRUE(code->isEditing());
    EXPECT_EQ(code->selectedRange(), (std::pair<std::size_t, std::size_t>{0, 3}));  // tabbed in: all selected
    // Typing replaces the selected "old" entirely rather than appending to it.
    h.typeText("123");
    EXPECT_EQ(url->stringValue(), "abc");
    EXPECT_EQ(code->stringValue(), "123");
    EXPECT_FALSE(url->isEditing());
    EXPECT_EQ(delegate->ended, std::vector<std::string>{"abc"});
    // Shift+Tab returns to url, and editing resumes there.
    tab(true);
    EXPECT_EQ(focused(), "url");
    EXPECT_TRUE(url->isEditing());
}

TEST_F(KeyViews, AnExplicitNextKeyViewComesBeforeReadingOrder) {
    auto a = field(CGRectMake(20, 220, 100, 22), "a");
    auto b = field(CGRectMake(20, 180, 100, 22), "b");
    auto c = field(CGRectMake(20, 140, 100, 22), "c");
    // The explicit chain a, c, b overrides reading order, which would give a, b, c.
    a->setNextKeyView(c);
    c->setNextKeyView(b);
    window->initialFirstResponder = a;
    // The responder is cleared, the window ordered out and the key window cleared, so the next
    // makeKeyAndOrderFront makes the window key afresh. The check below expects
    // initialFirstResponder to be focused at that point.
    window->makeFirstResponder(nullptr);
    window->orderOut();
    NSApplication::shared().setKeyWindow(nullptr);
    window->makeKeyAndOrderFront();
    EXPECT_EQ(focused(), "a");
    tab();
    EXPECT_EQ(focused(), "c");
    tab();
    EXPECT_EQ(focused(), "b");
    // Shift+Tab from b follows the explicit chain backward to c, not to a as reading order would.
    tab(true);
    EXPECT_EQ(focused(), "c");
}

TEST_F(KeyViews, SpaceAndArrowsWorkTheFocusedControl) {
    int pressed = 0;
    auto button =
        add(NSButton::buttonWithTitle("Go", [&](NSControl&) { ++pressed; }), CGRectMake(20, 240, 80, 24), "button");
    auto check = add(NSButton::checkboxWithTitle("Check", nullptr), CGRectMake(20, 200, 120, 22), "check");
    auto slider = add(NSSlider::sliderWithValue(0.5, 0, 1, nullptr), CGRectMake(20, 160, 200, 24), "slider");
    auto segments = add(
        NSSegmentedControl::segmentedControlWithLabels({"A", "B", "C"}, NSSegmentSwitchTracking::selectOne, nullptr),
        CGRectMake(20, 120, 150, 24), "segments");
    segments->setSelectedSegment(0);
    // The controls are stacked top to bottom, so successive Tabs visit button, check, slider and
    // segments in that order.
    tab();
    h.pressKey(kSpace, " ");
    EXPECT_EQ(pressed, 1);
    tab();
    h.pressKey(kSpace, " ");
    EXPECT_EQ(check->state(), NSControlStateValueOn);
    h.pressKey(kSpace, " ");
    EXPECT_EQ(check->state(), NSControlStateValueOff);
    tab();
    // The slider steps by 0.05 here. Right takes 0.5 to 0.55, then two Down presses take it to
    // 0.45.
    h.pressKey(kVK_RightArrow);
    EXPECT_NEAR(slider->doubleValue(), 0.55, 1e-9);
    h.pressKey(kVK_DownArrow);
    h.pressKey(kVK_DownArrow);
    EXPECT_NEAR(slider->doubleValue(), 0.45, 1e-9);
    tab();
    // From segment 0, two Right presses reach segment 2, and the third does not wrap back to 0.
    h.pressKey(kVK_RightArrow);
    h.pressKey(kVK_RightArrow);
    h.pressKey(kVK_RightArrow);  // stops at the last
    EXPECT_EQ(segments->selectedSegment(), 2);
    h.pressKey(kVK_LeftArrow);
    EXPECT_EQ(segments->selectedSegment(), 1);
    // A click on a button does not take the focus from a field being edited.
    auto name = field(CGRectMake(200, 240, 100, 22), "name");
    h.clickView(*name);
    // The click still runs the button's action, so pressed counts a second time.
    h.clickView(*button);
    EXPECT_EQ(pressed, 2);
    EXPECT_EQ(focused(), "name");
    EXPECT_TRUE(name->showsFocusRing());
    EXPECT_FALSE(button->showsFocusRing());
}

TEST_F(KeyViews, ReturnSendsTheFieldsActionThenPressesTheDefaultButton) {
    std::vector<std::string> calls;
    auto name = field(CGRectMake(20, 220, 200, 22), "name");
    name->action = [&](NSControl& c) { calls.push_back("field:" + c.stringValue()); };
    auto save = add(NSButton::buttonWithTitle("Save", [&](NSControl&) { calls.push_back("save"); }),
                    CGRectMake(300, 20, 80, 24), "save");
    add(NSButton::buttonWithTitle("Cancel", [&](NSControl&) { calls.push_back("cancel"); }),
        CGRectMake(200, 20, 80, 24), "cancel");
    // Setting the key equivalent to Return is what makes save the window's defaultButton.
    save->keyEquivalent = "\r";
    EXPECT_EQ(window->defaultButton(), save);
    h.clickView(*name);
    h.typeText("Red");
    // Return in the edited field first runs the field's action with its text, then presses the
    // default button.
    h.pressKey(kVK_Return, "\r");
    EXPECT_EQ(calls, (std::vector<std::string>{"field:Red", "save"}));
    // With a plain button focused, Return still means the default button; Space the focused one.
    calls.clear();
    tab();
    tab();
    EXPECT_EQ(focused(), "cancel");
    h.pressKey(kVK_Return, "\r");
    h.pressKey(kSpace, " ");
    // Return went to the default button even though cancel had focus, and Space went to cancel.
    EXPECT_EQ(calls, (std::vector<std::string>{"save", "cancel"}));
    // A disabled default button is not pressed.
    calls.clear();
    save->setEnabled(false);
    h.pressKey(kVK_Return, "\r");
    // No field is being edited and save is disabled, so Return triggers nothing.
    EXPECT_TRUE(calls.empty());
}

}  // namespace
