/*
 * Implements a single-line text field that shows and edits a UTF-8 string, used either as a static
 * label or as an editable input. Focus drives editing: becomeFirstResponder starts a session,
 * selects all and saves the text for Escape, and resignFirstResponder ends it. Keys and clicks
 * move a caret and anchor pair of byte offsets, and edits go through replaceSelection so that
 * doubleValue_, redisplay and the delegate's change notice stay in step. xOfOffset and offsetAtX
 * map between offsets and x positions, and drawRect uses them for the selection and the caret.
 */
#include "Platform/AppKit/NSControls.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "Platform/AppKit/NSApplication.h"
#include "Platform/AppKit/NSPasteboard.h"
#include "Platform/AppKit/NSWindow.h"

namespace AppKit {

// --- text field ---------------------------------------------------------------------------------

std::shared_ptr<NSTextField> NSTextField::labelWithString(std::string text) {
    // A label is neither editable, selectable, bezeled nor backgrounded, and it is sized to its
    // text once the string is set.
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

// The numeric value is parsed here, so every text change also updates doubleValue_.
void NSTextField::setStringValue(std::string value) {
    stringValue_ = std::move(value);
    if (formatter) {
        if (auto n = formatter->numberFromString(stringValue_))
            doubleValue_ = *n;
        else
            doubleValue_ = 0;
    } else {
        // Without a formatter the longest numeric prefix counts: "12px" gives 12, while "abc"
        // leaves end at the start and gives 0.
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
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to a lead byte: in "aé" (bytes 61 C3
    // A9), offset 3 goes to 1.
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
// Bytes of 0x80 and up count as word bytes, so double-click word selection never splits a
// multi-byte character.
bool isWordByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || u >= 0x80;
}

}  // namespace

std::pair<std::size_t, std::size_t> NSTextField::selectedRange() const {
    // Both ends are clamped because the text can shrink through setStringValue without caret_ or
    // anchor_ being reset.
    const std::size_t a = std::min(anchor_, stringValue_.size()), c = std::min(caret_, stringValue_.size());
    return {std::min(a, c), std::max(a, c)};
}

void NSTextField::selectAll() {
    anchor_ = 0;
    caret_ = stringValue_.size();
    setNeedsDisplay();
}

bool NSTextField::becomeFirstResponder() {
    // A non-editable field takes focus only when it is selectable, and it never starts an editing
    // session.
    if (!editable) return selectable;
    if (!editing_) {
        editing_ = true;
        // The saved text is what abortEditing restores when Escape is pressed.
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

// The text inset is 3 points inside a bezel or border and 2 otherwise, and xOfOffset, drawRect and
// intrinsicContentSize all depend on it.
double NSTextField::textInset() const { return bezeled || bordered ? 3 : 2; }

double NSTextField::xOfOffset(std::size_t offset) const {
    const double inset = textInset();
    const double full = font->sizeOfString(stringValue_).width;
    const double width = std::max(0.0, bounds().width() - 2 * inset);
    double left = inset;
    // Alignment shifts the left edge of the whole string: with bounds 100 wide, inset 3 and text
    // 40 wide, centring gives 3 + (94 - 40) / 2 = 30.
    if (alignment == NSTextAlignment::center) left = inset + (width - full) / 2;
    if (alignment == NSTextAlignment::right) left = inset + width - full;
    // The x of an offset is that left edge plus the width of the prefix before it, and offsets
    // past the end clamp to the full string.
    return left + font->sizeOfString(stringValue_.substr(0, std::min(offset, stringValue_.size()))).width;
}

std::size_t NSTextField::offsetAtX(double x) const {
    // The character boundary nearest the point.
    std::size_t best = 0;
    double bestDistance = std::abs(x - xOfOffset(0));
    // Visits every boundary from the first character to the end. When i reaches size, the step
    // goes to size + 1 to stop the loop. An empty string tests only offset 0, and ties keep the
    // earlier boundary.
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
    // Clicks on a non-editable field are swallowed here and not passed up the responder chain.
    if (!editable) return;
    auto w = window();
    if (!w) return;
    if (w->firstResponder() != this) w->makeFirstResponder(this);
    // The click that began editing leaves the whole text selected: typing replaces it.
    if (std::exchange(justFocused_, false) && e.clickCount < 2) return;
    // The window point is converted into this field's coordinates before it is matched to a
    // character boundary.
    const std::size_t at = offsetAtX(convertPointFromView(e.locationInWindow, nullptr).x);
    if (e.clickCount >= 3) {
        selectAll();
    } else if (e.clickCount == 2) {
        // Grows the range outward from the click over word bytes on both sides.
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
    // Outside an editing session edits are ignored, so key and paste handling can call this
    // freely.
    if (!editing_) return;
    const auto [from, to] = selectedRange();
    std::string value = stringValue_;
    value.replace(from, to - from, text);
    setStringValue(std::move(value));
    // After the edit the caret collapses to just past the inserted text.
    anchor_ = caret_ = from + text.size();
    if (auto d = delegate.lock()) d->controlTextDidChange(*this);
}

void NSTextField::insertText(const std::string& text) { replaceSelection(text); }

void NSTextField::deleteBackward() {
    if (!editing_) return;
    const auto [from, to] = selectedRange();
    // With no selection the anchor moves back one character, so the empty replacement deletes just
    // that character.
    if (from == to) anchor_ = previousCharacter(stringValue_, from);
    replaceSelection("");
}

void NSTextField::endEditing() {
    if (!editing_) return;
    // Holds the field alive while the responder change runs, because delegate callbacks during it
    // may remove the field.
    auto keep = self();
    if (auto w = window(); w && w->firstResponder() == this)
        w->makeFirstResponder(nullptr);
    else
        resignFirstResponder();
}

void NSTextField::abortEditing() {
    if (!editing_) return;
    // Clearing editing_ first means that if the window resigns this field, resignFirstResponder
    // sends no controlTextDidEndEditing.
    editing_ = false;
    setStringValue(textBeforeEditing_);
    if (auto w = window(); w && w->firstResponder() == this) w->makeFirstResponder(nullptr);
}

void NSTextField::keyDown(NSEvent& e) {
    if (!editing_) {
        NSControl::keyDown(e);
        return;
    }
    // Holds the field alive because actions and focus changes below may drop the last reference to
    // it.
    auto keep = self();
    justFocused_ = false;
    const bool shift = (e.modifierFlags & NSEventModifierFlagShift) != 0;
    // Control counts as Command for the shortcuts below.
    const bool command = (e.modifierFlags & (NSEventModifierFlagCommand | NSEventModifierFlagControl)) != 0;
    auto moveTo = [&](std::size_t to) {
        caret_ = to;
        // With Shift the anchor stays put, so the move extends the selection instead of collapsing
        // it.
        if (!shift) anchor_ = to;
        setNeedsDisplay();
    };
    switch (e.keyCode) {
        case kVK_Return: {
            endEditing();
            sendAction();
            // Then the window's default button, unless the action took the field away.
            auto w = window();
            // Shift+Return and a window that the action hid or closed both skip the default
            // button.
            if (w && w->isVisible() && !w->isClosed() && !(e.modifierFlags & NSEventModifierFlagShift))
                w->performKeyEquivalent(e);
            return;
        }
        case kVK_Tab:
            // The window moves the focus on; resigning ends the editing.
            if (auto w = window()) {
                w->keyDown(e);
                // If the window moved focus, the resignation has already ended editing.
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
            // Without Shift, an existing selection collapses to its start; otherwise the caret
            // steps back one character.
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
    // Shortcuts with a modifier never insert text; unknown ones are ignored.
    if (command) {
        const auto [from, to] = selectedRange();
        auto pasteboard = NSPasteboard::generalPasteboard();
        switch (e.keyCode) {
            case 0:  // A
                selectAll();
                break;
            case 8:  // C
            case 7:  // X
                // Copy and cut act only on a non-empty selection, so an empty one leaves the
                // pasteboard untouched.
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
    // Only text starting with a printable byte is inserted, so control characters and DEL are
    // dropped.
    if (!e.characters.empty() && static_cast<unsigned char>(e.characters[0]) >= 0x20 && e.characters[0] != 0x7f)
        insertText(e.characters);
}

CGSize NSTextField::intrinsicContentSize() const {
    // An empty field is sized to fit its placeholder.
    CGSize s = font->sizeOfString(stringValue_.empty() ? placeholderString : stringValue_);
    double pad = bezeled || bordered ? 6 : 4;
    // Padding is 6 points each way with a bezel or border, else 4 wide and 1 high, then rounded
    // up: text 50.2×14 with a bezel gives 57×20.
    return {std::ceil(s.width + pad), std::ceil(s.height + (bezeled || bordered ? 6 : 1))};
}

void NSTextField::drawRect(CGRect, CoreGraphics::DrawingContext& ctx) {
    const CGRect b = bounds();
    if (drawsBackground) {
        // With no background colour set, the field fills white; a colour with zero alpha draws
        // nothing.
        RGBA bg = backgroundColor ? toRGBA(backgroundColor) : RGBA{1, 1, 1, 1};
        if (bg.a > 0) ctx.fillRect(b, bg);
    }
    if (bezeled || bordered)
        ctx.strokeRect(CoreGraphics::CGRectInset(b, 0.5, 0.5), RGBA{0, 0, 0, editing_ ? 0.6 : 0.25}, 1);
    const bool placeholder = stringValue_.empty() && !placeholderString.empty();
    const std::string& text = placeholder ? placeholderString : stringValue_;
    // An empty field that is not being edited draws nothing beyond its background and border.
    if (text.empty() && !editing_) return;
    RGBA color = textColor ? toRGBA(textColor) : RGBA{0, 0, 0, 0.88};
    if (placeholder) color.a *= 0.4;
    // An empty field being edited measures "M" so the caret still has a line height.
    CGSize s = font->sizeOfString(text.empty() ? std::string("M") : text);
    auto align = alignment == NSTextAlignment::center  ? CoreGraphics::TextAlignment::Center
                 : alignment == NSTextAlignment::right ? CoreGraphics::TextAlignment::Right
                                                       : CoreGraphics::TextAlignment::Left;
    const double inset = textInset();
    // When the placeholder is showing, no caret or selection is drawn.
    if (editing_ && !placeholder) {
        // The selection behind the text, or the caret after it.
        const auto [from, to] = selectedRange();
        const double x0 = xOfOffset(from), x1 = xOfOffset(to);
        // The selection is filled before the text is drawn, so the text sits on top of it.
        if (from != to)
            ctx.fillRect(CGRectMake(x0, b.midY() - s.height / 2, x1 - x0, s.height), RGBA{0.6, 0.75, 0.95, 1});
        else
            ctx.fillRect(CGRectMake(std::round(x0), b.midY() - s.height / 2, 1, s.height), RGBA{0, 0, 0, 0.85});
    }
    ctx.drawText(text, CGRectMake(inset, b.midY() - s.height / 2, std::max(0.0, b.width() - 2 * inset), s.height),
                 font->spec(), color, align);
}

}  // namespace AppKit
