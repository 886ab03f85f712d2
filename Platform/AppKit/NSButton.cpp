/*
 * Builds push, image and checkbox buttons and runs their click cycle. Each factory sets the title
 * or image, type and action before sizing. A press highlights the button, a drag re-highlights it
 * only while the pointer is inside, and a release inside flips the state for toggling types and
 * then sends the action. A key press through keyDown reaches the same path by way of performClick.
 * intrinsicContentSize and drawRect measure content the same way: the alternate image while on,
 * the image and title side by side or stacked, and room for the check box or border.
 */
#include "Platform/AppKit/NSControls.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Platform/AppKit/NSControlsInternal.h"

namespace AppKit {

// --- button --------------------------------------------------------------------------------

std::shared_ptr<NSButton> NSButton::buttonWithTitle(std::string title, Action action) {
    auto b = NSView::make<NSButton>();
    b->setTitle(std::move(title));
    b->action = std::move(action);
    // Sizing comes last so the measure sees the final title, image and type.
    b->sizeToFit();
    return b;
}

std::shared_ptr<NSButton> NSButton::buttonWithImage(NSImageRef image, Action action) {
    auto b = NSView::make<NSButton>();
    b->setImage(std::move(image));
    // imageOnly makes intrinsicContentSize and drawRect ignore the title completely.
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

// Only these types change state on a click released inside; every other type just sends its
// action.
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
    // A disabled button never sets pressed_, so the drag and release that follow return at once.
    if (!enabled_) return;
    pressed_ = true;
    highlight(true);
}

void NSButton::mouseDragged(NSEvent& e) {
    if (!pressed_) return;
    CGPoint p = convertPointFromView(e.locationInWindow, nullptr);
    // Highlighting tracks whether the pointer is inside, which is the same test mouseUp uses to
    // decide whether the click counts.
    highlight(bounds().contains(p));
}

void NSButton::mouseUp(NSEvent& e) {
    if (!pressed_) return;
    pressed_ = false;
    highlight(false);
    CGPoint p = convertPointFromView(e.locationInWindow, nullptr);
    // A release outside cancels the click: no state change and no action.
    if (!bounds().contains(p)) return;
    if (togglesState()) {
        NSControlStateValue next = state_ == NSControlStateValueOn ? NSControlStateValueOff : NSControlStateValueOn;
        // A click only ever turns a radio button on, never off; nothing here turns its siblings
        // off.
        if (buttonType_ == NSButtonType::radio) next = NSControlStateValueOn;
        setState(next);
    }
    sendAction();
}

void NSButton::keyDown(NSEvent& e) {
    if (e.keyCode == detail::kSpaceKey && detail::plainKey(e) && enabled_) {
        // A strong reference keeps the button alive through performClick, in case its action drops
        // the last other owner.
        auto keep = self();
        performClick();
        return;
    }
    NSControl::keyDown(e);
}

// Example: a bordered button with a 16x16 image left of a 40x14 title gives w = 16+40+4 = 60 and h
// = 16, then 84 wide and max(22, 21) = 22 high.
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
    // 20 extra points leave room for the 14-point box drawn at x = 2.
    if (buttonType_ == NSButtonType::switchButton || buttonType_ == NSButtonType::radio) w += 20;
    if (bordered) {
        w += 24;
        // Bordered buttons are never shorter than 21 points.
        h = std::max(h + 6, 21.0);
    }
    return {std::ceil(w), std::ceil(h)};
}

void NSButton::drawRect(CGRect, CoreGraphics::DrawingContext& ctx) {
    const CGRect b = bounds();
    const bool check = buttonType_ == NSButtonType::switchButton || buttonType_ == NSButtonType::radio;
    // An enabled, bordered, non-check default button gets a blue fill and white text.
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
    // This only shrinks, keeping the aspect: a 40x20 image in 20x20 bounds gives k = min(0.5, 1) =
    // 0.5, so it is drawn at 20x10.
    if (imageScaling == NSImageScaling::proportionallyDown && (is.width > b.width() || is.height > b.height()) &&
        is.width > 0 && is.height > 0) {
        double k = std::min(b.width() / is.width, b.height() / is.height);
        is = {is.width * k, is.height * k};
    }
    // Centres image and title as one group, with a 4-point gap only when both are present.
    double x = b.midX() - (is.width + t.width + (is.width > 0 && t.width > 0 ? 4 : 0)) / 2;
    if (buttonType_ == NSButtonType::switchButton || buttonType_ == NSButtonType::radio) {
        CGRect box = CGRectMake(2, b.midY() - 7, 14, 14);
        if (buttonType_ == NSButtonType::radio)
            ctx.strokeEllipse(box, RGBA{0, 0, 0, 0.5}, 1);
        else
            ctx.strokeRoundedRect(box, 3, RGBA{0, 0, 0, 0.5}, 1);
        if (state_ == NSControlStateValueOn)
            ctx.drawText("\u2713", box, font->spec(), textColor, CoreGraphics::TextAlignment::Center);
        // Checkbox and radio content starts at x = 20, just right of the box, instead of being
        // centred.
        x = 20;
    }
    if (is.width > 0) {
        CGRect ir = CGRectMake(x, b.midY() - is.height / 2, is.width, is.height);
        if (imagePosition == NSCellImagePosition::imageAbove) ir.origin = {b.midX() - is.width / 2, b.midY()};
        if (imagePosition == NSCellImagePosition::imageBelow)
            ir.origin = {b.midX() - is.width / 2, b.midY() - is.height};
        // Template images are tinted with contentTintColor when one is set; otherwise they are
        // drawn as they are.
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

}  // namespace AppKit
