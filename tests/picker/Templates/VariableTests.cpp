/*
 * Checks how template variable tags turn into text: literals, dotted and subscripted key paths,
 * filter chains after a pipe, integer ranges, and the printed forms of values. The table tests
 * render each case through render or renderError from the support header, and stream the template
 * text into any failure message. Key-path cases use a new context from paletteContext for every
 * case. Two local object types check that a resolvable value resolves in the context it is
 * rendered in, and that values an object stores and values it makes read alike.
 */
#include <gtest/gtest.h>

#include "TemplateTestSupport.h"

namespace Templates::testing {
namespace {

// Entries are picked to clash with key-path words: "d" has its own "count" key and a null "gone"
// entry, "nilText" holds the text nil, and "inf" holds a string that the literal inf must win
// over.
Dictionary paletteContext() {
    // The order matters: first is Red, last is Blue and position 2 is Blue.
    Array colors{
        record({{"name", Value("Red")}, {"hex", Value("#ff0000")}}),
        record({{"name", Value("Green")}, {"hex", Value("#00ff00")}}),
        record({{"name", Value("Blue")}, {"hex", Value("#0000ff")}}),
    };
    // "index" is 1, so colors[index] gives Green and names[index] gives "b"; {{ inf }} still
    // renders "inf", so the numeric literal is read before any context lookup.
    return Dictionary{
        {"colors", Value(colors)},
        {"names", Value(Array{Value("a"), Value("b")})},
        {"d", Value(Dictionary{{"count", Value("x")}, {"k", Value("v")}, {"gone", Value()}})},
        {"key", Value("k")},
        {"index", Value(1)},
        {"nilText", Value("nil")},
        {"inf", Value("unreachable")},
        {"empty", Value(Array{})},
    };
}

// An empty expected output covers both a path that finds nothing and a value that prints as
// nothing. 'it\'s' keeps its backslash, so quoted text is not unescaped. Exponent and hex literals
// print as doubles (1e3 gives "1000.0", 0x10 gives "16.0") while 42 stays an integer. Only
// lowercase true is a literal, so True is looked up and finds nothing.
TEST(TemplateVariable, LiteralsAndKeyPathsTable) {
    struct Case {
        std::string text;
        std::string output;
    } cases[] = {
        {"{{ 'hello' }}", "hello"},
        {"{{ \"hello\" }}", "hello"},
        {"{{ '' }}", ""},
        {"{{ 'it\\'s' }}", "it\\'s"},
        {"{{ 'a\" }}", ""},  // mixed quotes read as a key path
        {"{{ 42 }}", "42"},
        {"{{ -7 }}", "-7"},
        {"{{ +3 }}", "3"},
        {"{{ 1.5 }}", "1.5"},
        {"{{ 0.1 }}", "0.1"},
        {"{{ 1e3 }}", "1000.0"},
        {"{{ inf }}", "inf"},
        {"{{ nan }}", "nan"},
        {"{{ 0x10 }}", "16.0"},
        {"{{ true }}", "true"},
        {"{{ True }}", ""},
        {"{{ colors.count }}", "3"},
        {"{{ colors.first.name }}", "Red"},
        {"{{ colors.last.name }}", "Blue"},
        {"{{ colors.2.hex }}", "#0000ff"},
        {"{{ colors[2].hex }}", "#0000ff"},
        {"{{ colors[index].name }}", "Green"},
        {"{{ colors.5 }}", ""},
        {"{{ colors.size.count }}", "3"},
        {"{{ colors.0.0 }}", "Red"},  // a record's field by position
        {"{{ empty.first }}", ""},
        {"{{ d.count }}", "2"},  // the null entry is dropped; the key "count" does not win
        {"{{ d.k }}", "v"},
        {"{{ d[key] }}", "v"},
        {"{{ d['k'] }}", "v"},
        {"{{ names[index] }}", "b"},
        {"{{ names }}", "[\"a\", \"b\"]"},
        {"{{ nilText }}", "nil"},
        {"{{ a. }}", ""},
        {"{{ missing.deeper.still }}", ""},
        {"{{ names.0.count }}", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.text, paletteContext()), c.output) << c.text;
}

// Each message quotes the whole variable text. A misplaced '.' or '[' is reported as a syntax
// error, while a subscript that names nothing fails when it is resolved. a[é]ñ reports the
// subscript and not the stray ñ, but a[0]b reports b, so a subscript is resolved before the
// characters after it are checked. The multibyte é is quoted whole.
TEST(TemplateVariable, KeyPathErrorsTable) {
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"{{ a..b }}", "Unexpected '.' in variable 'a..b'"},
        {"{{ .a }}", "Unexpected '.' in variable '.a'"},
        {"{{ a.[0] }}", "Unexpected '[' in variable 'a.[0]'"},
        {"{{ [0] }}", "Unexpected '[' in variable '[0]'"},
        {"{{ a] }}", "Unbalanced ']' in variable 'a]'"},
        {"{{ a[0 }}", "Unbalanced subscript brackets in variable 'a[0'"},
        {"{{ a[0]b }}", "Unexpected character 'b' in variable 'a[0]b'"},
        {"{{ a[é]ñ }}", "Unable to resolve subscript 'é' in variable 'a[é]ñ'"},
        {"{{ names[0]é }}", "Unexpected character 'é' in variable 'names[0]é'"},
        {"{{ a[] }}", "Unable to resolve subscript '' in variable 'a[]'"},
        {"{{ a[x] }}", "Unable to resolve subscript 'x' in variable 'a[x]'"},
        {"{{}}", "Variable tags must include at least 1 argument"},
        {"{{ | }}", "Variable tags must include at least 1 argument"},
    };
    for (const auto& c : cases) EXPECT_EQ(renderError(c.text, paletteContext()), c.error) << c.text;
}

// 5000 nested brackets check that the parser stops with an error at a fixed depth instead of
// recursing without limit; rfind with position 0 is a prefix test, so text may follow the message.
TEST(TemplateVariable, DeeplyNestedSubscriptsFailInsteadOfOverflowing) {
    // Gives "{{ a[[[…0]]]… }}" with 5000 brackets on each side.
    std::string text = "{{ a" + std::string(5000, '[') + "0" + std::string(5000, ']') + " }}";
    EXPECT_EQ(renderError(text).rfind("Subscripts nested more than 256 levels deep", 0), 0u);
}

// Spaces around the pipe and a doubled pipe are both accepted, and a colon inside a quoted
// argument does not split it, so default:'a:b' gives "a:b".
TEST(TemplateVariable, FilterExpressionSyntax) {
    Dictionary context{{"name", Value("ab")}, {"list", Value(Array{Value("x"), Value("y")})}};
    EXPECT_EQ(render("{{ name|uppercase }}", context), "AB");
    EXPECT_EQ(render("{{ name | uppercase }}", context), "AB");
    EXPECT_EQ(render("{{ name||uppercase }}", context), "AB");
    EXPECT_EQ(render("{{ list|join:', ' }}", context), "x, y");
    EXPECT_EQ(render("{{ missing|default:'a:b' }}", context), "a:b");
    EXPECT_EQ(renderError("{{ name|lowercase:1 }}", context), "cannot invoke filter with an argument");
    EXPECT_EQ(renderError("{{ name|: }}", context), "Missing filter name in 'name|:'");
}

// Ranges include both ends and count down when from is greater than to. The whole doubles 2.0 and
// 1.0 pass as integers, but 1.5 is rejected.
TEST(TemplateVariable, RangesTable) {
    // "big" is 2^24 + 1 = 16777217, the smallest positive integer that a float cannot hold
    // exactly.
    Dictionary context{{"three", Value(3)}, {"text", Value("abc")}, {"big", Value(16777217)}, {"two", Value(2.0)}};
    struct Case {
        std::string text;
        std::string output;
    } cases[] = {
        {"{{ 1...3 }}", "[1, 2, 3]"},
        {"{{ 3...1 }}", "[3, 2, 1]"},
        {"{{ 2...2 }}", "[2]"},
        {"{{ 1...three }}", "[1, 2, 3]"},
        {"{{ two...three }}", "[2, 3]"},
        {"{{ 1.0...2 }}", "[1, 2]"},
        {"{{ -1...1 }}", "[-1, 0, 1]"},
        // Integers stay exact: 2^24 + 1 is not rounded through a float.
        {"{{ 16777216...big }}", "[16777216, 16777217]"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.text, context), c.output) << c.text;

    // A second ellipsis is not another range; the path is rejected at its '.'.
    EXPECT_EQ(renderError("{{ 1...2...3 }}", context), "Unexpected '.' in variable '1...2...3'");
    EXPECT_EQ(renderError("{{ missing...3 }}", context), "'from' value is not an Integer (nil)");
    EXPECT_EQ(renderError("{{ 1...text }}", context), "'to' value is not an Integer (abc )");
    EXPECT_EQ(renderError("{{ 1.5...3 }}", context), "'from' value is not an Integer (1.5)");
    // 1...2000000 would give 2000000 values, over the limit of 1000000.
    EXPECT_EQ(renderError("{{ 1...2000000 }}", context), "Range 1...2000000 is too large: more than 1000000 values");
    // The span from the lowest to the highest int64 cannot be held in an int64, yet it is still
    // reported as too large.
    EXPECT_EQ(renderError("{{ -9223372036854775808...9223372036854775807 }}", context),
              "Range -9223372036854775808...9223372036854775807 is too large: more than 1000000 values");
}

// An object in the context that is itself resolvable renders through its own resolution.
class Greeting : public Foundation::Object, public Resolvable {
public:
    std::string className() const override { return "Greeting"; }
    // Reads "name" from the context being rendered, so with name "Ann" the tag {{ g }} gives "hi
    // Ann".
    Value resolve(Context& context) const override { return Value("hi " + textualForm(context.value("name"))); }
    std::string description() const override { return "Greeting"; }
};

TEST(TemplateVariable, ResolvableValuesResolveInTheSameContext) {
    Dictionary context{{"g", Value(std::make_shared<Greeting>())}, {"name", Value("Ann")}};
    EXPECT_EQ(render("{{ g }}", context), "hi Ann");
}

// An object that offers some of its values as stored (read in place) and
// makes the others on each request, as records of the exporter do.
class StoredRecord : public Foundation::Object {
public:
    StoredRecord(Dictionary stored, Dictionary made) : stored_(std::move(stored)), made_(std::move(made)) {}
    std::string className() const override { return "StoredRecord"; }
    // Order of answers: a stored non-null value, then a new object for "fresh" that has the same
    // stored values and no made ones, then the made dictionary.
    Value valueForKey(const std::string& key) const override {
        if (const Value* v = stored_.find(key); v && !v->isNull()) return *v;
        // A fresh object each time: it lives only as long as the reader keeps it.
        if (key == "fresh") return Value(std::make_shared<StoredRecord>(stored_, Dictionary{}));
        return made_[key];
    }
    // Hands out a pointer into stored_, null entries included; the "gap" case shows a reader then
    // goes on to valueForKey.
    const Value* storedValueForKey(std::string_view key) const override { return stored_.find(key); }
    // Gives the order for numeric keys: r.0 is name, r.1 is hex, and r.2 is past the end and
    // prints nothing.
    std::vector<std::string> fieldNames() const override { return {"name", "hex"}; }

private:
    Dictionary stored_;
    Dictionary made_;
};

// The fresh cases read through an object that nothing keeps, through filters, nested loops, a
// where clause and an if comparison, so each value must stay valid after that object is gone.
TEST(TemplateVariable, ObjectsStoredAndMadeValuesReadAlike) {
    Dictionary stored{{"name", Value("Sky Blue")},
                      {"hex", Value("#87ceeb")},
                      {"gap", Value()},
                      {"inner", Value(Dictionary{{"k", Value("v")}, {"gone", Value()}})},
                      {"list", Value(Array{Value("a"), Value("b")})}};
    // r's made dictionary supplies "made" and the fallback for the stored null "gap"; rs holds one
    // record with no made values, for the loop cases.
    Dictionary context{
        {"r", Value(std::make_shared<StoredRecord>(stored, Dictionary{{"made", Value("m")}, {"gap", Value("g")}}))},
        {"rs", Value(Array{Value(std::make_shared<StoredRecord>(stored, Dictionary{}))})},
    };
    struct Case {
        std::string text;
        std::string output;
    } cases[] = {
        {"{{ r.name }} {{ r.hex|uppercase }} {{ r.name|lowercase }} {{ r.name }}",
         "Sky Blue #87CEEB sky blue Sky Blue"},
        {"{{ r.made }}", "m"},
        // A stored null is no answer: the object is asked.
        {"{{ r.gap }}", "g"},
        {"{{ r.0 }}|{{ r.1 }}|{{ r.2 }}", "Sky Blue|#87ceeb|"},
        {"{{ r.inner }}", "[\"k\": \"v\"]"},
        {"{{ r.inner.count }} {{ r.inner.gone }}{{ r.list.last }} {{ r.list.count }}", "1 b 2"},
        // Values read through an object made on the way outlive it.
        {"{{ r.fresh.name }} {{ r.fresh.name|uppercase }} {{ r.fresh.list.first }} {{ r.fresh.fresh.hex }}",
         "Sky Blue SKY BLUE a #87ceeb"},
        {"{% for c in rs %}{% for c2 in rs %}{{ c.fresh.name|lowercase }}{{ c2.name }}{% endfor %}{% endfor %}",
         "sky blueSky Blue"},
        {"{% for c in rs where c.fresh.hex == '#87ceeb' %}{{ c.name }}{% endfor %}", "Sky Blue"},
        {"{% if r.fresh.name == 'Sky Blue' and r.missing == nothing %}yes{% endif %}", "yes"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.text, context), c.output) << c.text;
}

// Collections print in brackets with comma separators and null as nil. Strings inside a collection
// are quoted, with the quote and newline escaped. A dictionary prints as ["a": 1, "b": "x"] and an
// empty one as [:]. 1/3 prints with 16 digits and 1e20 in exponent form. The date counts seconds
// from 1970 in UTC: 86400.5 is one day on, and the half second is dropped.
TEST(TemplateVariable, TextFormsOfValues) {
    Dictionary context{
        {"list", Value(Array{Value(1), Value(), Value(3)})},
        {"nested", Value(Array{Value(Array{Value(2)})})},
        {"quoted", Value(Array{Value("a\"b\n")})},
        {"dict", Value(Dictionary{{"a", Value(1)}, {"b", Value("x")}})},
        {"emptyDict", Value(Dictionary{})},
        {"yes", Value(true)},
        {"seven", Value(7)},
        {"half", Value(0.5)},
        {"third", Value(1.0 / 3.0)},
        {"huge", Value(1e20)},
        {"date", Value(Foundation::Date{86400.5})},
        {"object", record({})},
    };
    struct Case {
        std::string text;
        std::string output;
    } cases[] = {
        {"{{ list }}", "[1, nil, 3]"},
        {"{{ nested }}", "[[2]]"},
        {"{{ quoted }}", "[\"a\\\"b\\n\"]"},
        {"{{ dict }}", "[\"a\": 1, \"b\": \"x\"]"},
        {"{{ emptyDict }}", "[:]"},
        {"{{ yes }}", "true"},
        {"{{ seven }}", "7"},
        {"{{ half }}", "0.5"},
        {"{{ third }}", "0.3333333333333333"},
        {"{{ huge }}", "1e+20"},
        {"{{ date }}", "1970-01-02 00:00:00 +0000"},
        {"{{ object }}", "<Record>"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.text, context), c.output) << c.text;
}

}  // namespace
}  // namespace Templates::testing
