/*
 * Builds the palette generator window: a row of colour swatches, each with an HSB label and a lock
 * button, a name field, and buttons that regenerate the unlocked swatches, nudge their hue,
 * saturation or brightness, close, or apply. Each time it appears, the row is emptied and refilled
 * with the base colour followed by five random colours, each drawn from the one before it.
 * Regenerating instead draws fresh colours from the base colour. Close and Apply only report to
 * the weak delegate, which decides what becomes of the window; Apply passes the swatch colours in
 * row order with the name field's text.
 */
#include "picker/Views/Palettes/ZNLPaletteGenerator.h"

#include <algorithm>
#include <cmath>

#include "picker/Colors/NSColorAdditions.h"
#include "picker/Colors/Faker.h"

using namespace AppKit;

// A copy of the system's locked or unlocked lock template, tinted a light grey; null when the
// image cannot be loaded.
NSImageRef lockImage(bool locked) {
    auto image = NSImage::imageNamed(locked ? NSImageNameLockLockedTemplate : NSImageNameLockUnlockedTemplate);
    if (!image) return nullptr;
    return image->tintedCopy(NSColor::colorWithDeviceRed(0.76, 0.76, 0.76, 1));
}

// The swatch is 86 by 200 points, with the label at y 8 stretching with the width and the lock
// button at y 160. Both are also kept as members so that updateLabel and toggleLock can reach
// them.
std::shared_ptr<ZNLPaletteView> ZNLPaletteView::make() {
    auto view = NSView::make<ZNLPaletteView>(CGRectMake(0, 0, 86, 200));
    auto label = NSTextField::labelWithString("");
    label->setFrame(CGRectMake(1, 8, 84, 16));
    label->alignment = NSTextAlignment::center;
    label->font = NSFont::systemFontOfSize(9.5);
    label->autoresizingMask = NSViewWidthSizable;
    label->maximumNumberOfLines = 2;
    view->addSubview(label);
    view->colorLabel = label;
    // The button's action holds the swatch only weakly: the swatch owns the button as a subview,
    // so a strong capture would keep the swatch alive through its own button.
    std::weak_ptr<ZNLPaletteView> weak = std::static_pointer_cast<ZNLPaletteView>(view->self());
    auto lock = NSButton::buttonWithImage(lockImage(false), [weak](NSControl&) {
        if (auto v = weak.lock()) v->didPressLockButton();
    });
    lock->actionName = "didPressLockButton:";
    lock->bordered = false;
    lock->setFrame(CGRectMake(33, 160, 20, 20));
    view->addSubview(lock);
    view->button = lock;
    return view;
}

// Turns layer backing on first, because the colour is shown as the layer's background rather than
// drawn.
void ZNLPaletteView::setColor(const NSColorRef& c) {
    color_ = c;
    if (!wantsLayer()) setWantsLayer(true);
    layer()->backgroundColor = toRGBA(c);
    setNeedsDisplay();
}

// Does nothing until both a colour and a label exist. The label shows hue in degrees and
// saturation and brightness in percent, each cut down to a whole number.
void ZNLPaletteView::updateLabel() {
    if (!color_ || !colorLabel) return;
    double h = 0, s = 0, b = 0, a = 0;
    color_->getHue(&h, &s, &b, &a);
    // Going through float before the floor absorbs tiny double errors: a hue that arrives as
    // 0.49999999999 gives 179.9999999964 degrees, which becomes 180.0f and so 180 instead of 179.
    auto whole = [](double x) { return static_cast<long>(std::floor(static_cast<float>(x))); };
    colorLabel->setStringValue("HSB: " + std::to_string(whole(h * 360)) + ", " + std::to_string(whole(s * 100)) + ", " +
                               std::to_string(whole(b * 100)));
    const auto rgba = rgbaComponents(*color_);
    // Weighted brightness of the RGB parts. Above 0.5 the label turns translucent black, otherwise
    // translucent white, and the lock button takes the same tint. Example: pure yellow gives 0.299
    // + 0.587 = 0.886, so dark text.
    const double luminance = 0.299 * rgba.red + 0.587 * rgba.green + 0.114 * rgba.blue;
    colorLabel->textColor =
        1 - luminance < 0.5 ? NSColor::colorWithCalibratedWhite(0, 0.4) : NSColor::colorWithCalibratedWhite(1, 0.7);
    if (button) button->contentTintColor = colorLabel->textColor;
}

// Flips the flag that regenerate and the shift methods check, and swaps the button's image to
// match.
void ZNLPaletteView::toggleLock() {
    locked = !locked;
    if (button) button->setImage(lockImage(locked));
}

// Builds the 560 by 330 root view by hand: the swatch row, the name field above it, and nine
// buttons whose actions call into the generator.
void ZNLPaletteGenerator::loadView() {
    auto root = NSView::make(CGRectMake(0, 0, 560, 330));
    stackView = NSView::make<NSStackView>(CGRectMake(20, 80, 520, 200));
    stackView->spacing = 0;
    stackView->distribution = NSStackViewDistribution::fillEqually;
    root->addSubview(stackView);
    paletteName = NSTextField::textFieldWithString("");
    paletteName->setFrame(CGRectMake(20, 290, 200, 22));
    root->addSubview(paletteName);
    // Each button's action holds the controller weakly, so buttons owned by the controller's own
    // view do not keep the controller alive.
    std::weak_ptr<NSViewController> weak = self();
    // Every button is also collected in buttons in the order added, which is why back() below is
    // the Apply button.
    auto add = [&](const std::string& title, const std::string& actionName, CGRect frame,
                   std::function<void(ZNLPaletteGenerator&)> fn) {
        auto b = NSButton::buttonWithTitle(title, [weak, fn](NSControl&) {
            if (auto me = std::static_pointer_cast<ZNLPaletteGenerator>(weak.lock())) fn(*me);
        });
        b->actionName = actionName;
        b->setFrame(frame);
        root->addSubview(b);
        buttons.push_back(b);
    };
    add("Generate", "generateButtonPressed:", CGRectMake(20, 20, 90, 24), [](auto& g) { g.regenerate(); });
    // Hue steps are 5 degrees, and saturation and brightness steps are 5 percent, because the
    // shift methods divide by 360 and by 100.
    add("H+", "plusHue:", CGRectMake(120, 46, 36, 24), [](auto& g) { g.shiftHue(5); });
    add("H-", "minusHue:", CGRectMake(120, 20, 36, 24), [](auto& g) { g.shiftHue(-5); });
    add("S+", "plusSaturation:", CGRectMake(160, 46, 36, 24), [](auto& g) { g.shiftSaturation(5); });
    add("S-", "minusSaturation:", CGRectMake(160, 20, 36, 24), [](auto& g) { g.shiftSaturation(-5); });
    add("B+", "plusBrightness:", CGRectMake(200, 46, 36, 24), [](auto& g) { g.shiftBrightness(5); });
    add("B-", "minusBrightness:", CGRectMake(200, 20, 36, 24), [](auto& g) { g.shiftBrightness(-5); });
    add("Close", "closeButtonPressed:", CGRectMake(360, 20, 80, 24), [](auto& g) { g.close(); });
    add("Apply", "applyButtonPressed:", CGRectMake(450, 20, 90, 24), [](auto& g) { g.applyPalette(); });
    buttons.back()->keyEquivalent = "\r";  // Return saves the palette
    setView(root);
}

// Returns the first button whose action name matches, or null when none does.
std::shared_ptr<NSButton> ZNLPaletteGenerator::buttonForAction(const std::string& actionName) const {
    for (auto& b : buttons)
        if (b->actionName == actionName) return b;
    return nullptr;
}

// Clipping to the rounded corners keeps the swatch layers from drawing past them.
void ZNLPaletteGenerator::viewDidLoad() {
    stackView->setWantsLayer(true);
    stackView->layer()->cornerRadius = 4;
    stackView->layer()->masksToBounds = true;
}

// The title is cleared only when the view is already in a window.
void ZNLPaletteGenerator::viewWillAppear() {
    if (auto w = view()->window()) {
        w->titlebarAppearsTransparent = true;
        w->title.clear();
    }
    // The old swatches are walked from a copy taken first. Each one leaves both the arranged list
    // and the view tree, so every appearance starts from an empty row, a fresh palette and a new
    // random first name.
    const auto arranged = stackView->arrangedSubviews();
    for (const auto& v : arranged) {
        stackView->removeArrangedSubview(v);
        v->removeFromSuperview();
    }
    generatePalette();
    paletteName->setStringValue(Faker("en").name.firstName());
}

// Each swatch gets its colour and label before it is added to the row.
void ZNLPaletteGenerator::addSwatch(const NSColorRef& c) {
    auto swatch = ZNLPaletteView::make();
    swatch->setColor(c);
    swatch->updateLabel();
    stackView->addView(swatch, NSStackViewGravity::trailing);
}

// Without a base colour nothing changes, not even the old palette. The row gets the base colour
// and five more, each drawn from the one before it, while palette keeps only those five generated
// colours.
void ZNLPaletteGenerator::generatePalette() {
    if (!color) return;
    palette.clear();
    addSwatch(color);
    NSColorRef previous = color;
    for (int i = 0; i < 5; ++i) {
        previous = randomColor(previous.get());
        palette.push_back(previous);
        addSwatch(previous);
    }
}

// The palette swatches currently in the row, in row order; empty when the view has not been built.
std::vector<std::shared_ptr<ZNLPaletteView>> ZNLPaletteGenerator::swatches() const {
    std::vector<std::shared_ptr<ZNLPaletteView>> out;
    if (!stackView) return out;
    for (auto& v : stackView->arrangedSubviews())
        if (auto p = std::dynamic_pointer_cast<ZNLPaletteView>(v)) out.push_back(p);
    return out;
}

// Unlike generatePalette, every unlocked swatch, the first one included, gets a colour drawn from
// the base colour rather than from its neighbour.
void ZNLPaletteGenerator::regenerate() {
    for (auto& s : swatches()) {
        if (s->locked) continue;
        s->setColor(randomColor(color.get()));
        s->updateLabel();
    }
}

// Runs make on the HSBA parts of each unlocked swatch that has a colour; a null result leaves that
// swatch as it was.
template <class F>
void ZNLPaletteGenerator::shiftUnlocked(F&& make) {
    for (auto& s : swatches()) {
        if (s->locked || !s->color()) continue;
        double h = 0, sat = 0, b = 0, a = 0;
        s->color()->getHue(&h, &sat, &b, &a);
        if (auto c = make(h, sat, b, a)) {
            s->setColor(c);
            s->updateLabel();
        }
    }
}

// Hue is limited to 0..1, not wrapped: minus-hue on red stays red.
void ZNLPaletteGenerator::shiftHue(double step) {
    shiftUnlocked([step](double h, double s, double b, double a) {
        return NSColor::colorWithCalibratedHue(std::clamp(h + step / 360, 0.0, 1.0), s, b, a);
    });
}

// Saturation is not clamped the way hue is: a step past 0 or 1 leaves the swatch unchanged, so
// 0.97 plus 5 percent (1.02) does nothing.
void ZNLPaletteGenerator::shiftSaturation(double step) {
    shiftUnlocked([step](double h, double s, double b, double a) -> NSColorRef {
        const double v = s + step / 100;
        if (v < 0 || v > 1) return nullptr;
        return NSColor::colorWithCalibratedHue(h, v, b, a);
    });
}

// The same rule holds for brightness: 0.03 minus 5 percent gives -0.02, and the swatch keeps its
// colour.
void ZNLPaletteGenerator::shiftBrightness(double step) {
    shiftUnlocked([step](double h, double s, double b, double a) -> NSColorRef {
        const double v = b + step / 100;
        if (v < 0 || v > 1) return nullptr;
        return NSColor::colorWithCalibratedHue(h, s, v, a);
    });
}

// Collects the colour of each swatch that has both a layer and a colour, locked ones included, and
// hands them to the delegate with the field's text. With the delegate gone, Apply does nothing.
void ZNLPaletteGenerator::applyPalette() {
    std::vector<NSColorRef> colors;
    for (auto& s : swatches())
        if (s->layer() && s->color()) colors.push_back(s->color());
    auto d = delegate.lock();
    if (!d) return;
    d->paletteGeneratorDidApply(colors, paletteName ? paletteName->stringValue() : "", *this);
}

// Only tells the delegate; closing the window is left to it.
void ZNLPaletteGenerator::close() {
    if (auto d = delegate.lock()) d->paletteGeneratorDidClose(*this);
}
