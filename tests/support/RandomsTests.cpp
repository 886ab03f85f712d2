// Random helpers: the edge table, wide spans, the fixed lists and the
// injectable source.

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "Platform/Foundation/Dispatch.h"
#include "picker/Colors/Faker.h"
#include "support/Randoms.h"

namespace {

// Always the same number: the extremes of every draw.
class FixedSource : public RandomSource {
public:
    // Whatever draw is built on next() sees this value every time, which is how the tests reach
    // the ends of each range.
    explicit FixedSource(std::uint32_t value) : value_(value) {}
    std::uint32_t next() override { return value_; }

private:
    std::uint32_t value_;
};

class RandomsTest : public ::testing::Test {
protected:
    // A fixed seed per test makes its draws repeat from run to run.
    void SetUp() override { setRandomSource(std::make_shared<SeededRandomSource>(42)); }
    // The injected source is replaced after each test, so the next test does not inherit it.
    void TearDown() override { setRandomSource(nullptr); }
};

TEST_F(RandomsTest, EdgeTable) {
    // The random checks are repeated 200 times so they hold across many draws, not just one.
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(Randoms::intInClosedRange(5, 5), 5);
        EXPECT_EQ(Randoms::intInRange(5, 5), 5);
        EXPECT_EQ(Randoms::alphanumericString(0), "");
        // Percentage 0 is always true because every draw is at least 0; 101 is never reached
        // because the largest draw is 100.
        EXPECT_TRUE(Randoms::boolWithPercentage(0));
        EXPECT_FALSE(Randoms::boolWithPercentage(101));
        EXPECT_LT(Randoms::floatInRange(0, 1), 1.0f);
    }
    // (0, 5) fails on a minimum below 1, and (3, 2) is inverted; both give an empty string.
    EXPECT_EQ(Randoms::alphanumericString(0, 5), "");
    EXPECT_EQ(Randoms::alphanumericString(3, 2), "");
    // Empty text has no clusters, so the pool is empty.
    EXPECT_EQ(Randoms::stringFromCharacters("", 4), "");
}

TEST_F(RandomsTest, ExtremeDrawsStayInRange) {
    // The largest 32-bit draw: the float fraction must stay below 1, the
    // double reaches its upper end.
    setRandomSource(std::make_shared<FixedSource>(0xFFFFFFFFu));
    EXPECT_LT(Randoms::floatInRange(0, 1), 1.0f);
    // At this draw the float sum rounds up to 10.5 and must be stepped below it.
    EXPECT_LT(Randoms::floatInRange(10, 10.5f), 10.5f);
    EXPECT_LT(Randoms::cgFloatInRange(0, 1), 1.0);
    // 0xFFFFFFFF divided by 4294967295.0 is exactly 1, so the result is 2 + 2.
    EXPECT_EQ(Randoms::doubleInRange(2, 4), 4.0);
    EXPECT_FALSE(Randoms::boolWithPercentage(101));
    // The draw of 0...100 is 0xFFFFFFFF % 101 = 67: true exactly when 67 >= p.
    EXPECT_TRUE(Randoms::boolWithPercentage(67));
    EXPECT_FALSE(Randoms::boolWithPercentage(68));
    setRandomSource(std::make_shared<FixedSource>(0));
    // A zero draw gives exactly the lower end in both precisions.
    EXPECT_EQ(Randoms::floatInRange(3, 7), 3.0f);
    EXPECT_EQ(Randoms::doubleInRange(2, 4), 2.0);
}

TEST_F(RandomsTest, WideSpansDrawSixtyFourBits) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    bool above32 = false;
    for (int i = 0; i < 100; ++i) {
        // A 2^40 span takes the 64-bit path; above32 proves that values past 2^32 really appear
        // within 100 draws.
        const auto v = Randoms::intInClosedRange(0, std::int64_t{1} << 40);
        EXPECT_GE(v, 0);
        EXPECT_LE(v, std::int64_t{1} << 40);
        above32 |= v > 0xFFFFFFFFll;
        (void)Randoms::intInClosedRange(kMin, kMax);
        const auto r = Randoms::intInRange(kMin, kMax);
        EXPECT_LT(r, kMax);
        const auto n = Randoms::intInRange(-5, 5);
        EXPECT_GE(n, -5);
        EXPECT_LT(n, 5);
    }
    EXPECT_TRUE(above32);
    EXPECT_EQ(Randoms::intInClosedRange(9, 3), 9);  // inverted: no crash
    // Inverted int32 bounds come back as lower.
    EXPECT_EQ(Randoms::int32InRange(std::numeric_limits<std::int32_t>::max(), 0),
              std::numeric_limits<std::int32_t>::max());
    const double now = Foundation::clock().now();
    // 2^30 days is about 9.3e13 seconds; the lower bound below allows one second of slack.
    const auto d = Randoms::dateWithinDays(std::int64_t{1} << 30);  // a span far beyond 32 bits of seconds
    EXPECT_LE(d.secondsSince1970, Foundation::clock().now());
    EXPECT_GE(d.secondsSince1970, now - 86400.0 * (std::int64_t{1} << 30) - 1);
    (void)Randoms::dateWithinDays(std::numeric_limits<std::int64_t>::max());
    const Foundation::Date from{100}, to{50};
    EXPECT_EQ(Randoms::dateBetween(from, to), from);
}

TEST_F(RandomsTest, TextsAndDatesHaveTheirShapes) {
    const std::string s = Randoms::alphanumericString(2, 6);
    EXPECT_GE(s.size(), 2u);
    EXPECT_LE(s.size(), 6u);
    for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
    // Whole characters: an accent stays on its letter, a flag stays whole.
    const std::string drawn = Randoms::stringFromCharacters("e\xCC\x81\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 10);
    std::string rest = drawn;
    for (std::string_view piece : {"e\xCC\x81", "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"})
        for (auto pos = rest.find(piece); pos != std::string::npos; pos = rest.find(piece))
            rest.erase(pos, piece.size());
    EXPECT_EQ(rest, "");
    EXPECT_GT(drawn.size(), 0u);
    const auto since = Randoms::dateSince1970();
    EXPECT_GE(since.secondsSince1970, 0);
    EXPECT_LT(since.secondsSince1970, 4294967295.0);
    const Foundation::Date a{1000}, b{1010};
    for (int i = 0; i < 50; ++i) {
        const auto d = Randoms::dateBetween(a, b);
        EXPECT_GE(d.secondsSince1970, 1000);
        // The date span is floored to 10 seconds, so results run from 1000 to 1009.
        EXPECT_LT(d.secondsSince1970, 1010);
    }
}

TEST_F(RandomsTest, ListsAndNames) {
    // The sizes pin the fixed lists; changing an entry count must change these lines.
    EXPECT_EQ(Randoms::firstNames().size(), 13u);
    EXPECT_EQ(Randoms::lastNames().size(), 13u);
    EXPECT_EQ(Randoms::conversationLines().size(), 9u);
    EXPECT_EQ(Randoms::jobTitles().size(), 11u);
    EXPECT_EQ(Randoms::placeSuffixes().size(), 19u);
    EXPECT_EQ(Randoms::currencies().size(), 16u);
    EXPECT_EQ(Randoms::webAddresses().size(), 8u);
    const std::string title = Randoms::fullNameWithTitle();
    EXPECT_EQ(std::count(title.begin(), title.end(), ' '), 2);
    const std::string city = Randoms::cityName();
    bool known = false;
    for (auto p : Randoms::placePrefixes())
        for (auto s : Randoms::placeSuffixes()) known |= city == std::string(p) + std::string(s);
    EXPECT_TRUE(known) << city;
    // An empty vector gives nullopt, and a single element is always the one drawn.
    EXPECT_FALSE(Randoms::element(std::vector<int>{}));
    EXPECT_EQ(Randoms::element(std::vector<int>{7}), 7);
    EXPECT_EQ(Randoms::gravatarStyle("MonsterID"), Randoms::GravatarStyle::MonsterID);
    EXPECT_FALSE(Randoms::gravatarStyle("monsterid"));
    const auto c = Randoms::color(false);
    EXPECT_EQ(c->alphaComponent(), 1.0);

    std::set<std::string> names;
    // 300 first names from Faker must give more than 20 distinct values, more than Randoms' 13.
    for (int i = 0; i < 300; ++i) names.insert(Faker("en").name.firstName());
    EXPECT_GT(names.size(), 20u);
    for (const auto& n : names) EXPECT_FALSE(n.empty());
}

TEST_F(RandomsTest, SeededSourceRepeats) {
    // Reseeding with the same number replays the same sequence, so both strings match.
    setRandomSource(std::make_shared<SeededRandomSource>(7));
    const auto first = Randoms::alphanumericString(16) + Randoms::fullName();
    setRandomSource(std::make_shared<SeededRandomSource>(7));
    EXPECT_EQ(Randoms::alphanumericString(16) + Randoms::fullName(), first);
}

}  // namespace
