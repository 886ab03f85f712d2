#include "Platform/AppKit/NSControls.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/NSPasteboard.h"
#include "Platform/AppKit/NSWindow.h"

namespace AppKit {

// --- number formatter ---------------------------------------------------------------

std::string NSNumberFormatter::stringFromNumber(double value) const {
    if (std::isnan(value)) return "NaN";
    const bool grouping = format_.find(',') != std::string::npos;
    const auto dot = format_.find('.');
    int fraction = 0, minInt = 0;
    for (std::size_t i = 0; i < format_.size(); ++i) {
        char c = format_[i];
        if (dot != std::string::npos && i > dot && (c == '0' || c == '#')) ++fraction;
        if ((dot == std::string::npos || i < dot) && c == '0') ++minInt;
    }
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", fraction, std::fabs(value));
    std::string s = buf;
    auto point = s.find('.');
    std::string intPart = s.substr(0, point), frac = point == std::string::npos ? "" : s.substr(point);
    if (intPart == "0" && minInt == 0) intPart.clear();
    while (static_cast<int>(intPart.size()) < minInt) intPart.insert(intPart.begin(), '0');
    if (grouping)
        for (int i = static_cast<int>(intPart.size()) - 3; i > 0; i -= 3)
            intPart.insert(static_cast<std::size_t>(i), ",");
    bool negative = value < 0 && std::strtod(buf, nullptr) != 0;
    return (negative ? "-" : "") + intPart + frac;
}

std::optional<double> NSNumberFormatter::numberFromString(const std::string& text) const {
    std::string t;
    for (char c : text)
        if (c != ',') t += c;
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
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
    doubleValue_ = end && end != stringValue_.c_str() ? d : 0;
    setNeedsDisplay();
}

double NSControl::doubleValue() const { return doubleValue_; }

void NSControl::setDoubleValue(double value) {
    doubleValue_ = value;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", value);
    stringValue_ = formatter ? formatter->stringFromNumber(value) : std::string(buf);
    setNeedsDisplay();
}

long NSControl::integerValue() const { return static_cast<long>(doubleValue()); }

void NSControl::sizeToFit() {
    CGSize s = intrinsicContentSize();
    if (s.width >= 0 && s.height >= 0) setFrameSize(s);
}

void NSControl::performClick() {
    if (!enabled_) return;
    if (auto b = dynamic_cast<NSButton*>(this); b && b->togglesState())
        b->setState(b->state() == NSControlStateValueOn ? NSControlStateValueOff : NSControlStateValueOn);
    sendAction();
}

// --- button --------------------------------------------------------------------------------

std::shared_ptr<NSButton> NSButton::buttonWithTitle(std::string title, Action action) {
    auto b = NSView::make<NSButton>();
    b->setTitle(std::move(title));
    b->action = std::move(action);
    b->sizeToFit();
    return b;
}

std::shared_ptr<NSButton> NSButton::buttonWithImage(NSImageRef image, Action action) {
    auto b = NSView::make<NSButton>();
    b->setImage(std::move(image));
    b->imagePosition = NSCellImagePosition::imageOnly;
    b->action = std::move(action);
    b->sizeToFit();
    return b;
}

std::shared_ptr<NSButton> NSButton::checkboxWithTitle(std::string title, Action action) {
    auto b = NSView::make<NSButton>();
    b->setTitle(std::move(title));
    b->setButtonType(NSButtonType::switchButton);
    b->action = std::move(action);
    b->sizeToFit();
    return b;
}

bool NSButton::togglesState() const {
    switch (buttonType_) {
        case NSButtonType::pushOnPushOff:
        case NSButtonType::toggle:
        case NSButtonType::switchButton:
        case NSButtonType::radio:
        case NSButtonType::onOff:
            return true;
        default:
            return false;
    }
}

void NSButton::mouseDown(NSEvent&) {
    if (!enabled_) return;
    pressed_ = true;
    highlight(true);
}

void NSButton::mouseDragged(NSEvent& e) {
    if (!pressed_) return;
    CGPoint p = convertPointFromView(e.locationInWindow, nullptr);
    highlight(bounds().contains(p));
}

void NSButton::mouseUp(NSEvent& e) {
    if (!pressed_) return;
    pressed_ = false;
    highlight(false);
    CGPoint p = convertPointFromView(e.locationInWindow, nullptr);
    if (!bounds().contains(p)) return;
    if (togglesState()) {
        NSControlStateValue next = state_ == NSControlStateValueOn ? NSControlStateValueOff : NSControlStateValueOn;
        if (buttonType_ == NSButtonType::radio) next = NSControlStateValueOn;
        setState(next);
    }
    sendAction();
}

namespace {
constexpr std::uint16_t kSpaceKey = 49;
bool plainKey(const NSEvent& e) {
    return !(e.modifierFlags & (NSEventModifierFlagCommand | NSEventModifierFlagControl | NSEventModifierFlagOption));
}
}  // namespace

void NSButton::keyDown(NSEvent& e) {
    if (e.keyCode == kSpaceKey && plainKey(e) && enabled_) {
        auto keep = self();
        performClick();
        return;
    }
    NSControl::keyDown(e);
}

CGSize NSButton::intrinsicContentSize() const {
    double w = 0, h = 0;
    auto img = (state_ == NSControlStateValueOn && alternateImage_) ? alternateImage_ : image_;
    if (img && imagePosition != NSCellImagePosition::noImage) {
        w = img->size().width;
        h = img->size().height;
    }
    if (imagePosition != NSCellImagePosition::imageOnly && !title_.empty()) {
        CGSize t = font->sizeOfString(title_);
        if (imagePosition == NSCellImagePosition::imageAbove || imagePosition == NSCellImagePosition::imageBelow) {
            w = std::max(w, t.width);
            h += t.height + (img ? 2 : 0);
        } else {
            w += t.width + (img ? 4 : 0);
            h = std::max(h, t.height);
        }
    }
    if (buttonType_ == NSButtonType::switchButton || buttonType_ == NSButtonType::radio) w += 20;
    if (bordered) {
        w += 24;
        h = std::max(h + 6, 21.0);
    }
    return {std::ceil(w), std::ceil(h)};
}

void NSButton::drawRect(CGRect, CoreGraphics::DrawingContext& ctx) {
    const CGRect b = bounds();
    const bool check = buttonType_ == NSButtonType::switchButton || buttonType_ == NSButtonType::radio;
    const bool filledDefault = bordered && !check && isDefaultButton() && enabled_;
    if (bordered && !check) {
        RGBA fill = highlighted_ ? RGBA{0.8, 0.8, 0.8, 1} : RGBA{1, 1, 1, 1};
        if (state_ == NSControlStateValueOn && togglesState()) fill = RGBA{0.75, 0.82, 0.95, 1};
        if (filledDefault) fill = highlighted_ ? RGBA{0.13, 0.38, 0.82, 1} : RGBA{0.2, 0.47, 0.96, 1};
        ctx.fillRoundedRect(CoreGraphics::CGRectInset(b, 1, 1), 4, fill);
        ctx.strokeRoundedRect(CoreGraphics::CGRectInset(b, 1, 1), 4, RGBA{0, 0, 0, filledDefault ? 0.4 : 0.25}, 1);
    }
    auto img = (state_ == NSControlStateValueOn && alternateImage_) ? alternateImage_ : image_;
    const RGBA textColor = filledDefault ? RGBA{1, 1, 1, 1} : enabled_ ? RGBA{0, 0, 0, 0.88} : RGBA{0, 0, 0, 0.35};
    CGSize t =
        (imagePosition != NSCellImagePosition::imageOnly && !title_.empty()) ? font->sizeOfString(title_) : CGSize{};
    CGSize is = img && imagePosition != NSCellImagePosition::noImage ? img->size() : CGSize{};
    if (imageScaling == NSImageScaling::proportionallyDown && (is.width > b.width() || is.height > b.height()) &&
        is.width > 0 && is.height > 0) {
        double k = std::min(b.width() / is.width, b.height() / is.height);
        is = {is.width * k, is.height * k};
    }
    double x = b.midX() - (is.width + t.width + (is.width > 0 && t.width > 0 ? 4 : 0)) / 2;
    if (buttonType_ == NSButtonType::switchButton || buttonType_ == NSButtonType::radio) {
        CGRect box = CGRectMake(2, b.midY() - 7, 14, 14);
        if (buttonType_ == NSButtonType::radio)
            ctx.strokeEllipse(box, RGBA{0, 0, 0, 0.5}, 1);
        else
            ctx.strokeRoundedRect(box, 3, RGBA{0, 0, 0, 0.5}, 1);
        if (state_ == NSControlStateValueOn)
            ctx.drawText("\u2713", box, font->spec(), textColor, CoreGraphics::TextAlignment::Center);
        x = 20;
    }
    if (is.width > 0) {
        CGRect ir = CGRectMake(x, b.midY() - is.height / 2, is.width, is.height);
        if (imagePosition == NSCellImagePosition::imageAbove) ir.origin = {b.midX() - is.width / 2, b.midY()};
        if (imagePosition == NSCellImagePosition::imageBelow)
            ir.origin = {b.midX() - is.width / 2, b.midY() - is.height};
        if (img->isTemplate && contentTintColor)
            img->tintedCopy(contentTintColor)->drawInRect(ctx, ir);
        else
            img->drawInRect(ctx, ir);
        x += is.width + 4;
    }
    if (t.width > 0) {
        if (attributedTitle)
            attributedTitle->drawInRect(ctx, CGRectMake(x, b.midY() - t.height / 2, t.width + 1, t.height), textColor);
        else
            ctx.drawText(title_, CGRectMake(x, b.midY() - t.height / 2, t.width + 1, t.height), font->spec(),
                         textColor);
    }
}

// --- text field ---------------------------------------------------------------------------------

std::shared_ptr<NSTextField> NSTextField::labelWithString(std::string text) {
    auto f = NSView::make<NSTextField>();
    f->editable = false;
    f->selectable = false;
    f->bezeled = false;
    f->drawsBackground = false;
    f->setStringValue(std::move(text));
    f->sizeToFit();
    return f;
}

std::shared_ptr<NSTextField> NSTextField::textFieldWithString(std::string text) {
    auto f = NSView::make<NSTextField>();
    f->setStringValue(std::move(text));
    f->sizeToFit();
    return f;
}

void NSTextField::setStringValue(std::string value) {
    stringValue_ = std::move(value);
    if (formatter) {
        if (auto n = formatter->numberFromString(stringValue_))
            doubleValue_ = *n;
        else
            doubleValue_ = 0;
    } else {
        char* end = nullptr;
        double d = std::strtod(stringValue_.c_str(), &end);
        doubleValue_ = end && end != stringValue_.c_str() ? d : 0;
    }
    setNeedsDisplay();
}

void NSTextField::setDoubleValue(double value) { NSControl::setDoubleValue(value); }

double NSTextField::doubleValue() const { return doubleValue_; }

namespace {

// Byte offsets on UTF-8 character boundaries.
std::size_t previousCharacter(const std::string& s, std::size_t i) {
    if (i == 0) return 0;
    --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return i;
}
std::size_t nextCharacter(const std::string& s, std::size_t i) {
    if (i >= s.size()) return s.size();
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}
bool isWordByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || u >= 0x80;
}

}  // namespace

std::pair<std::size_t, std::size_t> NSTextField::selectedRange() const {
    const std::size_t a = std::min(anchor_, stringValue_.size()), c = std::min(caret_, stringValue_.size());
    return {std::min(a, c), std::max(a, c)};
}

void NSTextField::selectAll() {
    anchor_ = 0;
    caret_ = stringValue_.size();
    setNeedsDisplay();
}

bool NSTextField::becomeFirstResponder() {
    if (!editable) return selectable;
    if (!editing_) {
        editing_ = true;
        textBeforeEditing_ = stringValue_;
        selectAll();
        // Only the click that focuses the field is passed over by mouseDown;
        // a field focused by Tab takes the next click as a caret.
        const auto& current = NSApplication::shared().currentEvent();
        justFocused_ = current && current->type == NSEventType::LeftMouseDown;
        if (auto d = delegate.lock()) d->controlTextDidBeginEditing(*this);
    }
    return true;
}

bool NSTextField::resignFirstResponder() {
    if (editing_) {
        editing_ = false;
        if (auto d = delegate.lock()) d->controlTextDidEndEditing(*this);
    }
    return true;
}

double NSTextField::textInset() const { return bezeled || bordered ? 3 : 2; }

double NSTextField::xOfOffset(std::size_t offset) const {
    const double inset = textInset();
    const double full = font->sizeOfString(stringValue_).width;
    const double width = std::max(0.0, bounds().width() - 2 * inset);
    double left = inset;
    if (alignment == NSTextAlignment::center) left = inset + (width - full) / 2;
    if (alignment == NSTextAlignment::right) left = inset + width - full;
    return left + font->sizeOfString(stringValue_.substr(0, std::min(offset, stringValue_.size()))).width;
}

std::size_t NSTextField::offsetAtX(double x) const {
    // The character boundary nearest the point.
    std::size_t best = 0;
    double bestDistance = std::abs(x - xOfOffset(0));
    for (std::size_t i = nextCharacter(stringValue_, 0); i <= stringValue_.size();
         i = i == stringValue_.size() ? i + 1 : nextCharacter(stringValue_, i)) {
        const double d = std::abs(x - xOfOffset(i));
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

void NSTextField::mouseDown(NSEvent& e) {
    if (!editable) return;
    auto w = window();
    if (!w) return;
    if (w->firstResponder() != this) w->makeFirstResponder(this);
    // The click that began editing leaves the whole text selected: typing replaces it.
    if (std::exchange(justFocused_, false) && e.clickCount < 2) return;
    const std::size_t at = offsetAtX(convertPointFromView(e.locationInWindow, nullptr).x);
    if (e.clickCount >= 3) {
        selectAll();
    } else if (e.clickCount == 2) {
        std::size_t from = at, to = at;
        while (from > 0 && isWordByte(stringValue_[from - 1])) --from;
        while (to < stringValue_.size() && isWordByte(stringValue_[to])) ++to;
        anchor_ = from;
        caret_ = to;
    } else {
        anchor_ = caret_ = at;
    }
    setNeedsDisplay();
}

void NSTextField::replaceSelection(const std::string& text) {
    if (!editing_) return;
    const auto [from, to] = selectedRange();
    std::string value = stringValue_;
    value.replace(from, to - from, text);
    setStringValue(std::move(value));
    anchor_ = caret_ = from + text.size();
    if (auto d = delegate.lock()) d->controlTextDidChange(*this);
}

void NSTextField::insertText(const std::string& text) { replaceSelection(text); }

void NSTextField::deleteBackward() {
    if (!editing_) return;
    const auto [from, to] = selectedRange();
    if (from == to) anchor_ = previousCharacter(stringValue_, from);
    replaceSelection("");
}

void NSTextField::endEditing() {
    if (!editing_) return;
    auto keep = self();
    if (auto w = window(); w && w->firstResponder() == this)
        w->makeFirstResponder(nullptr);
    else
        resignFirstResponder();
}

void NSTextField::abortEditing() {
    if (!editing_) return;
    editing_ = false;
    setStringValue(textBeforeEditing_);
    if (auto w = window(); w && w->firstResponder() == this) w->makeFirstResponder(nullptr);
}

void NSTextField::keyDown(NSEvent& e) {
    if (!editing_) {
        NSControl::keyDown(e);
        return;
    }
    auto keep = self();
    justFocused_ = false;
    const bool shift = (e.modifierFlags & NSEventModifierFlagShift) != 0;
    const bool command = (e.modifierFlags & (NSEventModifierFlagCommand | NSEventModifierFlagControl)) != 0;
    auto moveTo = [&](std::size_t to) {
        caret_ = to;
        if (!shift) anchor_ = to;
        setNeedsDisplay();
    };
    switch (e.keyCode) {
        case kVK_Return: {
            endEditing();
            sendAction();
            // Then the window's default button, unless the action took the field away.
            auto w = window();
            if (w && w->isVisible() && !w->isClosed() && !(e.modifierFlags & NSEventModifierFlagShift))
                w->performKeyEquivalent(e);
            return;
        }
        case kVK_Tab:
            // The window moves the focus on; resigning ends the editing.
            if (auto w = window()) {
                w->keyDown(e);
                if (w->firstResponder() != this) return;
            }
            endEditing();
            return;
        case kVK_Escape:
            abortEditing();
            return;
        case kVK_Delete:
            deleteBackward();
            return;
        case 117: {  // forward delete
            const auto [from, to] = selectedRange();
            if (from == to) {
                anchor_ = from;
                caret_ = nextCharacter(stringValue_, from);
            }
            replaceSelection("");
            return;
        }
        case kVK_LeftArrow: {
            const auto [from, to] = selectedRange();
            moveTo(!shift && from != to ? from : previousCharacter(stringValue_, caret_));
            return;
        }
        case kVK_RightArrow: {
            const auto [from, to] = selectedRange();
            moveTo(!shift && from != to ? to : nextCharacter(stringValue_, caret_));
            return;
        }
        case 115:  // Home
        case kVK_UpArrow:
            moveTo(0);
            return;
        case 119:  // End
        case kVK_DownArrow:
            moveTo(stringValue_.size());
            return;
        default:
            break;
    }
    if (command) {
        const auto [from, to] = selectedRange();
        auto pasteboard = NSPasteboard::generalPasteboard();
        switch (e.keyCode) {
            case 0:  // A
                selectAll();
                break;
            case 8:  // C
            case 7:  // X
                if (from != to) {
                    pasteboard->clearContents();
                    pasteboard->setString(stringValue_.substr(from, to - from), NSPasteboardTypeString);
                    if (e.keyCode == 7) replaceSelection("");
                }
                break;
            case 9:  // V
                if (auto text = pasteboard->stringForType(NSPasteboardTypeString)) {
                    // One line: line breaks pasted into a field become spaces.
                    std::string line = *text;
                    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
                    for (char& c : line)
                        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
                    replaceSelection(line);
                }
                break;
            default:
                break;
        }
        return;
    }
    if (!e.characters.empty() && static_cast<unsigned char>(e.characters[0]) >= 0x20 && e.characters[0] != 0x7f)
        insertText(e.characters);
}

CGSize NSTextField::intrinsicContentSize() const {
    CGSize s = font->sizeOfString(stringValue_.empty() ? placeholderString : stringValue_);
    double pad = bezeled || bordered ? 6 : 4;
    return {std::ceil(s.width + pad), std::ceil(s.height + (bezeled || bordered ? 6 : 1))};
}

void NSTextField::drawRect(CGRect, CoreGraphics::DrawingContext& ctx) {
    const CGRect b = bounds();
    if (drawsBackground) {
        RGBA bg = backgroundColor ? toRGBA(backgroundColor) : RGBA{1, 1, 1, 1};
        if (bg.a > 0) ctx.fillRect(b, bg);
    }
    if (bezeled || bordered)
        ctx.strokeRect(CoreGraphics::CGRectInset(b, 0.5, 0.5), RGBA{0, 0, 0, editing_ ? 0.6 : 0.25}, 1);
    const bool placeholder = stringValue_.empty() && !placeholderString.empty();
    const std::string& text = placeholder ? placeholderString : stringValue_;
    if (text.empty() && !editing_) return;
    RGBA color = textColor ? toRGBA(textColor) : RGBA{0, 0, 0, 0.88};
    if (placeholder) color.a *= 0.4;
    CGSize s = font->sizeOfString(text.empty() ? std::string("M") : text);
    auto align = alignment == NSTextAlignment::center  ? CoreGraphics::TextAlignment::Center
                 : alignment == NSTextAlignment::right ? CoreGraphics::TextAlignment::Right
                                                       : CoreGraphics::TextAlignment::Left;
    const double inset = textInset();
    if (editing_ && !placeholder) {
        // The selection behind the text, or the caret after it.
        const auto [from, to] = selectedRange();
        const double x0 = xOfOffset(from), x1 = xOfOffset(to);
        if (from != to)
            ctx.fillRect(CGRectMake(x0, b.midY() - s.height / 2, x1 - x0, s.height), RGBA{0.6, 0.75, 0.95, 1});
        else
            ctx.fillRect(CGRectMake(std::round(x0), b.midY() - s.height / 2, 1, s.height), RGBA{0, 0, 0, 0.85});
    }
    ctx.drawText(text, CGRectMake(inset, b.midY() - s.height / 2, std::max(0.0, b.width() - 2 * inset), s.height),
                 font->spec(), color, align);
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

// --- slider ---------------------------------------------------------------------------------------

NSSlider::NSSlider(CGRect frame) : NSControl(frame), cell_(std::make_shared<NSSliderCell>()) {
    cell_->controlView = this;
    continuous = true;
}

std::shared_ptr<NSSlider> NSSlider::sliderWithValue(double value, double min, double max, Action action) {
    auto s = NSView::make<NSSlider>(CGRectMake(0, 0, 160, 21));
    s->minValue = min;
    s->maxValue = max;
    s->setDoubleValue(value);
    s->action = std::move(action);
    return s;
}

void NSSlider::setCell(std::shared_ptr<NSSliderCell> cell) {
    cell_ = cell ? std::move(cell) : std::make_shared<NSSliderCell>();
    cell_->controlView = this;
    setNeedsDisplay();
}

void NSSlider::setDoubleValue(double value) {
    if (std::isnan(value)) value = minValue;
    double lo = std::min(minValue, maxValue), hi = std::max(minValue, maxValue);
    value = std::clamp(value, lo, hi);
    if (allowsTickMarkValuesOnly && numberOfTickMarks > 1) {
        double step = (maxValue - minValue) / static_cast<double>(numberOfTickMarks - 1);
        value = minValue + std::round((value - minValue) / step) * step;
    }
    doubleValue_ = value;
    setNeedsDisplay();
}

long NSSlider::integerValue() const { return static_cast<long>(doubleValue_); }

std::string NSSlider::stringValue() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", doubleValue_);
    return buf;
}

CGRect NSSliderCell::barRectFlipped(bool) const {
    if (!controlView) return {};
    CGRect b = controlView->bounds();
    if (controlView->vertical) return CGRectMake(b.midX() - 2, knobThickness / 2, 4, b.height() - knobThickness);
    return CGRectMake(knobThickness / 2, b.midY() - 2, std::max(0.0, b.width() - knobThickness), 4);
}

CGRect NSSliderCell::knobRectFlipped(bool flipped) const {
    if (!controlView) return {};
    CGRect bar = barRectFlipped(flipped);
    double range = controlView->maxValue - controlView->minValue;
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
    sendAction();
}

void NSSlider::keyDown(NSEvent& e) {
    int direction = 0;
    if (e.keyCode == kVK_RightArrow || e.keyCode == kVK_UpArrow) direction = 1;
    if (e.keyCode == kVK_LeftArrow || e.keyCode == kVK_DownArrow) direction = -1;
    if (!direction || !enabled_ || !plainKey(e)) {
        NSControl::keyDown(e);
        return;
    }
    double step = (maxValue - minValue) / 20;
    if (altIncrementValue > 0)
        step = altIncrementValue;
    else if (numberOfTickMarks > 1)
        step = (maxValue - minValue) / static_cast<double>(numberOfTickMarks - 1);
    auto keep = self();
    const double before = doubleValue_;
    setDoubleValue(doubleValue_ + direction * step);
    if (doubleValue_ != before) sendAction();
}

void NSSlider::drawRect(CGRect, CoreGraphics::DrawingContext& ctx) {
    cell_->drawBarInside(cell_->barRectFlipped(isFlipped()), isFlipped(), ctx);
    cell_->drawKnob(cell_->knobRectFlipped(isFlipped()), ctx);
}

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
    for (auto& l : labels) w += s->font->sizeOfString(l).width + 20;
    s->setFrameSize({std::ceil(w), 24});
    return s;
}

void NSSegmentedControl::setSegmentCount(long count) {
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

void NSSegmentedControl::setSelectedSegment(long i) {
    if (i < -1 || i >= segmentCount()) return;
    if (trackingMode != NSSegmentSwitchTracking::selectAny)
        for (auto& s : segments_) s.selected = false;
    if (i >= 0) segments_[static_cast<std::size_t>(i)].selected = true;
    selected_ = i;
    setNeedsDisplay();
}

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
    pressedSegment_ = segmentAtPoint(convertPointFromView(e.locationInWindow, nullptr));
}

void NSSegmentedControl::keyDown(NSEvent& e) {
    auto keep = self();
    if (!enabled_ || !plainKey(e)) {
        NSControl::keyDown(e);
        return;
    }
    if (e.keyCode == kSpaceKey && selected_ >= 0) {
        sendAction();
        return;
    }
    const int direction = e.keyCode == kVK_RightArrow ? 1 : e.keyCode == kVK_LeftArrow ? -1 : 0;
    if (!direction || trackingMode != NSSegmentSwitchTracking::selectOne) {
        NSControl::keyDown(e);
        return;
    }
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
    pressedSegment_ = -1;
    if (i < 0 || i != pressed || !isEnabledForSegment(i)) return;
    if (trackingMode == NSSegmentSwitchTracking::selectAny) {
        auto& s = segments_[static_cast<std::size_t>(i)];
        s.selected = !s.selected;
        selected_ = i;
        setNeedsDisplay();
    } else {
        setSelectedSegment(i);
    }
    sendAction();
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
        ctx.strokeEllipse(CoreGraphics::CGRectInset(r, 2, 2), RGBA{0, 0, 0, animating_ ? 0.5 : 0.2}, 2);
        return;
    }
    ctx.fillRoundedRect(b, b.height() / 2, RGBA{0, 0, 0, 0.1});
    if (!indeterminate && maxValue > minValue) {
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
