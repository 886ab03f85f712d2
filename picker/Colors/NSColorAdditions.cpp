/*
 * Colour helpers over the platform's NSColor: readers of RGBA, HSB and HSL components, hex and
 * RGB() text forms, parsers from hex text, HSL adjustments, greys and contrast choices, and blends
 * and interpolations. Some helpers read a colour's stored components as they are (rgbaComponents,
 * direct), while others first convert it to calibrated RGB and read that conversion. Which kind a
 * function uses decides what it returns for colours in other spaces. Parsing counts characters as
 * grapheme clusters through ICU, and every channel-to-byte step goes through channelByte.
 */
#include "picker/Colors/NSColorAdditions.h"

#include "Platform/Foundation/RandomSource.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <memory>
#include <vector>

#include "Platform/Foundation/Text.h"

using AppKit::NSColor;
using AppKit::NSColorRef;

namespace {

// ---- Text helpers ----

// Byte offsets of the character (grapheme cluster) boundaries of UTF-8 text,
// from 0 to its size: the platform counts and cuts these texts by character.
std::vector<std::size_t> characterBoundaries(std::string_view text) {
    std::vector<std::size_t> bounds;
    // Pure ASCII without '\r' has one character per byte, so every offset is a boundary: "ab"
    // gives {0, 1, 2}. '\r' is left out because ICU joins "\r\n" into one character.
    const bool plain =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
    if (plain) {
        bounds.resize(text.size() + 1);
        for (std::size_t i = 0; i <= text.size(); ++i) bounds[i] = i;
        return bounds;
    }
    // Any other text goes through ICU's character break iterator over the UTF-8 bytes, in the root
    // locale.
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_SUCCESS(status)) {
        it->setText(ut, status);
    }
    if (U_FAILURE(status)) {
        // Without ICU's break rules, fall back to one character per code point.
        utext_close(ut);
        bounds.push_back(0);
        int32_t i = 0;
        const auto n = static_cast<int32_t>(text.size());
        while (i < n) {
            UChar32 c;
            U8_NEXT(text.data(), i, n, c);
            (void)c;
            bounds.push_back(static_cast<std::size_t>(i));
        }
        return bounds;
    }
    // first() yields 0 and next() each following boundary up to the text's size, so the vector
    // holds one more entry than there are characters: "e", a combining acute accent (two bytes)
    // and "!" give {0, 3, 4}.
    for (int32_t p = it->first(); p != icu::BreakIterator::DONE; p = it->next()) {
        bounds.push_back(static_cast<std::size_t>(p));
    }
    utext_close(ut);
    return bounds;
}

// Counts the UTF-16 code units the text would take. A code point above 0xFFFF needs a surrogate
// pair and counts 2, any other counts 1, so 'a' followed by U+1F600 counts 1 + 2 = 3.
std::size_t utf16Units(std::string_view text) {
    std::size_t units = 0;
    int32_t i = 0;
    const auto n = static_cast<int32_t>(text.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(text.data(), i, n, c);
        units += c > 0xFFFF ? 2 : 1;
    }
    return units;
}

// Value of one ASCII hex digit in either case, or -1 for any other byte; callers use -1 to end a
// scan or to substitute 0.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A hexadecimal scan in the manner of the platform's scanner: leading white
// space skipped, an optional "0x"/"0X", digits up to the first non-digit, the
// value saturating at the largest value of the type. Fails without a digit.
template <typename Unsigned>
bool scanHex(std::string_view text, Unsigned* value) {
    std::size_t i = 0;
    const auto n = static_cast<int32_t>(text.size());
    // White space is skipped by whole code points; a malformed sequence (negative c) ends the skip
    // like any non-space.
    while (i < text.size()) {
        auto next = static_cast<int32_t>(i);
        UChar32 c;
        U8_NEXT(text.data(), next, n, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        i = static_cast<std::size_t>(next);
    }
    // The prefix is taken only when a hex digit follows it, so "0x" alone and "0xg" both scan as
    // the single digit 0.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        hexDigit(text[i + 2]) >= 0) {
        i += 2;
    }
    constexpr Unsigned top = std::numeric_limits<Unsigned>::max();
    Unsigned v = 0;
    bool any = false;
    for (; i < text.size(); ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0) break;
        any = true;
        // Once v is above a sixteenth of the maximum, another shift would overflow, so it pins to
        // the maximum and stays there: for uint32_t, "123456789" gives 0xFFFFFFFF rather than
        // wrapping.
        v = v > (top >> 4) ? top : static_cast<Unsigned>((v << 4) | static_cast<Unsigned>(d));
    }
    // On failure *value is left untouched, so callers get whatever they initialised it to.
    if (any) *value = v;
    return any;
}

std::string hexText(std::initializer_list<double> components, bool upper = false) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string text = "#";
    for (const double c : components) {
        const int byte = channelByte(c);
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

// ---- Component helpers ----

// Components after conversion to calibrated RGB; zeros when it cannot be converted.
RGBAComponents convertedCalibrated(const NSColor& color) {
    RGBAComponents c;
    if (auto converted = color.colorUsingColorSpaceName(AppKit::NSCalibratedRGBColorSpace)) {
        converted->getRed(&c.red, &c.green, &c.blue, &c.alpha);
    }
    return c;
}

// Like convertedCalibrated, but reads hue, saturation and brightness of the calibrated-RGB
// conversion; the default-constructed components stay when conversion fails.
HSBAComponents convertedCalibratedHSB(const NSColor& color) {
    HSBAComponents c;
    if (auto converted = color.colorUsingColorSpaceName(AppKit::NSCalibratedRGBColorSpace)) {
        converted->getHue(&c.hue, &c.saturation, &c.brightness, &c.alpha);
    }
    return c;
}

// Reads the colour's own RGBA through getRed with no conversion, so the result depends on the
// space the colour is already in.
RGBAComponents direct(const NSColor& color) {
    RGBAComponents c;
    color.getRed(&c.red, &c.green, &c.blue, &c.alpha);
    return c;
}

// One channel of the HSL-to-RGB conversion. t is the hue shifted by a third, wrapped once into [0,
// 1], then mapped over sixths: a ramp from p up to q, a plateau at q, a ramp back down, then p.
// One wrap is enough while t stays within [-1, 2].
double hueToChannel(double p, double q, double t) {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (6 * t < 1) return p + (q - p) * 6 * t;
    if (2 * t < 1) return q;
    if (3 * t < 2) return p + (q - p) * (2.0 / 3.0 - t) * 6;
    return p;
}

}  // namespace

// ---- Component readers and conversions ----

RGBAComponents rgbaComponents(const NSColor& color) {
    // Reads the raw CG components. Four are taken as RGBA; two are taken as grey and alpha, with
    // the grey copied to all three channels, so (0.5, 1) gives (0.5, 0.5, 0.5, 1). A missing array
    // or any other count gives opaque black.
    const double* c = color.cgComponents();
    if (c != nullptr && color.cgNumberOfComponents() == 4) return {c[0], c[1], c[2], c[3]};
    if (c != nullptr && color.cgNumberOfComponents() == 2) return {c[0], c[0], c[0], c[1]};
    return {0, 0, 0, 1.0};
}

HSBAComponents hsbComponents(const NSColor& color) {
    HSBAComponents c;
    // Only four-component colours are asked for HSB; for any other the components stay as
    // HSBAComponents default-constructs them.
    if (color.cgNumberOfComponents() == 4) color.getHue(&c.hue, &c.saturation, &c.brightness, &c.alpha);
    return c;
}

double hslLightness(const NSColor& color) {
    const auto c = direct(color);
    // Lightness is the midpoint of the largest and smallest channel: (1, 0.5, 0) gives 0.5.
    return (std::max({c.red, c.green, c.blue}) + std::min({c.red, c.green, c.blue})) * 0.5;
}

double hslSaturation(const NSColor& color) {
    const auto c = direct(color);
    const double mx = std::max({c.red, c.green, c.blue});
    const double mn = std::min({c.red, c.green, c.blue});
    const double l = (mx + mn) * 0.5;
    // For black or white greys this is 0/0; for white, mx = mn = 1 puts 0 under 2 - mx - mn. The
    // NaN test turns that into 0, and mid greys already give 0 from a zero numerator.
    const double s = (mx - mn) / (l > 0.5 ? 2 - mx - mn : mx + mn);
    if (std::isnan(s)) return 0;
    // A platform saturation of at most 0.00001 also reports 0.
    return color.saturationComponent() <= 0.00001 ? 0 : s;
}

// Converts to the named space, then builds a new device-RGB colour from the converted components.
// When conversion fails it hands back the original object itself through shared_from_this, which
// requires the colour to be owned by a shared_ptr.
NSColorRef rebuiltInDeviceRGB(const NSColor& color, std::string_view colorSpaceName) {
    auto converted = color.colorUsingColorSpaceName(colorSpaceName);
    if (!converted) return std::const_pointer_cast<NSColor>(color.shared_from_this());
    double r, g, b, a;
    converted->getRed(&r, &g, &b, &a);
    return NSColor::colorWithDeviceRed(r, g, b, a);
}

NSColorRef deviceRGBColor(const NSColor& color) { return rebuiltInDeviceRGB(color, AppKit::NSDeviceRGBColorSpace); }

NSColorRef calibratedRGBColor(const NSColor& color) {
    return rebuiltInDeviceRGB(color, AppKit::NSCalibratedRGBColorSpace);
}

int channelByte(double component) {
    const double scaled = component * 255.0;
    if (!(scaled > 0.0)) return 0;  // negative, zero or not a number
    if (scaled >= 255.0) return 255;
    return static_cast<int>(scaled);
}

// ---- Text forms ----

std::string hexRGBA(const NSColor& color) {
    // Lowercase digits from the raw components, in R, G, B, A order: opaque red gives "#ff0000ff".
    const auto c = rgbaComponents(color);
    return hexText({c.red, c.green, c.blue, c.alpha});
}

std::string hexRGB(const NSColor& color) {
    const auto c = rgbaComponents(color);
    return hexText({c.red, c.green, c.blue});
}

// Alpha comes first: opaque red gives "#ffff0000".
std::string hexARGB(const NSColor& color) {
    const auto c = rgbaComponents(color);
    return hexText({c.alpha, c.red, c.green, c.blue});
}

// Decimal bytes from the raw components: (1, 0.503, 0) gives "RGB(255, 128, 0)".
std::string rgbString(const NSColor& color) {
    const auto c = rgbaComponents(color);
    return "RGB(" + std::to_string(channelByte(c.red)) + ", " + std::to_string(channelByte(c.green)) + ", " +
           std::to_string(channelByte(c.blue)) + ")";
}

std::string hexString(const NSColor& color) {
    // floor(x * 255) equals the truncating channel byte for every value in range.
    const auto c = convertedCalibrated(color);
    // Unlike hexRGB, this reads the calibrated conversion and uses uppercase digits, so red gives
    // "#FF0000".
    return hexText({c.red, c.green, c.blue}, true);
}

// ---- Parsing ----

NSColorRef colorWithHex(std::string_view text) {
    // Empty text is opaque black without any scan.
    if (text.empty()) return NSColor::colorWithRed(0, 0, 0, 1.0);
    const auto bounds = characterBoundaries(text);
    // The first character is dropped whatever it is; bounds[1] is its end even when it spans
    // several bytes.
    const std::string_view rest = text.substr(bounds[1]);
    std::uint32_t v = 0;
    // A rest with no leading hex digit goes to the looser colorWithHexRGB parse.
    if (!scanHex(rest, &v)) return colorWithHexRGB(text);
    // bounds has one more entry than the text has characters, and the rest has one fewer than the
    // text, hence minus 2. "#F80" gives bounds {0, 1, 2, 3, 4} and so 3, the 12-bit form. The
    // length counts every character of the rest, while v holds only its leading hex digits; any
    // other length falls back to colorWithHexRGB.
    switch (bounds.size() - 2) {  // characters of the rest
        case 3:
            return colorWithHex12(v, 1.0);
        case 4:
            return colorWithHex16(v);
        case 6:
            return colorWithHex24(v, 1.0);
        case 8:
            return colorWithHex32(v);
        default:
            return colorWithHexRGB(text);
    }
}

NSColorRef colorWithHexRGB(std::string_view text) {
    const auto bounds = characterBoundaries(text);
    // Keeps at most the first seven characters, room for "#" and six digits: "#12345678" is cut to
    // "#123456".
    if (bounds.size() - 1 >= 8) text = text.substr(0, bounds[7]);
    std::string digits;
    digits.reserve(text.size());
    // Every "#" is removed before the scan, not only a leading one.
    for (const char c : text) {
        if (c != '#') digits += c;
    }
    std::uint64_t v = 0;
    // A failed scan leaves v at 0, which gives opaque black. The 64-bit scan saturates rather than
    // wraps, and only the low 24 bits are used: "abc" gives red 0, green 0x0A and blue 0xBC.
    scanHex(digits, &v);
    return colorWithHex24(static_cast<std::uint32_t>(v & 0xFFFFFF), 1.0);
}

// Each of the three low nibbles is divided by 15: 0xF80 gives (1, 8/15, 0).
NSColorRef colorWithHex12(std::uint32_t v, double alpha) {
    return NSColor::colorWithRed(((v >> 8) & 0xF) / 15.0, ((v >> 4) & 0xF) / 15.0, (v & 0xF) / 15.0, alpha);
}

// Four nibbles read as RGBA: 0xF80F gives (1, 8/15, 0, 1).
NSColorRef colorWithHex16(std::uint32_t v) {
    return NSColor::colorWithRed(((v >> 12) & 0xF) / 15.0, ((v >> 8) & 0xF) / 15.0, ((v >> 4) & 0xF) / 15.0,
                                 (v & 0xF) / 15.0);
}

// The low 24 bits are read as 0xRRGGBB, each byte divided by 255; bits above 24 are ignored.
NSColorRef colorWithHex24(std::uint32_t v, double alpha) {
    return NSColor::colorWithRed(((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0, alpha);
}

// RGBA with red in the top byte; red needs no mask because the shift leaves only eight bits.
NSColorRef colorWithHex32(std::uint32_t v) {
    return NSColor::colorWithRed((v >> 24) / 255.0, ((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0,
                                 (v & 0xFF) / 255.0);
}

NSColorRef colorWithHexString(std::string_view text) {
    // Needs a leading "#" and at least seven UTF-16 units, then reads bytes 1 to 6 as three
    // two-digit pairs and ignores the rest. A byte that isn't a hex digit counts as 0, so
    // "#12zz56" gives bytes 0x12, 0x00 and 0x56.
    if (utf16Units(text) < 7 || text[0] != '#') return nullptr;
    double channels[3];
    for (int i = 0; i < 3; ++i) {
        const int high = std::max(0, hexDigit(text[1 + 2 * i]));
        const int low = std::max(0, hexDigit(text[2 + 2 * i]));
        channels[i] = (16 * high + low) / 255.0;
    }
    return NSColor::colorWithCalibratedRed(channels[0], channels[1], channels[2], 1.0);
}

// ---- HSL ----

bool getH(const NSColor& color, double* hue, double* saturation, double* lightness, double* alpha) {
    double r, g, b;
    color.getRed(&r, &g, &b, alpha);
    const double mn = std::min({r, g, b});
    const double mx = std::max({r, g, b});
    const double l = 0.5 * (mn + mx);
    double h = 0, s = 0;
    // Black (l = 0) and greys (d = 0) keep hue and saturation at 0.
    if (l > 0) {
        const double d = mx - mn;
        if (d > 0) {
            s = l <= 0.5 ? d / (mx + mn) : d / (2 - mx - mn);
            const double rr = (mx - r) / d;
            const double gg = (mx - g) / d;
            const double bb = (mx - b) / d;
            double six;
            // The hue sector follows from which channel is largest and which smallest, one sixth
            // each. Pure green (0, 1, 0) takes 1 + rr = 2, so h = 1/3; pure red takes 5 + bb = 6,
            // so h = 1, the same hue as 0.
            if (r == mx) {
                six = g == mn ? 5 + bb : 1 - gg;
            } else if (g == mx) {
                six = b == mn ? 1 + rr : 3 - bb;
            } else {
                six = r == mn ? 3 + gg : 5 - rr;
            }
            h = six / 6;
        }
    }
    if (hue) *hue = h;
    if (saturation) *saturation = s;
    if (lightness) *lightness = l;
    // Always reports success; each result pointer may be null.
    return true;
}

// A saturation of exactly 0 gives a grey at the lightness. Otherwise q and p bound the channels,
// and red, green and blue sample hueToChannel at h + 1/3, h and h - 1/3. For example, h = 0, s =
// 1, l = 0.5 gives q = 1, p = 0 and the colour (1, 0, 0).
NSColorRef colorWithHueSaturationLightness(double h, double s, double l, double a) {
    if (s == 0) return NSColor::colorWithRed(l, l, l, a);
    const double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
    const double p = 2 * l - q;
    return NSColor::colorWithRed(hueToChannel(p, q, h + 1.0 / 3.0), hueToChannel(p, q, h),
                                 hueToChannel(p, q, h - 1.0 / 3.0), a);
}

// Pins x to [0, 1]; NaN fails both tests and is returned as it is.
double clamp(double x) {
    if (x > 1) return 1;
    if (x < 0) return 0;
    return x;
}

NSColorRef offsetWithHue(const NSColor& color, double dh, double ds, double dl, double da) {
    double h, s, l, a;
    getH(color, &h, &s, &l, &a);
    // The hue sum is reduced in float precision, and fmod keeps the sign. Shifting hue 0.1 by -0.3
    // leaves -0.2, which hueToChannel's single wrap still handles. The other three components are
    // clamped to [0, 1].
    const double hue = std::fmod(static_cast<float>(h + dh), 1.0f);
    return colorWithHueSaturationLightness(hue, clamp(s + ds), clamp(l + dl), clamp(a + da));
}

NSColorRef saturate(const NSColor& color, double amount) { return offsetWithHue(color, 0, amount, 0, 0); }
NSColorRef desaturate(const NSColor& color, double amount) { return offsetWithHue(color, 0, -amount, 0, 0); }
NSColorRef lighten(const NSColor& color, double amount) { return offsetWithHue(color, 0, 0, amount, 0); }
NSColorRef darken1(const NSColor& color, double amount) { return offsetWithHue(color, 0, 0, -amount, 0); }

// ---- Greys, luminosity and contrast ----

NSColorRef rgbGrey(double grey, double alpha) { return NSColor::colorWithCalibratedRed(grey, grey, grey, alpha); }
// Greys are built in calibrated RGB with three equal channels; the forms without alpha are opaque.
NSColorRef rgbGrey(double grey) { return rgbGrey(grey, 1.0); }
NSColorRef rgbWhite() { return rgbGrey(1.0); }
NSColorRef rgbBlack() { return rgbGrey(0.0); }
NSColorRef veryLightGrey() { return rgbGrey(0.9); }

// A grey at the colour's luminosity, taking the given alpha rather than the colour's own.
NSColorRef rgbGreyWithLuminosityFrom(const NSColor& color, double alpha) { return rgbGrey(luminosity(color), alpha); }

double luminosity(const NSColor& color) {
    const auto c = convertedCalibrated(color);
    // The weights sum to 1, so calibrated white gives 1 and black gives 0.
    return 0.212671 * c.red + 0.71516 * c.green + 0.072169 * c.blue;
}

NSColorRef colorWithLuminosity(const NSColor& color) { return rgbGrey(luminosity(color)); }

NSColorRef contrastingColor(const NSColor& color) {
    // Below half luminosity the answer is white, otherwise black: pure blue, at about 0.072, gets
    // white.
    return luminosity(color) < 0.5 ? NSColor::whiteColor() : NSColor::blackColor();
}

// Works on the raw components scaled to 0–255, weighting red, green and blue by 299, 587 and 114
// per thousand. A two-component grey uses its grey for all three, so luma is the grey times 255.
// Any other component count leaves luma at -1 and so gives the light text. Mid grey 0.5 gives
// 127.5, which is at least 125, so it gets the dark "#222222".
NSColorRef contrastingTextColor(const NSColor& color) {
    const double* c = color.cgComponents();
    // A colour with no component array gets light grey.
    if (c == nullptr) return NSColor::lightGrayColor();
    double luma = -1;
    if (color.cgNumberOfComponents() == 4) {
        luma = (587 * (c[1] * 255.0) + 299 * (c[0] * 255.0) + 114 * (c[2] * 255.0)) / 1000;
    } else if (color.cgNumberOfComponents() == 2) {
        const double w = c[0] * 255.0;
        luma = (587 * w + 299 * w + 114 * w) / 1000;
    }
    return colorWithHexRGB(luma >= 125 ? "#222222" : "#cccccc");
}

// ---- Blends and mixes ----

NSColorRef colorWithRGBBlendFrom(const NSColor& color, const NSColor& other, const BlendingAmounts& w) {
    // Each weight moves its own channel between the two calibrated colours, in R, G, B, A order: 0
    // keeps this colour and 1 takes the other.
    const auto a = convertedCalibrated(color);
    const auto b = convertedCalibrated(other);
    return NSColor::colorWithCalibratedRed(a.red * (1 - w[0]) + b.red * w[0], a.green * (1 - w[1]) + b.green * w[1],
                                           a.blue * (1 - w[2]) + b.blue * w[2], a.alpha * (1 - w[3]) + b.alpha * w[3]);
}

NSColorRef colorWithHSBBlendFrom(const NSColor& color, const NSColor& other, const BlendingAmounts& w) {
    const auto a = convertedCalibratedHSB(color);
    const auto b = convertedCalibratedHSB(other);
    // Hue is blended as a plain number, with no wrap around the circle: hues 0.9 and 0.1 at weight
    // 0.5 give 0.5.
    return NSColor::colorWithCalibratedHue(
        a.hue * (1 - w[0]) + b.hue * w[0], a.saturation * (1 - w[1]) + b.saturation * w[1],
        a.brightness * (1 - w[2]) + b.brightness * w[2], a.alpha * (1 - w[3]) + b.alpha * w[3]);
}

NSColorRef colorWithRGBAverageFrom(const NSColor& color, const NSColor& other) {
    // Equal weights on all four channels, alpha included.
    return colorWithRGBBlendFrom(color, other, {0.5, 0.5, 0.5, 0.5});
}

NSColorRef colorWithHSBAverageFrom(const NSColor& color, const NSColor& other) {
    return colorWithHSBBlendFrom(color, other, {0.5, 0.5, 0.5, 0.5});
}

NSColorRef lighterColorWithLevel(const NSColor& color, double level) {
    const auto c = convertedCalibrated(color);
    const auto converted = NSColor::colorWithCalibratedRed(c.red, c.green, c.blue, c.alpha);
    // The alpha weight of 0 keeps the colour's alpha while RGB moves toward white by level: red at
    // 0.25 becomes (1, 0.25, 0.25).
    return colorWithRGBBlendFrom(*converted, *rgbWhite(), {level, level, level, 0});
}

NSColorRef darkerColorWithLevel(const NSColor& color, double level) {
    const auto c = convertedCalibrated(color);
    const auto converted = NSColor::colorWithCalibratedRed(c.red, c.green, c.blue, c.alpha);
    // The same with black: red at 0.25 becomes (0.75, 0, 0).
    return colorWithRGBBlendFrom(*converted, *rgbBlack(), {level, level, level, 0});
}

NSColorRef colorByInterpolatingFrom(const NSColor& from, const NSColor& to, double t) {
    const auto a = convertedCalibrated(from);
    const auto b = convertedCalibrated(to);
    // A t outside [0, 1] returns an endpoint instead of extrapolating.
    if (t <= 0) return NSColor::colorWithCalibratedRed(a.red, a.green, a.blue, a.alpha);
    if (t >= 1) return NSColor::colorWithCalibratedRed(b.red, b.green, b.blue, b.alpha);
    return NSColor::colorWithCalibratedRed(a.red * (1 - t) + b.red * t, a.green * (1 - t) + b.green * t,
                                           a.blue * (1 - t) + b.blue * t, a.alpha * (1 - t) + b.alpha * t);
}

NSColorRef interpolatedColorToColor(const NSColor& color, const NSColor& other, double t) {
    return colorByInterpolatingFrom(color, other, t);
}

NSColorRef colorWithHueFrom(const NSColor& color, const NSColor& other) {
    // Hue comes from the other colour; saturation, brightness and alpha come from this one, read
    // through the platform's component accessors.
    return NSColor::colorWithCalibratedHue(other.hueComponent(), color.saturationComponent(),
                                           color.brightnessComponent(), color.alphaComponent());
}

NSColorRef colorWithHueAndSaturationFrom(const NSColor& color, const NSColor& other) {
    return NSColor::colorWithCalibratedHue(other.hueComponent(), other.saturationComponent(),
                                           color.brightnessComponent(), color.alphaComponent());
}

NSColorRef invertedColor(const NSColor& color) {
    const auto c = convertedCalibrated(color);
    // Each calibrated channel is subtracted from 1, and alpha is kept.
    return NSColor::colorWithCalibratedRed(1 - c.red, 1 - c.green, 1 - c.blue, c.alpha);
}

NSColorRef blended(const NSColor& color, const NSColor& other, double t) {
    // Reads both colours as they are, without conversion, and always keeps this colour's alpha. t
    // = 0 gives this colour's channels and t = 1 the other's.
    const auto a = direct(color);
    const auto b = direct(other);
    return NSColor::colorWithRed(b.red * t + a.red * (1 - t), b.green * t + a.green * (1 - t),
                                 (1 - t) * a.blue + t * b.blue, a.alpha);
}

NSColorRef lightened(const NSColor& color, double amount) {
    const auto c = direct(color);
    // amount is a percentage: 10 adds 0.1 to each channel, each capped at 1, and alpha is kept.
    return NSColor::colorWithRed(std::min(1.0, c.red + amount / 100), std::min(1.0, c.green + amount / 100),
                                 std::min(1.0, c.blue + amount / 100), c.alpha);
}

NSColorRef randomColor(const NSColor* base) {
    // Through the process's random source, so a seeded source repeats palettes.
    const std::uint32_t draw = randomSource()->next();
    // One 32-bit draw supplies all three channels from its low three bytes. Each byte is scaled by
    // 2^-8 into [0, 255/256], so byte 0x80 gives 0.5; the top byte is unused.
    double r = (draw & 0xff) * 0x1p-8, g = ((draw >> 8) & 0xff) * 0x1p-8, b = ((draw >> 16) & 0xff) * 0x1p-8;
    // With a base, each channel is the midpoint of the random value and the base's channel. The
    // base's alpha isn't read, and the result is opaque.
    if (base != nullptr) {
        double br, bg, bb;
        base->getRed(&br, &bg, &bb, nullptr);
        r = (r + br) * 0.5;
        g = (g + bg) * 0.5;
        b = (b + bb) * 0.5;
    }
    return NSColor::colorWithRed(r, g, b, 1.0);
}

// ---- Distance ----

float distanceFrom(const NSColor& color, const NSColor& other) {
    // Compares the raw components from rgbaComponents, so a two-component grey is compared as R =
    // G = B.
    return colorDistance(rgbaComponents(color), rgbaComponents(other));
}
