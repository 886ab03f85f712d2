/*
 * Picks a palette name at random from a fixed list of English first names. firstName asks the
 * shared random source for an index sized by the list that firstNames returns, and copies that
 * name out.
 */
#include "picker/Colors/Faker.h"

#include <array>

#include "Platform/Foundation/RandomSource.h"

namespace {

using namespace std::string_view_literals;

// Palette names: English first names.
constexpr std::array kPaletteFirstNames = {
    "Ada"sv,     "Alice"sv,  "Amelia"sv, "Anna"sv,   "Arthur"sv, "Audrey"sv,   "Ben"sv,     "Bella"sv,   "Caleb"sv,
    "Charlie"sv, "Chloe"sv,  "Clara"sv,  "Daisy"sv,  "Daniel"sv, "Dylan"sv,    "Eleanor"sv, "Eli"sv,     "Ella"sv,
    "Emma"sv,    "Ethan"sv,  "Evelyn"sv, "Felix"sv,  "Finn"sv,   "Florence"sv, "Freya"sv,   "Gabriel"sv, "Grace"sv,
    "Hannah"sv,  "Harper"sv, "Hazel"sv,  "Henry"sv,  "Hugo"sv,   "Iris"sv,     "Isaac"sv,   "Ivy"sv,     "Jack"sv,
    "Jasper"sv,  "Julia"sv,  "Leo"sv,    "Lily"sv,   "Logan"sv,  "Louis"sv,    "Lucy"sv,    "Luna"sv,    "Maisie"sv,
    "Mason"sv,   "Mia"sv,    "Miles"sv,  "Nora"sv,   "Oscar"sv,  "Olivia"sv,   "Owen"sv,    "Penny"sv,   "Poppy"sv,
    "Quinn"sv,   "Rose"sv,   "Ruby"sv,   "Samuel"sv, "Sienna"sv, "Sophia"sv,   "Stella"sv,  "Theo"sv,    "Violet"sv,
    "Willow"sv,  "Xavier"sv, "Zoe"sv};

}  // namespace

std::string Faker::Name::firstName() const {
    const auto names = firstNames();
    // The chosen view is copied into a std::string, so the caller owns its text; the size is cast
    // to the 32-bit bound uniform takes.
    return std::string(names[randomSource()->uniform(static_cast<std::uint32_t>(names.size()))]);
}
// The span views a namespace-scope array with static storage, so it stays valid for the whole
// program.
std::span<const std::string_view> Faker::Name::firstNames() { return kPaletteFirstNames; }
