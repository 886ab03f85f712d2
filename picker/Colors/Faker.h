#pragma once
// Default names of saved palettes: English first names, drawn through the
// process's random source.

#include <span>
#include <string>
#include <string_view>

// Stand-in for the fake-data library's name generator: English first names
// for the default names of saved palettes.
class Faker {
public:
    explicit Faker(std::string locale = "en") : locale_(std::move(locale)) {}
    const std::string& locale() const { return locale_; }

    struct Name {
        std::string firstName() const;
        // The embedded list the first names are drawn from.
        static std::span<const std::string_view> firstNames();
    };
    Name name;

private:
    std::string locale_;
};
