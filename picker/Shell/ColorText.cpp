/*
 * Makes the text a colour is shown as and caches it for the recent-colours menu.
 * ShownFormat::current reads the chosen format once; key folds its identity and both hex defaults
 * into one string the cache compares. The cache expects begin, any number of text calls, then end:
 * begin clears all on a new key and marks entries unused, text formats on first request, and end
 * drops what the build did not ask for. remember lets a pick's text in before the next build.
 */
#include "picker/Shell/ColorText.h"

#include "Platform/Foundation/UserDefaults.h"
#include "picker/Colors/CNColorNames.h"
#include "picker/Colors/NSColorAdditions.h"

ShownFormat ShownFormat::current() {
    std::int64_t id = Foundation::UserDefaults::standard().integerForKey("colorFormat");
    // An unset default reads as 0 and so means format 1.
    if (id == 0) id = 1;
    ShownFormat shown;
    try {
        if (auto format = loadColorFormat(id)) {
            shown.format = *format;
            shown.listed = true;
        }
    } catch (const FormatListError&) {
        // A broken list leaves the built-in format in charge.
    }
    return shown;
}

std::string ShownFormat::key() const {
    const auto& defaults = Foundation::UserDefaults::standard();
    // The separators cannot occur in a name or template read from JSON text
    // without an escape, so different formats never share a key.
    return std::to_string(format.id) + '\x1f' + format.name + '\x1f' + format.format + '\x1f' +
           (defaults.boolForKey("hexWithHashtag") ? '#' : '-') + (defaults.boolForKey("capitalizedHex") ? 'A' : 'a');
}

std::string ColorText::notice() const { return tableName.empty() ? text : tableName + " - " + text; }

ColorText ColorText::of(const std::string& hex, const std::string& colorName, const ColorFormat& format) {
    ColorText out;
    out.color = colorWithHex(hex);
    // Unreadable hex: no colour, and name and text stay empty.
    if (!out.color) return out;
    out.tableName = sharedColorNames().nameForColor(*out.color).value_or("");
    // The user's own name wins; with none the table's name is used, and with neither an empty
    // name.
    out.text = formatted(*out.color, format, colorName.empty() ? out.tableName : colorName);
    return out;
}

std::string ColorTextCache::entryKey(const std::string& hex, const std::string& colorName) {
    // Keyed by both, so one hex with two user names keeps two texts.
    return hex + '\n' + colorName;
}

void ColorTextCache::begin(const ShownFormat& format) {
    const std::string key = format.key();
    if (key != formatKey_) {
        entries_.clear();
        formatKey_ = key;
    }
    format_ = format.format;
    for (auto& entry : entries_) entry.second.used = false;
}

const ColorText& ColorTextCache::text(const std::string& hex, const std::string& colorName) {
    // try_emplace adds an empty entry only when missing, so each colour is formatted once per
    // format.
    auto [at, added] = entries_.try_emplace(entryKey(hex, colorName));
    if (added) at->second.text = ColorText::of(hex, colorName, format_);
    at->second.used = true;
    return at->second.text;
}

void ColorTextCache::remember(const std::string& hex, const std::string& colorName, const ShownFormat& format,
                              ColorText text) {
    // A pick made after a format change clears the old texts itself, so no two formats mix in one
    // cache.
    if (format.key() != formatKey_) {
        entries_.clear();
        formatKey_ = format.key();
        format_ = format.format;
    }
    // Marked used so an end before the next begin keeps it; begin unmarks it again like the
    // others.
    entries_[entryKey(hex, colorName)] = Entry{std::move(text), true};
}

void ColorTextCache::end() {
    std::erase_if(entries_, [](const auto& e) { return !e.second.used; });
}
