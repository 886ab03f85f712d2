#pragma once
// The forms of text that is not valid UTF-8, each with the text it is
// mended to (every ill-formed sequence, taken as its longest prefix that
// could start a character, or one byte, becomes U+FFFD).

#include <string>
#include <vector>

namespace testsupport {

struct InvalidUTF8Form {
    const char* what;
    std::string bytes;
    std::string mended;
};

#define VEXIL_FFFD "\xEF\xBF\xBD"

inline const std::vector<InvalidUTF8Form>& invalidUTF8Forms() {
    static const std::vector<InvalidUTF8Form> forms = {
        {"lone continuation byte", "Brand \x80 blue", "Brand " VEXIL_FFFD " blue"},
        {"continuation bytes after a whole character", "caf\xC3\xA9\xA9", "caf\xC3\xA9" VEXIL_FFFD},
        {"sequence cut at the end", "Euro \xE2\x82", "Euro " VEXIL_FFFD},
        {"sequence cut by a plain character", "\xF0\x9F\x98z", VEXIL_FFFD "z"},
        {"overlong two-byte slash", "a\xC0\xAF", "a" VEXIL_FFFD VEXIL_FFFD},
        {"overlong three-byte NUL", "\xE0\x80\x80", VEXIL_FFFD VEXIL_FFFD VEXIL_FFFD},
        {"surrogate encoded in UTF-8", "x\xED\xA0\x80y", "x" VEXIL_FFFD VEXIL_FFFD VEXIL_FFFD "y"},
        {"bytes 0xFE and 0xFF", "\xFE\xFF red", VEXIL_FFFD VEXIL_FFFD " red"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", VEXIL_FFFD VEXIL_FFFD VEXIL_FFFD VEXIL_FFFD},
    };
    return forms;
}

#undef VEXIL_FFFD

}  // namespace testsupport
