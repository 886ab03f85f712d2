// Text and byte helpers: UUIDs, ISO-8601 dates, base64, SHA-256, random
// bytes, ICU case mapping, comparison, normalisation, UTF-16 counting and
// cutting, UTF-8 checking and mending, grapheme counting and "C"-locale
// formatting.

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <locale.h>
#include <set>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Foundation/Text.h"
#include "support/InvalidUTF8.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace Foundation {
namespace {

// Copies the bytes of a Data into a std::string so that decoded results can be compared with
// expected text by EXPECT_EQ.
std::string str(const Data& d) { return std::string(d.begin(), d.end()); }

// --- UUIDs -------------------------------------------------------------------

TEST(UUID, UpperCaseVersion4AndUnique) {
    // A set drops duplicates, so the check that its size is 200 after 200 draws shows that every
    // identifier differed.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string uuid = makeUUIDString();
        // 36 is 32 hex digits plus four hyphens in the 8-4-4-4-12 layout.
        ASSERT_EQ(uuid.size(), 36u);
        EXPECT_TRUE(isUUIDString(uuid)) << uuid;
        // Being equal to its own upper-cased form shows that no lowercase hex letters were
        // emitted.
        EXPECT_EQ(uuid, uppercase(uuid));
        // Index 14 is the first digit of the third group (8 + 1 + 4 + 1), which holds the version,
        // here 4.
        EXPECT_EQ(uuid[14], '4') << uuid;
        // Index 19 (14 + 4 + 1) is the first digit of the fourth group; only 8, 9, A and B carry
        // the variant bits 10.
        EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// A second copy started by fork (the crash reporter's helper, a pick handed
// to a running copy) makes records too: it must never make the parent's next
// identifiers.
TEST(UUID, AForkedChildNeverMakesTheParentsNextOnes) {
    // The parent draws once before forking, so the child starts from whatever state the parent's
    // generator has reached rather than from a fresh one.
    makeUUIDString();  // the parent has drawn ahead
    int fds[2];
    // The pipe carries the child's identifiers back; fds[0] is the read end and fds[1] the write
    // end.
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child uses only write and _exit, so no test assertions or atexit handlers run in the
    // copied process; its exit code reports whether the whole text was written.
    if (pid == 0) {
        std::string out;
        for (int i = 0; i < 8; ++i) out += makeUUIDString();
        const bool written = write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        _exit(written ? 0 : 1);
    }
    // Closing the parent's copy of the write end lets read return 0 once the child is gone,
    // instead of blocking if the child wrote short.
    close(fds[1]);
    // Eight identifiers of 36 characters each, with no separators between them: 288 bytes.
    std::string child(8 * 36, '\0');
    std::size_t got = 0;
    // A pipe read may return fewer bytes than asked, so this loops until 288 bytes arrive. A
    // result of 0 or less ends the loop early, and the size check below then fails.
    while (got < child.size()) {
        const ssize_t n = read(fds[0], child.data() + got, child.size() - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(got, child.size());
    std::set<std::string> seen;
    // These are the parent's next eight identifiers. If the child had continued the parent's
    // sequence, its eight would match these.
    for (int i = 0; i < 8; ++i) seen.insert(makeUUIDString());
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(seen.count(child.substr(static_cast<std::size_t>(i) * 36, 36)));
}

// One table row: the text, and whether isUUIDString must accept it.
struct UUIDCase {
    const char* text;
    bool valid;
};

class UUIDShape : public ::testing::TestWithParam<UUIDCase> {};

// Runs once for each row listed in the instantiation below.
TEST_P(UUIDShape, Recognised) { EXPECT_EQ(isUUIDString(GetParam().text), GetParam().valid) << GetParam().text; }

// Lowercase hex is accepted. Missing hyphens, a 35-digit string, a non-hex G, an underscore in
// place of a hyphen, and the empty string are all rejected.
INSTANTIATE_TEST_SUITE_P(Table, UUIDShape,
                         ::testing::Values(UUIDCase{"E621E1F8-C36C-495A-93FC-0C247A3E6E5F", true},
                                           UUIDCase{"e621e1f8-c36c-495a-93fc-0c247a3e6e5f", true},
                                           UUIDCase{"E621E1F8C36C495A93FC0C247A3E6E5F", false},
                                           UUIDCase{"E621E1F8-C36C-495A-93FC-0C247A3E6E5", false},
                                           UUIDCase{"E621E1F8-C36C-495A-93FC-0C247A3E6E5G", false},
                                           UUIDCase{"E621E1F8_C36C-495A-93FC-0C247A3E6E5F", false},
                                           UUIDCase{"", false}));

// --- ISO-8601 ----------------------------------------------------------------------

struct DateCase {
    // Seconds since 1970, possibly with more digits than milliseconds, so that rounding to
    // milliseconds is exercised.
    double seconds;
    const char* text;
};

class ISODates : public ::testing::TestWithParam<DateCase> {};

TEST_P(ISODates, FormatsAndParsesBack) {
    const auto& c = GetParam();
    // Output always carries exactly three fraction digits and a Z suffix.
    EXPECT_EQ(iso8601String(Date{c.seconds}), c.text);
    auto parsed = dateFromISO8601(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    // The parsed value must equal the input rounded to milliseconds. For example, 1.9996 becomes
    // round(1999.6) / 1000 = 2.0, which is why that row formats as 00:00:02.000. The 1e-6
    // tolerance absorbs binary fractions such as 0.123.
    EXPECT_NEAR(parsed->secondsSince1970, std::round(c.seconds * 1000) / 1000, 1e-6);
    // Formatting the parsed date again must give back the same text.
    EXPECT_EQ(iso8601String(*parsed), c.text);
}

// The rows cover the epoch, the leap day of 2000, a negative half second that lands before 1970,
// rounding up and down at the fourth decimal, and the last millisecond of 2099.
INSTANTIATE_TEST_SUITE_P(
    Table, ISODates,
    ::testing::Values(DateCase{0, "1970-01-01T00:00:00.000Z"}, DateCase{1700000000.123, "2023-11-14T22:13:20.123Z"},
                      DateCase{1796904000.5, "2026-12-10T12:00:00.500Z"},
                      DateCase{951782400, "2000-02-29T00:00:00.000Z"}, DateCase{-0.5, "1969-12-31T23:59:59.500Z"},
                      DateCase{1.9996, "1970-01-01T00:00:02.000Z"}, DateCase{1.0004, "1970-01-01T00:00:01.000Z"},
                      DateCase{4102444799.999, "2099-12-31T23:59:59.999Z"}));

struct ParseCase {
    const char* text;
    // nullopt means the text must be rejected.
    std::optional<double> seconds;
};

class ISOParsing : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ISOParsing, AcceptsValidRejectsInvalid) {
    const auto& c = GetParam();
    auto parsed = dateFromISO8601(c.text);
    // This is an ASSERT so that *c.seconds is never read when the row expects rejection but
    // parsing succeeded.
    ASSERT_EQ(parsed.has_value(), c.seconds.has_value()) << c.text;
    if (parsed) {
        EXPECT_NEAR(parsed->secondsSince1970, *c.seconds, 1e-6) << c.text;
    }
}

// 13:00 at +01:00 and 06:30 at -0530 are both 12:00Z, so the offset is accepted with or without a
// colon. Seven fraction digits are kept. A missing zone, a space for T, 29 February of 2026, month
// 13, hour 24, an empty fraction, trailing text and an empty string are rejected.
INSTANTIATE_TEST_SUITE_P(
    Table, ISOParsing,
    ::testing::Values(ParseCase{"2026-12-10T12:00:00.123Z", 1796904000.123},
                      ParseCase{"2026-12-10T12:00:00Z", 1796904000.0},
                      ParseCase{"2026-12-10T13:00:00+01:00", 1796904000.0},
                      ParseCase{"2026-12-10T06:30:00-0530", 1796904000.0},
                      ParseCase{"2026-12-10T12:00:00.1234567Z", 1796904000.1234567},
                      ParseCase{"2026-12-10T12:00:00", std::nullopt}, ParseCase{"2026-12-10 12:00:00Z", std::nullopt},
                      ParseCase{"2026-02-29T12:00:00Z", std::nullopt}, ParseCase{"2026-13-01T12:00:00Z", std::nullopt},
                      ParseCase{"2026-12-10T24:00:00Z", std::nullopt}, ParseCase{"2026-12-10T12:00:00.Z", std::nullopt},
                      ParseCase{"2026-12-10T12:00:00Zjunk", std::nullopt}, ParseCase{"", std::nullopt}));

// --- base64 -------------------------------------------------------------------------

struct EncodeCase {
    // Both strings are NUL-terminated, so these vectors cannot contain a zero byte.
    const char* bytes;
    const char* base64;
};

class Base64Encoding : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(Base64Encoding, RFC4648Vectors) {
    const auto& c = GetParam();
    // The string_view overload and the Data overload must agree.
    EXPECT_EQ(base64Encode(std::string_view(c.bytes)), c.base64);
    EXPECT_EQ(base64Encode(Data(c.bytes, c.bytes + std::strlen(c.bytes))), c.base64);
    auto back = base64DecodeStrict(c.base64);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(str(*back), c.bytes);
}

// Inputs of lengths 0 to 6 cover every remainder modulo 3: one leftover byte gives two '=', two
// give one, and none gives no padding.
INSTANTIATE_TEST_SUITE_P(Table, Base64Encoding,
                         ::testing::Values(EncodeCase{"", ""}, EncodeCase{"f", "Zg=="}, EncodeCase{"fo", "Zm8="},
                                           EncodeCase{"foo", "Zm9v"}, EncodeCase{"foob", "Zm9vYg=="},
                                           EncodeCase{"fooba", "Zm9vYmE="}, EncodeCase{"foobar", "Zm9vYmFy"}));

struct DecodeCase {
    const char* text;
    // nullopt means that decoder must reject the text.
    std::optional<std::string> strict;
    std::optional<std::string> lenient;
};

class Base64Decoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decoding, StrictAndLenient) {
    const auto& c = GetParam();
    auto strict = base64DecodeStrict(c.text);
    auto lenient = base64DecodeLenient(c.text);
    ASSERT_EQ(strict.has_value(), c.strict.has_value()) << "strict: " << c.text;
    ASSERT_EQ(lenient.has_value(), c.lenient.has_value()) << "lenient: " << c.text;
    if (strict) {
        EXPECT_EQ(str(*strict), *c.strict);
    }
    if (lenient) {
        EXPECT_EQ(str(*lenient), *c.lenient);
    }
}

// The rows are consistent with the lenient decoder dropping every character outside the alphabet,
// '=' included, before decoding. Y=== then leaves a single sextet and is rejected, ==== leaves
// nothing and gives an empty result, and -_-_ is dropped entirely. Under the standard alphabet,
// "+/+/" is sextets 62 63 62 63, that is 111110 111111 111110 111111, which regroups into 0xfb
// 0xff 0xbf.
INSTANTIATE_TEST_SUITE_P(Table, Base64Decoding,
                         ::testing::Values(DecodeCase{"aGVsbG8=", "hello", "hello"},
                                           DecodeCase{"aGVsbG8", std::nullopt, "hello"},      // padding missing
                                           DecodeCase{"aGVs\nbG8=", std::nullopt, "hello"},   // line break
                                           DecodeCase{" aGVs bG8= ", std::nullopt, "hello"},  // spaces
                                           DecodeCase{"aGVsbG8=!", std::nullopt, "hello"},    // unknown character
                                           DecodeCase{"aGV=sbG8", std::nullopt, "hello"},     // padding inside
                                           DecodeCase{"YQ==", "a", "a"}, DecodeCase{"YWI=", "ab", "ab"},
                                           DecodeCase{"Y===", std::nullopt, std::nullopt},  // one sextet is no byte
                                           DecodeCase{"====", std::nullopt, ""},
                                           DecodeCase{"a", std::nullopt, std::nullopt}, DecodeCase{"", "", ""},
                                           DecodeCase{"+/+/", "\xfb\xff\xbf", "\xfb\xff\xbf"},
                                           DecodeCase{"-_-_", std::nullopt, ""}));  // URL alphabet is unknown here

// --- hashing and random bytes ---------------------------------------------------------

struct HashCase {
    const char* input;
    const char* hex;
};

class SHA256 : public ::testing::TestWithParam<HashCase> {};

TEST_P(SHA256, KnownDigests) {
    // The expected digests are lowercase hex, and both input overloads must produce them.
    EXPECT_EQ(hexString(sha256(std::string_view(GetParam().input))), GetParam().hex);
    const std::string in = GetParam().input;
    EXPECT_EQ(hexString(sha256(Data(in.begin(), in.end()))), GetParam().hex);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SHA256,
    ::testing::Values(HashCase{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                      HashCase{"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                      HashCase{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"}));

TEST(RandomBytes, SizeAndVariety) {
    // Asking for zero bytes gives an empty result.
    EXPECT_TRUE(randomBytes(0).empty());
    const Data a = randomBytes(32), b = randomBytes(32);
    EXPECT_EQ(a.size(), 32u);
    // Two independent 32-byte draws are expected to differ; a chance match is vanishingly
    // unlikely.
    EXPECT_NE(a, b);
    // Each byte becomes two lowercase digits with a leading zero kept, so 0x0f gives "0f".
    EXPECT_EQ(hexString(Data{0x00, 0x0f, 0xab, 0xff}), "000fabff");
}

// --- ICU case mapping ---------------------------------------------------------------------

struct CaseMapCase {
    const char* input;
    const char* upper;
    const char* lower;
    const char* capitalized;
};

class CaseMapping : public ::testing::TestWithParam<CaseMapCase> {};

TEST_P(CaseMapping, UpperLowerCapitalized) {
    const auto& c = GetParam();
    EXPECT_EQ(uppercase(c.input), c.upper) << c.input;
    EXPECT_EQ(lowercase(c.input), c.lower) << c.input;
    EXPECT_EQ(capitalized(c.input), c.capitalized) << c.input;
}

// capitalized lowercases the rest of each word. A hyphen or an apostrophe does not begin a new
// word, and a word beginning with a digit, a bracket or # is left alone. ß upper-cases to two
// letters. The first letter of ǆemal takes its distinct title-case form, not the upper-case one.
INSTANTIATE_TEST_SUITE_P(
    Table, CaseMapping,
    ::testing::Values(CaseMapCase{"hello wORLD-x", "HELLO WORLD-X", "hello world-x", "Hello World-x"},
                      CaseMapCase{"", "", "", ""},
                      CaseMapCase{"  two  words\tTAB\nline", "  TWO  WORDS\tTAB\nLINE", "  two  words\ttab\nline",
                                  "  Two  Words\tTab\nLine"},
                      CaseMapCase{"it's o'NEIL", "IT'S O'NEIL", "it's o'neil", "It's O'neil"},
                      CaseMapCase{"123abc (paren", "123ABC (PAREN", "123abc (paren", "123abc (paren"},
                      CaseMapCase{"élan ÀÉÎ", "ÉLAN ÀÉÎ", "élan àéî", "Élan Àéî"},
                      CaseMapCase{"straße", "STRASSE", "straße", "Straße"},
                      CaseMapCase{"ǆemal", "ǄEMAL", "ǆemal", "ǅemal"},
                      CaseMapCase{"#ff00aa", "#FF00AA", "#ff00aa", "#ff00aa"}));

struct CompareCase {
    const char* a;
    const char* b;
    // Only the sign is compared; the expected value is -1, 0 or 1.
    int expected;  // -1, 0, 1
};

class CaseInsensitive : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CaseInsensitive, ComparesByCaseFolding) {
    const auto& c = GetParam();
    EXPECT_EQ(caseInsensitiveCompare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result, and the equality test must agree with a
    // result of 0.
    EXPECT_EQ(caseInsensitiveCompare(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    EXPECT_EQ(caseInsensitiveEquals(c.a, c.b), c.expected == 0);
}

// ß matches SS, and the final sigma matches σ, so comparison folds case fully. Composed and
// decomposed é are equal, so normalisation comes into it too. ë sorts after e, and a proper prefix
// sorts first.
INSTANTIATE_TEST_SUITE_P(Table, CaseInsensitive,
                         ::testing::Values(CompareCase{"Hello", "hELLO", 0}, CompareCase{"#FF00AA", "#ff00aa", 0},
                                           CompareCase{"ÉMILE", "émile", 0}, CompareCase{"straße", "STRASSE", 0},
                                           CompareCase{"ΣΊΣΥΦΟΣ", "σίσυφος", 0},
                                           CompareCase{"\xc3\xa9", "E\xcc\x81", 0},  // é composed vs decomposed
                                           CompareCase{"a", "B", -1}, CompareCase{"b", "A", 1},
                                           CompareCase{"Zoë", "zoe", 1}, CompareCase{"abc", "ABCD", -1},
                                           CompareCase{"", "", 0}));

struct NFCCase {
    const char* input;
    const char* nfc;
};

class NFC : public ::testing::TestWithParam<NFCCase> {};

// Each decomposed or compatibility form must come back as its single composed code point; text
// that is already composed comes back unchanged.
TEST_P(NFC, Composes) { EXPECT_EQ(normalizedNFC(GetParam().input), GetParam().nfc); }

INSTANTIATE_TEST_SUITE_P(Table, NFC,
                         ::testing::Values(NFCCase{"e\xcc\x81", "\xc3\xa9"},     // e + acute → é
                                           NFCCase{"A\xcc\x8a", "\xc3\x85"},     // A + ring → Å
                                           NFCCase{"\xe2\x84\xab", "\xc3\x85"},  // Ångström sign → Å
                                           NFCCase{"plain", "plain"}, NFCCase{"", ""},
                                           NFCCase{"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}));

// --- UTF-16 counting and cutting, characters ------------------------------------------------

struct LengthCase {
    const char* text;
    // UTF-16 code units, where a code point above U+FFFF takes a surrogate pair.
    std::size_t utf16;
    // User-perceived characters, that is, grapheme clusters.
    std::size_t characters;
};

class Lengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(Lengths, UTF16UnitsAndCharacters) {
    EXPECT_EQ(utf16Length(GetParam().text), GetParam().utf16) << GetParam().text;
    EXPECT_EQ(characterCount(GetParam().text), GetParam().characters) << GetParam().text;
}

// The pair of flags is four code points and 8 units, but two characters. The family is three emoji
// at 2 units each plus two joiners at 1 unit each, so 8 units forming one character. CR LF counts
// as one character, and the two CJK characters take one unit each.
INSTANTIATE_TEST_SUITE_P(
    Table, Lengths,
    ::testing::Values(LengthCase{"", 0, 0}, LengthCase{"abc", 3, 3}, LengthCase{"\xc3\xa9", 1, 1},
                      LengthCase{"e\xcc\x81", 2, 1},                         // decomposed é
                      LengthCase{"\xf0\x9f\x98\x80", 2, 1},                  // 😀
                      LengthCase{"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 4, 1},  // 👍🏽
                      LengthCase{"\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", 8, 2},  // 🇩🇪🇫🇷
                      LengthCase{"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 8,
                                 1},  // 👨‍👩‍👧
                      LengthCase{"\r\n", 2, 1}, LengthCase{"\xe4\xb8\xad\xe6\x96\x87", 2, 2}));

struct PrefixCase {
    const char* text;
    std::size_t maxUnits;
    const char* prefix;
};

class UTF16Prefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(UTF16Prefix, NeverSplitsACharacter) {
    const auto& c = GetParam();
    // The cut may use less than the budget, because it stops at the last whole character that
    // fits.
    const std::string cut = utf16Prefix(c.text, c.maxUnits);
    EXPECT_EQ(cut, c.prefix) << c.text << " cut at " << c.maxUnits;
    EXPECT_LE(utf16Length(cut), c.maxUnits);
}

// In a😀z, a takes 1 unit and the emoji 2, so a budget of 2 keeps only a, and a budget of 3 keeps
// both. In ééé each é is 1 unit, so a budget of 2 keeps two of them.
INSTANTIATE_TEST_SUITE_P(
    Table, UTF16Prefix,
    ::testing::Values(PrefixCase{"abc", 10, "abc"}, PrefixCase{"abc", 3, "abc"}, PrefixCase{"abc", 2, "ab"},
                      PrefixCase{"abc", 0, ""}, PrefixCase{"a\xf0\x9f\x98\x80z", 1, "a"},  // a😀z
                      PrefixCase{"a\xf0\x9f\x98\x80z", 2, "a"},                            // the pair is not split
                      PrefixCase{"a\xf0\x9f\x98\x80z", 3, "a\xf0\x9f\x98\x80"}, PrefixCase{"\xf0\x9f\x98\x80", 1, ""},
                      PrefixCase{"e\xcc\x81x", 1, ""},  // é decomposed stays whole
                      PrefixCase{"e\xcc\x81x", 2, "e\xcc\x81"},
                      PrefixCase{"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbdx", 3, ""},  // 👍🏽 stays whole
                      PrefixCase{"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbdx", 4, "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd"},
                      PrefixCase{"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"}));

// --- UTF-8 checking and mending -------------------------------------------------------------

TEST(ValidUTF8, EveryIllFormedSequenceBecomesOneReplacementCharacter) {
    // Each form supplies ill-formed bytes, the expected mended text and a description for the
    // trace.
    for (const auto& form : testsupport::invalidUTF8Forms()) {
        SCOPED_TRACE(form.what);
        EXPECT_FALSE(isValidUTF8(form.bytes));
        EXPECT_EQ(validUTF8(form.bytes), form.mended);
        EXPECT_TRUE(isValidUTF8(form.mended));
        // Mending text that is already valid must leave it unchanged.
        EXPECT_EQ(validUTF8(form.mended), form.mended);  // mending twice changes nothing
    }
}

TEST(ValidUTF8, ValidTextIsKeptByteForByte) {
    // sizeof minus one drops only the terminating NUL; the NUL embedded in the text stays because
    // the string is built with an explicit length.
    static constexpr char kControls[] = "nul \0 and controls \x01\x1f\x7f";
    const std::vector<std::string> valid = {
        "",
        "History",
        std::string(kControls, sizeof kControls - 1),
        "Gr\xc3\xbcn \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xef\xbf\xbd",  // up to U+10FFFF
        "\xef\xbf\xbe\xef\xb7\x90",  // noncharacters are well-formed
        std::string(10000, 'n'),
    };
    for (const auto& text : valid) {
        EXPECT_TRUE(isValidUTF8(text)) << text.size();
        EXPECT_EQ(validUTF8(text), text);
    }
}

// --- "C" locale formatting --------------------------------------------------------------------

// glibc keeps a small allocation for every locale loaded through LOCPATH;
// that is glibc's, not ours, so the leak checker looks away meanwhile.
struct GlibcLocaleLeakPause {
#if defined(__SANITIZE_ADDRESS__)
    // Leak detection is off from construction until destruction. Without AddressSanitizer the
    // struct is empty and does nothing.
    GlibcLocaleLeakPause() { __lsan_disable(); }
    ~GlibcLocaleLeakPause() { __lsan_enable(); }
#endif
};

// A locale whose decimal separator is a comma: an installed one, or one built
// with localedef into the test's home.
std::optional<std::string> commaLocaleName() {
    // The locale is installed for this thread only, used to print 1.5, then the previous thread
    // locale is restored before the new one is freed. A locale that exists but prints a point is
    // passed over.
    auto usable = [](const char* name) {
        locale_t l = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
        if (!l) return false;
        locale_t old = uselocale(l);
        char buf[16];
        std::snprintf(buf, sizeof buf, "%.1f", 1.5);
        uselocale(old);
        freelocale(l);
        return std::string(buf) == "1,5";
    };
    // Installed locales are tried first, under both common spellings of the UTF-8 suffix.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
        if (usable(name)) return name;
    }
    const char* home = std::getenv("VEXIL_HOME");
    // Without the environment variable, the locale is built under the system temporary directory.
    const std::filesystem::path dir =
        std::filesystem::path(home ? home : std::filesystem::temp_directory_path().string()) / "locales";
    std::filesystem::create_directories(dir);
    const std::string command = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
    // localedef is skipped when LC_NUMERIC already exists from an earlier build. Only a failure to
    // start the shell (-1) returns here; a localedef run that fails is caught by the usable check
    // below.
    if (!std::filesystem::exists(dir / "de_DE.UTF-8" / "LC_NUMERIC") && std::system(command.c_str()) == -1) {
        return std::nullopt;
    }
    // LOCPATH points glibc at the built locale. It is unset again if the locale is still unusable,
    // so that the environment is left as it was.
    setenv("LOCPATH", dir.c_str(), 1);
    if (usable("de_DE.UTF-8")) return "de_DE.UTF-8";
    unsetenv("LOCPATH");
    return std::nullopt;
}

TEST(Format, PrintsLikePrintf) {
    // %% prints a literal percent sign and %.2f rounds 12.345 to 12.35.
    EXPECT_EQ(format("%d items, %.2f%%, %s", 3, 12.345, "ok"), "3 items, 12.35%, ok");
    // The zero flag pads 3.1 to width 6 (0003.1), %x prints 255 as ff, and %5s right-aligns ab.
    EXPECT_EQ(format("%06.1f|%x|%5s|", 3.14159, 255u, "ab"), "0003.1|ff|   ab|");
    const std::string longText(1000, 'x');
    // Output a thousand characters long must come back whole.
    EXPECT_EQ(format("<%s>", longText.c_str()), "<" + longText + ">");
    EXPECT_EQ(format("%s", ""), "");
}

TEST(Format, CLocaleWhateverTheProcessLocale) {
    // The pause covers the whole test, because locales are loaded both while searching for one and
    // by setlocale.
    [[maybe_unused]] GlibcLocaleLeakPause pause;
    const auto name = commaLocaleName();
    if (!name) GTEST_SKIP() << "no comma-decimal locale available (localedef or its sources missing)";

    // Process-wide locale.
    ASSERT_NE(std::setlocale(LC_ALL, name->c_str()), nullptr);
    // snprintf follows the process locale, so this buffer shows whether the comma locale is really
    // in force.
    char direct[16];
    std::snprintf(direct, sizeof direct, "%.1f", 1.5);
    EXPECT_STREQ(direct, "1,5");  // the locale is in force for plain printf
    // format prints a point even though the process locale would give a comma.
    EXPECT_EQ(format("%.1f", 1.5), "1.5");
    EXPECT_EQ(format("%g|%.3e", 0.25, 12345.678), "0.25|1.235e+04");
    // Checking again shows that format did not leave the process locale switched to C.
    std::snprintf(direct, sizeof direct, "%.1f", 1.5);
    EXPECT_STREQ(direct, "1,5");  // and is still in force afterwards

    // Thread locale.
    std::setlocale(LC_ALL, "C");
    // The process locale is back to C here, so only this thread's locale decides the separator.
    locale_t comma = newlocale(LC_ALL_MASK, name->c_str(), static_cast<locale_t>(nullptr));
    ASSERT_NE(comma, static_cast<locale_t>(nullptr));
    locale_t old = uselocale(comma);
    EXPECT_EQ(format("%.1f", 1.5), "1.5");
    std::snprintf(direct, sizeof direct, "%.1f", 1.5);
    EXPECT_STREQ(direct, "1,5");
    // The previous thread locale must be restored before freeing, because a locale still in use by
    // the thread must not be freed.
    uselocale(old);
    freelocale(comma);
    // Undoes the LOCPATH that commaLocaleName may have set, so later tests resolve locale names in
    // the usual way.
    unsetenv("LOCPATH");
}

}  // namespace
}  // namespace Foundation
