/*
 * Gives the program its text helpers: ISO 8601 dates built on whole-day arithmetic, base64
 * encoding and decoding, SHA-256 and random bytes through OpenSSL, version 4 UUIDs, ICU case
 * mapping, NFC normalization, UTF-8 repair, character-aware UTF-16 truncation, and printf-style
 * formatting under the "C" locale. Most public text functions convert UTF-8 to an ICU
 * UnicodeString, work on that, and convert back. State is shared through anonymous helpers: a
 * per-thread break iterator that GraphemeBreaks re-targets, a per-thread random byte pool emptied
 * after each fork through a process-wide counter, and one process-wide "C" locale object that
 * CLocaleScope switches the calling thread to.
 */
#include "Platform/Foundation/Text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <array>
#include <atomic>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale.h>
#include <memory>
#include <stdexcept>
#include <pthread.h>
#include <stdlib.h>

namespace Foundation {
namespace {

// Digit tables: the uppercase one spells UUIDs, the lowercase one spells hexString output.
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// --- dates: days from civil and back (proleptic Gregorian, H. Hinnant) ---------

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so January and February belong to the previous year and a leap day
    // falls at the end of its year. Trace for 2000-03-01: era 5, yoe 0, doy 0, doe 0, result
    // 730485 - 719468 = 11017 days.
    y -= m <= 2;
    // Floor division for negative years, so that era and yoe stay non-negative.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year from March 1. The 153/5 term adds up the 31/30 month pattern, so January
    // (shifted index 10) starts at day 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Subtracting 719468 makes 1970-01-01 day zero. Tracing (1970, 1, 1) gives era 4 and doe
    // 135080, and 584388 + 135080 equals that offset.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil. z is shifted to count from a March 1 era start, and day 0 comes back
// as 1970-01-01.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Removes the leap days that have passed so far in the era (one every 1460 days, restored
    // every 36524, removed again for the era's final day) before dividing by 365.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month index counted from March (0) to February (11).
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted in the previous March-based year, so they move into the
    // next civil year.
    y += m <= 2;
}

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must lie in 1..12. dateFromISO8601 checks the month range first, and short-circuiting
    // keeps a bad month from reaching this index.
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    // Rounds toward negative infinity where / truncates: for floorDiv(-1500, 1000), q is -1 with a
    // nonzero remainder and differing signs, so the result is -2.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Reads exactly `count` digits at `pos`.
bool readDigits(std::string_view text, std::size_t& pos, std::size_t count, int& value) {
    // Fails when too few characters remain. On a non-digit it fails with pos unchanged but value
    // holding a partial number.
    if (pos + count > text.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// --- base64 -------------------------------------------------------------------

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps the 64 alphabet characters to 0..63. Padding '=' and every other character give -1.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes sextets (no padding); a dangling single sextet is an error.
std::optional<Data> decodeSextets(const std::vector<std::uint8_t>& sextets) {
    // Four sextets make three bytes. A leftover of 2 sextets (12 bits) gives one byte, 3 (18 bits)
    // give two, and a single leftover of 6 bits cannot fill a byte.
    if (sextets.size() % 4 == 1) return std::nullopt;
    Data out;
    out.reserve(sextets.size() / 4 * 3 + 2);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t s : sextets) {
        // Bits older than the current partial byte shift out of the 32-bit buffer; fewer than 8
        // bits are pending after each step.
        buffer = (buffer << 6) | s;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // Whatever fewer than 8 bits remain at the end are dropped without checking that they
            // are zero.
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

std::string encodeBase64(const std::uint8_t* bytes, std::size_t size) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    // One leftover byte gives two characters and "==", two give three characters and "=". For "M"
    // (77) the indices are 19 and 16, giving "TQ==".
    if (size - i == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += "==";
    } else if (size - i == 2) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Data digest(const void* bytes, std::size_t size) {
    // Sized for the largest digest OpenSSL can produce, then trimmed to the length it reports (32
    // for SHA-256).
    Data out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(bytes, size, out.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("sha256: OpenSSL EVP_Digest failed");
    }
    out.resize(length);
    return out;
}

// --- ICU ------------------------------------------------------------------------

int32_t clampLength(std::size_t size) {
    // ICU takes int32 lengths, so UTF-8 text longer than INT32_MAX bytes is cut to that many
    // bytes.
    return static_cast<int32_t>(std::min<std::size_t>(size, std::numeric_limits<int32_t>::max()));
}

icu::UnicodeString fromUTF8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), clampLength(text.size())));
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The NFC instance is owned by ICU; this throws when it cannot be had.
const icu::Normalizer2& nfc() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* instance = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !instance) throw std::runtime_error("ICU: no NFC normalizer");
    return *instance;
}

icu::UnicodeString normalize(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = nfc().normalize(text, status);
    // When normalization reports an error, the input comes back unchanged.
    return U_SUCCESS(status) ? out : text;
}

// Character (grapheme cluster) boundaries of UTF-8 text as byte offsets.
class GraphemeBreaks {
public:
    // The UText points into text without copying it, so text must outlive this object. The
    // iterator is the thread's single cached one, so only one GraphemeBreaks can be in use per
    // thread at a time.
    explicit GraphemeBreaks(std::string_view text) {
        UErrorCode status = U_ZERO_ERROR;
        text_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
        auto& iterator = cached();
        if (U_FAILURE(status) || !iterator) throw std::runtime_error("ICU: cannot break text into characters");
        // Re-targets the shared iterator onto this text, dropping whatever text it held before.
        iterator->setText(text_, status);
        if (U_FAILURE(status)) throw std::runtime_error("ICU: cannot break text into characters");
        iterator_ = iterator.get();
        // Puts the iterator at offset 0, so the first next() gives the end of the first character.
        iterator_->first();
    }
    ~GraphemeBreaks() { utext_close(text_); }
    GraphemeBreaks(const GraphemeBreaks&) = delete;
    GraphemeBreaks& operator=(const GraphemeBreaks&) = delete;

    // The next boundary after the current one; nothing at the end.
    std::optional<std::size_t> next() {
        // Offsets are UTF-8 byte offsets, since the UText was opened over UTF-8.
        const int32_t boundary = iterator_->next();
        if (boundary == icu::BreakIterator::DONE) return std::nullopt;
        return static_cast<std::size_t>(boundary);
    }

private:
    static std::unique_ptr<icu::BreakIterator>& cached() {
        // Built once per thread with root-locale rules. On failure it stays null, and every later
        // constructor on that thread throws.
        thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::BreakIterator> it(
                icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
            if (U_FAILURE(status)) it.reset();
            return it;
        }();
        return iterator;
    }

    // Closed in the destructor; copying is deleted so it is closed exactly once.
    UText* text_ = nullptr;
    icu::BreakIterator* iterator_ = nullptr;
};

// UTF-16 units of a UTF-8 byte range (an ill-formed sequence counts as one
// replacement character, as ICU converts it).
std::size_t utf16Units(std::string_view text) {
    // A code point above U+FFFF, such as a four-byte emoji, needs a surrogate pair and counts 2.
    // An ill-formed sequence gives a negative c and counts 1.
    std::size_t units = 0;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const int64_t length = static_cast<int64_t>(text.size());
    int64_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        units += c > 0xFFFF ? 2 : 1;
    }
    return units;
}

// --- "C" locale formatting -----------------------------------------------------------

locale_t cLocale() {
    // Created once per process. If newlocale fails it stays null, and formatting then runs under
    // the thread's current locale.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

class CLocaleScope {
public:
    // uselocale switches only the calling thread and returns the locale it replaced, which the
    // destructor restores. Under "C" the decimal separator is always '.'.
    CLocaleScope() : previous_(cLocale() ? uselocale(cLocale()) : static_cast<locale_t>(nullptr)) {}
    ~CLocaleScope() {
        if (previous_) uselocale(previous_);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t previous_;
};

}  // namespace

// --- identifiers -------------------------------------------------------------------------

namespace {

// Bumped in the child of every fork, so bytes a thread drew before the fork
// are never used by both processes.
std::atomic<unsigned> gForks{0};

// The static initializer registers the child handler once per process; a failed registration is
// ignored.
void countForksOnce() {
    static const bool registered =
        pthread_atfork(nullptr, nullptr, [] { gForks.fetch_add(1, std::memory_order_relaxed); }) == 0;
    (void)registered;
}

// The C library's generator asks the kernel at every call (getrandom), a
// system call per cloud operation and per record: drawn here a block at a
// time per thread.
void randomBytes(std::uint8_t* out, std::size_t count) {
    // A pool with used == 512 is empty, so the first draw on a thread fills it.
    struct Pool {
        std::array<std::uint8_t, 512> bytes{};
        std::size_t used = 512;
        unsigned forks = 0;
    };
    thread_local Pool pool;
    countForksOnce();
    const unsigned forks = gForks.load(std::memory_order_relaxed);
    // A child process sees a changed fork count and throws away the bytes it inherited, so it
    // never hands out the parent's remaining bytes.
    if (pool.forks != forks) {
        pool.used = pool.bytes.size();
        pool.forks = forks;
    }
    // Requests larger than the pool bypass it and leave it untouched.
    if (count > pool.bytes.size()) {
        ::arc4random_buf(out, count);
        return;
    }
    // When the request does not fit in what remains, the rest is discarded and the whole pool
    // refilled rather than split across two draws.
    if (pool.used + count > pool.bytes.size()) {
        ::arc4random_buf(pool.bytes.data(), pool.bytes.size());
        pool.used = 0;
    }
    std::memcpy(out, pool.bytes.data() + pool.used, count);
    pool.used += count;
}

}  // namespace

std::string makeUUIDString() {
    std::array<std::uint8_t, 16> bytes;
    randomBytes(bytes.data(), bytes.size());
    // Sets the high nibble of byte 6 to 4 and the top two bits of byte 8 to 10.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += kHexUpper[bytes[i] >> 4];
        out += kHexUpper[bytes[i] & 0x0F];
    }
    return out;
}

// Accepts either hex case and checks only shape, not the version or variant bits.
bool isUUIDString(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// --- dates ---------------------------------------------------------------------------------

std::string iso8601String(Date date) {
    // Non-finite values, and those beyond 1e14 seconds (about three million years), give an empty
    // string.
    const double seconds = date.secondsSince1970;
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e14) return {};
    // Rounds to milliseconds. floorDiv keeps ms and secondOfDay non-negative before 1970: -0.5 s
    // gives totalMs -500, totalSeconds -1, ms 500, days -1, and 1969-12-31T23:59:59.500Z.
    const auto totalMs = static_cast<std::int64_t>(std::llround(seconds * 1000.0));
    const std::int64_t totalSeconds = floorDiv(totalMs, 1000);
    const auto ms = static_cast<int>(totalMs - totalSeconds * 1000);
    const std::int64_t days = floorDiv(totalSeconds, 86400);
    const auto secondOfDay = static_cast<int>(totalSeconds - days * 86400);
    std::int64_t year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    char buffer[64];
    // Years of more than four digits print wider, and negative years carry a sign, so the output
    // is no longer fixed-width.
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(year), month,
                  day, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60, ms);
    return buffer;
}

// Accepts YYYY-MM-DDTHH:MM:SS, then an optional fraction after '.' or ',', then 'Z' or a numeric
// offset. The letters may be lowercase, and second 60 is rejected.
std::optional<Date> dateFromISO8601(std::string_view text) {
    std::size_t pos = 0;
    int year, month, day, hour, minute, second;
    if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') || !readDigits(text, pos, 2, month) ||
        !expect(text, pos, '-') || !readDigits(text, pos, 2, day)) {
        return std::nullopt;
    }
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return std::nullopt;
    ++pos;
    if (!readDigits(text, pos, 2, hour) || !expect(text, pos, ':') || !readDigits(text, pos, 2, minute) ||
        !expect(text, pos, ':') || !readDigits(text, pos, 2, second)) {
        return std::nullopt;
    }
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 59) {
        return std::nullopt;
    }
    double fraction = 0;
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        const std::size_t start = pos;
        std::int64_t digits = 0, scale = 1;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits past the ninth are consumed but ignored: ".1234567891" reads as 123456789 /
            // 1e9.
            if (pos - start < 9) {  // nanoseconds are plenty
                digits = digits * 10 + (text[pos] - '0');
                scale *= 10;
            }
            ++pos;
        }
        // A separator with no digits after it is rejected.
        if (pos == start) return std::nullopt;
        fraction = static_cast<double>(digits) / static_cast<double>(scale);
    }
    int offsetSeconds = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!readDigits(text, pos, 2, oh)) return std::nullopt;
        if (pos < text.size()) {
            // The colon is optional, but once anything follows the offset hours, two minute digits
            // must come next. "+05", "+0530" and "+05:30" all parse.
            expect(text, pos, ':');
            if (!readDigits(text, pos, 2, om)) return std::nullopt;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        offsetSeconds = sign * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    if (pos != text.size()) return std::nullopt;
    const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Subtracting the offset turns local time into UTC: 10:00+02:00 becomes 08:00 UTC.
    const std::int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
    // The fraction is added last, in double precision, onto whole seconds.
    return Date{static_cast<double>(seconds) + fraction};
}

// --- base64 ------------------------------------------------------------------------------------

std::string base64Encode(const Data& data) { return encodeBase64(data.data(), data.size()); }

std::string base64Encode(std::string_view bytes) {
    return encodeBase64(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

std::optional<Data> base64DecodeStrict(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // Counts at most two trailing '='. Any '=' before them fails as a non-alphabet character, and
    // empty text decodes to empty data. For "TQ==": padding 2, sextets 19 and 16, one byte 77.
    if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::vector<std::uint8_t> sextets;
    sextets.reserve(text.size());
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int v = base64Value(text[i]);
        if (v < 0) return std::nullopt;
        sextets.push_back(static_cast<std::uint8_t>(v));
    }
    return decodeSextets(sextets);
}

// Skips every character outside the alphabet anywhere, including whitespace, line breaks and '=',
// then decodes what remains with the same leftover rule.
std::optional<Data> base64DecodeLenient(std::string_view text) {
    std::vector<std::uint8_t> sextets;
    sextets.reserve(text.size());
    for (char c : text) {
        const int v = base64Value(c);
        if (v >= 0) sextets.push_back(static_cast<std::uint8_t>(v));
    }
    return decodeSextets(sextets);
}

// --- hashing and random bytes --------------------------------------------------------------------

Data sha256(const Data& bytes) { return digest(bytes.data(), bytes.size()); }
Data sha256(std::string_view bytes) { return digest(bytes.data(), bytes.size()); }

std::string hexString(const Data& bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out += kHexLower[b >> 4];
        out += kHexLower[b & 0x0F];
    }
    return out;
}

Data randomBytes(std::size_t count) {
    Data out(count);
    std::size_t done = 0;
    while (done < count) {
        // RAND_bytes takes an int count, so large requests are filled in int32-sized chunks. Any
        // failure throws.
        const int chunk = clampLength(count - done);
        if (RAND_bytes(out.data() + done, chunk) != 1)
            throw std::runtime_error("randomBytes: OpenSSL RAND_bytes failed");
        done += static_cast<std::size_t>(chunk);
    }
    return out;
}

// --- ICU text --------------------------------------------------------------------------------------

std::string uppercase(std::string_view text) { return toUTF8(fromUTF8(text).toUpper(icu::Locale::getRoot())); }

std::string lowercase(std::string_view text) { return toUTF8(fromUTF8(text).toLower(icu::Locale::getRoot())); }

std::string capitalized(std::string_view text) {
    const icu::UnicodeString source = fromUTF8(text);
    icu::UnicodeString out;
    int32_t i = 0;
    const int32_t length = source.length();
    while (i < length) {
        // Splits the text into alternating runs of whitespace and non-whitespace. Whitespace is
        // copied unchanged, and "hELLO wORLD" becomes "Hello World".
        const bool space = u_isUWhiteSpace(source.char32At(i));
        int32_t end = i;
        while (end < length && static_cast<bool>(u_isUWhiteSpace(source.char32At(end))) == space) {
            // Moves by code point so a surrogate pair is never split between runs.
            end = source.moveIndex32(end, 1);
        }
        icu::UnicodeString run(source, i, end - i);
        if (!space) {
            // The first character titlecased, every other one lowercased.
            run.toTitle(nullptr, icu::Locale::getRoot(), U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT);
        }
        out += run;
        i = end;
    }
    return toUTF8(out);
}

int caseInsensitiveCompare(std::string_view a, std::string_view b) {
    // Both sides are NFC-normalized first, so composed and decomposed spellings compare equal
    // before full case folding in code point order.
    const icu::UnicodeString left = normalize(fromUTF8(a));
    const icu::UnicodeString right = normalize(fromUTF8(b));
    const int8_t order = left.caseCompare(right, U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

bool caseInsensitiveEquals(std::string_view a, std::string_view b) { return caseInsensitiveCompare(a, b) == 0; }

std::string normalizedNFC(std::string_view text) { return toUTF8(normalize(fromUTF8(text))); }

bool isValidUTF8(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const int64_t length = static_cast<int64_t>(text.size());
    int64_t i = 0;
    while (i < length) {
        // ASCII bytes skip the decoder.
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT gives a negative code point for an ill-formed sequence.
        if (c < 0) return false;
    }
    return true;
}

std::string validUTF8(std::string text) {
    if (isValidUTF8(text)) return text;
    std::string out;
    out.reserve(text.size() + 8);
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const int64_t length = static_cast<int64_t>(text.size());
    int64_t i = 0;
    while (i < length) {
        const int64_t start = i;
        UChar32 c;
        // ICU's U8_NEXT takes the maximal subpart of an ill-formed sequence,
        // as the Unicode standard recommends for replacement.
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            // Each maximal ill-formed subpart becomes the three UTF-8 bytes of U+FFFD. Well-formed
            // sequences are copied byte for byte.
            out.append("\xEF\xBF\xBD");
        } else {
            out.append(text.data() + start, static_cast<std::size_t>(i - start));
        }
    }
    return out;
}

std::size_t utf16Length(std::string_view text) { return utf16Units(text); }

std::string utf16Prefix(std::string_view text, std::size_t maxUnits) {
    // When the whole text fits, it is returned as is. Otherwise the cut is made only at character
    // boundaries, so a character that would pass the limit is dropped whole: limit 3 on "ab😀" (1 +
    // 1 + 2 units) gives "ab".
    if (utf16Units(text) <= maxUnits) return std::string(text);
    GraphemeBreaks breaks(text);
    std::size_t units = 0, cut = 0;
    while (auto boundary = breaks.next()) {
        const std::size_t segment = utf16Units(text.substr(cut, *boundary - cut));
        if (units + segment > maxUnits) break;
        units += segment;
        cut = *boundary;
    }
    return std::string(text.substr(0, cut));
}

std::size_t characterCount(std::string_view text) {
    // Empty text returns before a break iterator is set up.
    if (text.empty()) return 0;
    GraphemeBreaks breaks(text);
    std::size_t count = 0;
    while (breaks.next()) ++count;
    return count;
}

// --- formatting ---------------------------------------------------------------------------------------

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string out;
    // Catching and rethrowing makes va_end run even when vformat throws.
    try {
        out = vformat(fmt, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return out;
}

std::string vformat(const char* fmt, va_list args) {
    // Formats under the "C" locale for the length of this call.
    CLocaleScope locale;
    char buffer[256];
    va_list copy;
    // A va_list can be consumed only once, so each vsnprintf pass gets its own copy. needed
    // excludes the terminating null.
    va_copy(copy, args);
    const int needed = std::vsnprintf(buffer, sizeof buffer, fmt, copy);
    va_end(copy);
    // A formatting error gives an empty string.
    if (needed < 0) return {};
    if (static_cast<std::size_t>(needed) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(needed));
    std::string out(static_cast<std::size_t>(needed), '\0');
    va_copy(copy, args);
    // The size + 1 lets vsnprintf write its terminator over the string's own trailing null rather
    // than past the buffer.
    std::vsnprintf(out.data(), out.size() + 1, fmt, copy);
    va_end(copy);
    return out;
}

}  // namespace Foundation
