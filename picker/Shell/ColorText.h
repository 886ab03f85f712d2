#pragma once
// A colour as the shell shows it: its colour-name table name and its text in
// the current format. The clipboard, the notice and the recent-colours menu
// all take a colour's text from here, so the three always say the same.

#include <cstdint>
#include <map>
#include <string>

#include "Platform/AppKit/NSColor.h"
#include "picker/Colors/ColorFormat.h"

// The format picks and the menu show colours in: the user default
// "colorFormat" (0 read as 1) from the bundle's list. When the list lacks it
// or cannot be read, the built-in format shows colours and `listed` is false
// (a pick then copies nothing).
struct ShownFormat {
    ColorFormat format = ColorFormat::builtIn();
    bool listed = false;

    // Reads the default and the list once.
    static ShownFormat current();
    // Equal keys render every colour the same (the hex settings included).
    std::string key() const;
};

struct ColorText {
    AppKit::NSColorRef color;  // the stored colour, as the text shows it
    std::string tableName;     // the colour-name table's name, or empty
    std::string text;          // the colour in the format

    // The floating notice's line: "name - text", the text alone without a name.
    std::string notice() const;

    // A stored colour (its "#rrggbbaa" text) with the name the user gave it:
    // that name, else the table's, is the one the format's "color_name" uses.
    static ColorText of(const std::string& hex, const std::string& colorName, const ColorFormat& format);
};

// A picked colour as stored (or, when it could not be, as picked).
struct PickedColor {
    std::string hex;        // "#rrggbbaa"
    std::string colorName;  // the name the user gave it, or empty
    ColorText text;
};

// The recent colours' texts, kept per colour while the format stays: a
// refresh after a pick formats only the colour the pick has not already.
class ColorTextCache {
public:
    // Starts a menu build in `format`; a changed format forgets every text.
    void begin(const ShownFormat& format);
    const ColorText& text(const std::string& hex, const std::string& colorName);
    // A text made elsewhere in the same format (a pick's), for the next build.
    void remember(const std::string& hex, const std::string& colorName, const ShownFormat& format, ColorText text);
    // Forgets the texts the build did not use: only shown colours are kept.
    void end();

private:
    struct Entry {
        ColorText text;
        bool used = false;
    };
    static std::string entryKey(const std::string& hex, const std::string& colorName);
    std::string formatKey_;
    ColorFormat format_;
    std::map<std::string, Entry> entries_;
};
