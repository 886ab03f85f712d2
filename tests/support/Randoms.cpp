/*
 * Draws test values through randomSource(). The helper below picks a 32- or 64-bit uniform draw
 * for an integer span, and unitFloat gives the 24-bit fraction behind the float ranges. characters
 * splits text into grapheme clusters, and drawString concatenates them. The fixed string_view
 * arrays back both the text pickers and the span accessors. Range widths are computed in unsigned
 * 64-bit arithmetic, so even the full int64 range has a span. Apart from the alphanumeric pool,
 * which is built once, no state is kept here, so a seeded source repeats every result.
 */
#include "support/Randoms.h"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "Platform/Foundation/Dispatch.h"

namespace {

using namespace std::string_view_literals;

// An empty list gives an empty string rather than failing; every list here is non-empty.
std::string pick(std::span<const std::string_view> list) { return std::string(Randoms::element(list).value_or(""sv)); }

// A draw in 0..span-1 with as few bits as the span needs: 32 as the
// platform's uniform draw, 64 beyond it.
std::uint64_t below(std::uint64_t span) {
    // Callers never pass 0: intInRange returns before a zero span, and the pools, days and date
    // spans are at least 1.
    if (span <= std::numeric_limits<std::uint32_t>::max())
        return randomSource()->uniform(static_cast<std::uint32_t>(span));
    // Spans above 2^32-1 reach here, for example a 2^40 span in intInClosedRange(0, 2^40) or the
    // day spans of dateWithinDays.
    return randomSource()->uniform64(span);
}

// Fraction in [0, 1) exact in single precision.
float unitFloat() { return static_cast<float>(randomSource()->next() >> 8) * 0x1p-24f; }

// Whole characters of the text (grapheme clusters).
std::vector<std::string> characters(std::string_view text) {
    // Each element is one cluster, which may be several UTF-8 bytes.
    std::vector<std::string> out;
    // Empty text returns before ICU is asked for anything.
    if (text.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    // The root locale gives locale-independent cluster rules.
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // If ICU cannot make the iterator, the text is split into single bytes, so multibyte
    // characters would then be drawn in pieces.
    if (U_FAILURE(status) || !it) {
        for (char c : text) out.emplace_back(1, c);
        return out;
    }
    it->setText(unicode);
    // Boundaries are walked in pairs: each piece runs from one boundary to the next, and DONE
    // after the last boundary ends the loop.
    for (int32_t start = it->first(), end = it->next(); end != icu::BreakIterator::DONE;
         start = end, end = it->next()) {
        std::string piece;
        // Offsets are UTF-16 positions in `unicode`, so the substring is taken there and converted
        // back to UTF-8.
        unicode.tempSubStringBetween(start, end).toUTF8String(piece);
        out.push_back(std::move(piece));
    }
    return out;
}

// length counts draws, not bytes: 3 draws from a pool of two-byte clusters give 6 bytes.
std::string drawString(const std::vector<std::string>& pool, std::int64_t length) {
    std::string out;
    // An empty pool or a length of 0 or less gives an empty string and no draws.
    if (pool.empty() || length < 1) return out;
    // Each piece is drawn independently, with equal weight per pool entry.
    for (std::int64_t i = 0; i < length; ++i) out += pool[static_cast<std::size_t>(below(pool.size()))];
    return out;
}

// 0 marks an invalid pair (minimum below 1, or maximum below minimum), and drawString turns it
// into an empty string.
std::int64_t drawLength(std::int64_t minimum, std::int64_t maximum) {
    if (minimum < 1 || maximum < minimum) return 0;
    return Randoms::intInClosedRange(minimum, maximum);
}

// The function-local static is built on first use; C++ makes that initialisation thread-safe.
const std::vector<std::string>& alphanumerics() {
    static const std::vector<std::string> pool =
        characters("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
    return pool;
}

constexpr std::array kFirstNames = {"Thomas"sv, "Amelia"sv, "Oliver"sv, "Isla"sv,  "George"sv, "Emily"sv, "Harry"sv,
                                    "Grace"sv,  "Jack"sv,   "Sophie"sv, "Henry"sv, "Lucy"sv,   "James"sv};
constexpr std::array kLastNames = {"Smith"sv,    "Jones"sv,   "Taylor"sv, "Brown"sv,    "Williams"sv,
                                   "Wilson"sv,   "Johnson"sv, "Davies"sv, "Robinson"sv, "Wright"sv,
                                   "Thompson"sv, "Evans"sv,   "Walker"sv};
constexpr std::array kConversationLines = {
    "Good morning, how are you today?"sv, "I think it will rain later."sv, "Have you seen the new design?"sv,
    "Let's meet after lunch."sv,          "That sounds like a plan."sv,    "Could you send me the file?"sv,
    "I'll be there in five minutes."sv,   "Thanks, that helps a lot."sv,   "See you tomorrow!"sv};
constexpr std::array kJobTitles = {"Software Engineer at Initech"sv,
                                   "Product Manager at Globex"sv,
                                   "Designer at Hooli"sv,
                                   "Chief Executive of Umbrella"sv,
                                   "Accountant at Vandelay Industries"sv,
                                   "Sales Director at Acme"sv,
                                   "Data Analyst at Stark Industries"sv,
                                   "Support Lead at Wayne Enterprises"sv,
                                   "Marketing Manager at Soylent"sv,
                                   "Office Manager at Dunder Mifflin"sv,
                                   "Intern at Cyberdyne"sv};
constexpr std::array kTags = {"meta"sv,     "forum"sv,     "troll"sv,     "meme"sv,
                              "question"sv, "important"sv, "like4like"sv, "f4f"sv};
constexpr std::array kNamePrefixes = {"Mr."sv, "Ms."sv, "Dr."sv, "Mrs."sv, "Mz."sv, "Mx."sv, "Prof."sv};
constexpr std::array kPlacePrefixes = {"North"sv, "East"sv, "West"sv, "South"sv, "New"sv, "Lake"sv, "Port"sv};
// Holds 19 entries, the count the tests check; "mouth" appears twice, so it is drawn twice as
// often as each other suffix.
constexpr std::array kPlaceSuffixes = {"town"sv,  "ton"sv,  "land"sv,  "ville"sv, "berg"sv, "burgh"sv, "borough"sv,
                                       "bury"sv,  "view"sv, "port"sv,  "mouth"sv, "stad"sv, "furt"sv,  "chester"sv,
                                       "mouth"sv, "fort"sv, "haven"sv, "side"sv,  "shire"sv};
constexpr std::array kCurrencies = {"USD"sv, "EUR"sv, "GBP"sv, "JPY"sv, "AUD"sv, "CAD"sv, "ZAR"sv, "NZD"sv,
                                    "INR"sv, "BRP"sv, "CNY"sv, "EGP"sv, "KRW"sv, "MXN"sv, "SAR"sv, "SGD"sv};
constexpr std::array kWebAddresses = {"https://www.wikipedia.org"sv, "https://www.debian.org"sv,
                                      "https://www.gnu.org"sv,       "https://www.kernel.org"sv,
                                      "https://www.w3.org"sv,        "https://www.openstreetmap.org"sv,
                                      "https://www.python.org"sv,    "https://www.mozilla.org"sv};

}  // namespace

// --- Randoms -----------------------------------------------------------------

std::string_view Randoms::rawValue(GravatarStyle style) {
    // Each enumerator has a case; the return after the switch handles a value outside the
    // enumeration.
    switch (style) {
        case GravatarStyle::Standard:
            return "Standard";
        case GravatarStyle::MM:
            return "MM";
        case GravatarStyle::Identicon:
            return "Identicon";
        case GravatarStyle::MonsterID:
            return "MonsterID";
        case GravatarStyle::Wavatar:
            return "Wavatar";
        case GravatarStyle::Retro:
            return "Retro";
    }
    return "";
}

std::optional<Randoms::GravatarStyle> Randoms::gravatarStyle(std::string_view raw) {
    // The match is an exact, case-sensitive comparison with rawValue, so "monsterid" gives
    // nothing.
    for (auto style : {GravatarStyle::Standard, GravatarStyle::MM, GravatarStyle::Identicon, GravatarStyle::MonsterID,
                       GravatarStyle::Wavatar, GravatarStyle::Retro})
        if (rawValue(style) == raw) return style;
    return std::nullopt;
}

std::int64_t Randoms::intInClosedRange(std::int64_t lower, std::int64_t upper) {
    // An inverted pair returns lower without drawing, for example (9, 3) gives 9.
    if (upper < lower) return lower;
    // The unsigned subtraction wraps correctly for negatives: (-5, 5) gives span 10, and below(11)
    // draws 0..10.
    const std::uint64_t span = static_cast<std::uint64_t>(upper) - static_cast<std::uint64_t>(lower);
    const std::uint64_t offset =
        span == std::numeric_limits<std::uint64_t>::max() ? randomSource()->next64() : below(span + 1);
    // The addition wraps modulo 2^64, and the conversion back to signed lands in lower..upper.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lower) + offset);
}

std::int64_t Randoms::intInRange(std::int64_t lower, std::int64_t upper) {
    // Equal or inverted bounds return lower with no draw, so below never gets a span of 0.
    if (upper <= lower) return lower;
    const std::uint64_t span = static_cast<std::uint64_t>(upper) - static_cast<std::uint64_t>(lower);
    // The offset is at most span-1, so upper is never reached: (INT64_MIN, INT64_MAX) stays below
    // INT64_MAX.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lower) + below(span));
}

std::int32_t Randoms::int32InRange(std::int32_t lower, std::int32_t upper) {
    // Both bounds widen to int64, so inverted int32 bounds also give lower.
    return static_cast<std::int32_t>(intInRange(lower, upper));
}

double Randoms::doubleInRange(double lower, double upper) {
    // The divisor is 2^32-1, so a draw of 0 gives lower and 0xFFFFFFFF gives exactly upper: (2, 4)
    // gives 4.0.
    return lower + randomSource()->next() / 4294967295.0 * (upper - lower);
}

float Randoms::floatInRange(float lower, float upper) {
    // The float sum can round up: with the fraction at its maximum of 1-2^-24, 10 + 0.99999994 ×
    // 0.5 rounds to 10.5.
    const float result = lower + unitFloat() * (upper - lower);
    // Only a non-empty range is pulled back, to the nearest float below upper; an inverted or
    // empty range returns the raw result.
    if (upper > lower && result >= upper) return std::nextafter(upper, lower);
    return result;
}

double Randoms::cgFloatInRange(double lower, double upper) {
    // The same 24-bit fraction is used, but the sum is in double, where it rounds to upper far
    // less often than in float.
    const double result = lower + static_cast<double>(unitFloat()) * (upper - lower);
    if (upper > lower && result >= upper) return std::nextafter(upper, lower);
    return result;
}

// 51 of the 101 values 0..100 are even, so true comes up with probability 51/101.
bool Randoms::randomBool() { return randomSource()->uniform(101) % 2 == 0; }

bool Randoms::boolWithPercentage(int percentage) {
    // True when the draw is at least percentage: 0 gives always true, 101 never, and 30 gives 71
    // chances in 101.
    return static_cast<std::int64_t>(randomSource()->uniform(101)) >= percentage;
}

std::string Randoms::alphanumericString(std::int64_t length) { return drawString(alphanumerics(), length); }

std::string Randoms::alphanumericString(std::int64_t minimum, std::int64_t maximum) {
    // An invalid minimum/maximum pair becomes length 0 in drawLength, so the result is empty.
    return drawString(alphanumerics(), drawLength(minimum, maximum));
}

std::string Randoms::stringFromCharacters(std::string_view chars, std::int64_t length) {
    // The text is split into clusters on every call, since the pool is not cached.
    return drawString(characters(chars), length);
}

std::string Randoms::stringFromCharacters(std::string_view chars, std::int64_t minimum, std::int64_t maximum) {
    return drawString(characters(chars), drawLength(minimum, maximum));
}

Foundation::Date Randoms::dateWithinDays(std::int64_t days) {
    const double now = Foundation::clock().now();
    // Zero or negative days return the current time itself.
    if (days <= 0) return {now};
    // The clamp keeps days × 86400 within int64, so huge day counts such as INT64_MAX do not
    // overflow.
    constexpr std::int64_t kMaxDays = std::numeric_limits<std::int64_t>::max() / 86400;
    const std::uint64_t span = static_cast<std::uint64_t>(std::min(days, kMaxDays)) * 86400;
    const double earlier = now - static_cast<double>(span);
    // The result lies in now-span..now-1: one day gives now-86400 up to now-1, in whole seconds
    // from `earlier`.
    return {earlier + static_cast<double>(below(span))};
}

Foundation::Date Randoms::dateBetween(Foundation::Date from, Foundation::Date to) {
    // The difference is floored to whole seconds, and the offset drawn is below it.
    const double seconds = std::floor(to.secondsSince1970 - from.secondsSince1970);
    // Written as !(x >= 1) so that a NaN difference also returns from.
    if (!(seconds >= 1)) return from;  // also not-a-number
    // The cap at 2^63 keeps the double-to-unsigned conversion in range; for (1000, 1010) the span
    // is 10 and the result is 1000..1009.
    const std::uint64_t span = seconds >= 0x1p63 ? (std::uint64_t{1} << 63) : static_cast<std::uint64_t>(seconds);
    return {from.secondsSince1970 + static_cast<double>(below(span))};
}

// The draw is 0..2^32-2 seconds after 1970.
Foundation::Date Randoms::dateSince1970() { return {static_cast<double>(randomSource()->uniform(4294967295u))}; }

AppKit::NSColorRef Randoms::color(bool randomAlpha) {
    // The float conversion rounds large draws: 0xFFFFFFFF becomes 2^32 as a float, so a component
    // can reach 1.0.
    auto component = [] { return static_cast<double>(static_cast<float>(randomSource()->next()) * 0x1p-32f); };
    const double r = component(), g = component(), b = component();
    // Without randomAlpha the alpha is exactly 1.0.
    return AppKit::NSColor::colorWithRed(r, g, b, randomAlpha ? component() : 1.0);
}

std::string Randoms::firstName() { return pick(firstNames()); }
std::string Randoms::lastName() { return pick(lastNames()); }
std::string Randoms::fullName() { return firstName() + " " + lastName(); }
// The result is prefix, first name and last name with a space between each, so it has two spaces.
std::string Randoms::fullNameWithTitle() { return pick(namePrefixes()) + " " + fullName(); }
std::string Randoms::gender() { return randomSource()->uniform(101) % 2 == 0 ? "Male" : "Female"; }
std::string Randoms::conversationLine() { return pick(conversationLines()); }
std::string Randoms::jobTitle() { return pick(jobTitles()); }
std::string Randoms::tag() { return pick(tags()); }
std::string Randoms::currency() { return pick(currencies()); }
// No separator: "North" and "ville" give "Northville".
std::string Randoms::cityName() { return pick(placePrefixes()) + pick(placeSuffixes()); }
std::string Randoms::webAddress() { return pick(webAddresses()); }

// Each span views a constexpr array with static storage, so it stays valid for the whole program.
std::span<const std::string_view> Randoms::firstNames() { return kFirstNames; }
std::span<const std::string_view> Randoms::lastNames() { return kLastNames; }
std::span<const std::string_view> Randoms::conversationLines() { return kConversationLines; }
std::span<const std::string_view> Randoms::jobTitles() { return kJobTitles; }
std::span<const std::string_view> Randoms::tags() { return kTags; }
std::span<const std::string_view> Randoms::namePrefixes() { return kNamePrefixes; }
std::span<const std::string_view> Randoms::placePrefixes() { return kPlacePrefixes; }
std::span<const std::string_view> Randoms::placeSuffixes() { return kPlaceSuffixes; }
std::span<const std::string_view> Randoms::currencies() { return kCurrencies; }
std::span<const std::string_view> Randoms::webAddresses() { return kWebAddresses; }
