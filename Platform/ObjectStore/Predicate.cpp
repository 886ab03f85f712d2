/*
 * Compiles a textual filter with positional arguments into a tree of PredicateNode values and
 * evaluates that tree against stored rows. tokenize turns the format text into tokens ending in an
 * End token, and Parser walks them by recursive descent, with OR binding loosest, then AND, then
 * NOT. Along the way it resolves each key path through resolveKeyPath and checks each compared
 * value against the property type before storing it. evaluatePredicate later walks the finished
 * tree for one row, reading linked values through valueAtKeyPath and comparing with equalValues or
 * compareValues, while readsOwnRowOnly and classesRead inspect compiled trees and queries without
 * evaluating them. Parse errors are raised as InvalidPredicate carrying the whole format text.
 */
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Platform/ObjectStore/detail/Core.h"

namespace ObjectStore::detail {

// Ordering operators are stored only in the key-path-on-the-left form; bindComparison mirrors them
// when the value comes first.
enum class CompareOp { Eq, Ne, Lt, Le, Gt, Ge };

// One node of a compiled predicate; which fields matter depends on kind. And and Or hold two
// children, Not holds one, Constant uses only constant, and Compare uses path, op and value with
// no children.
struct PredicateNode {
    enum class Kind { And, Or, Not, Compare, Constant };
    Kind kind = Kind::Constant;
    std::vector<PredicateRef> children;
    // Result of a Constant node, so a default-constructed node behaves as TRUEPREDICATE.
    bool constant = true;
    KeyPath path;
    CompareOp op = CompareOp::Eq;
    // For Compare, the right-hand value after bindComparison's conversion, e.g. a linked object
    // replaced by its record key.
    Value value;
};

namespace {

// Always throws, so callers may use it where a value would otherwise be returned; the message
// quotes the full format text and the reason.
[[noreturn]] void invalid(const std::string& format, const std::string& why) {
    throw InvalidPredicate("Invalid predicate '" + format + "': " + why);
}

// One lexical unit; tokenize ends every sequence with a single End token, which the parser relies
// on to stop.
struct Token {
    enum class Kind {
        End,
        LParen,
        RParen,
        Op,
        And,
        Or,
        Not,
        Identifier,
        Constant,
        Placeholder,
        TruePredicate,
        FalsePredicate
    };
    Kind kind = Kind::End;
    std::string text;  // identifier, operator or placeholder spec
    Value value;       // constants
};

// Case-insensitive comparison via std::toupper, so 'and', 'And' and 'AND' all match a keyword.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Scans the format left to right, trying rules in a fixed order: whitespace, parentheses,
// two-character operators before their one-character prefixes, then quoted text, placeholders,
// numbers and words. A character no rule accepts raises an error.
std::vector<Token> tokenize(const std::string& f) {
    std::vector<Token> out;
    std::size_t i = 0;
    auto push = [&](Token::Kind k, std::string text = {}, Value v = {}) {
        out.push_back({k, std::move(text), std::move(v)});
    };
    while (i < f.size()) {
        char c = f[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        if (c == '(') {
            push(Token::Kind::LParen);
            ++i;
            continue;
        }
        if (c == ')') {
            push(Token::Kind::RParen);
            ++i;
            continue;
        }
        // Checked before single '=', '<', '>' and '!' so that '<=' becomes one token rather than
        // '<' followed by '='. Near the end of input substr just yields a shorter string.
        auto two = f.substr(i, 2);
        if (two == "&&") {
            push(Token::Kind::And);
            i += 2;
            continue;
        }
        if (two == "||") {
            push(Token::Kind::Or);
            i += 2;
            continue;
        }
        if (two == "==" || two == "!=" || two == "<>" || two == "<=" || two == "=<" || two == ">=" || two == "=>") {
            // Alternate spellings are normalized so the parser sees only ==, !=, <=, >=, < and >:
            // '<>' becomes '!=', '=<' becomes '<=' and '=>' becomes '>='.
            push(Token::Kind::Op, two == "<>" ? "!=" : two == "=<" ? "<=" : two == "=>" ? ">=" : two);
            i += 2;
            continue;
        }
        // A lone '=' means equality, the same as '=='.
        if (c == '=') {
            push(Token::Kind::Op, "==");
            ++i;
            continue;
        }
        if (c == '<' || c == '>') {
            push(Token::Kind::Op, std::string(1, c));
            ++i;
            continue;
        }
        // Reached only when '=' does not follow, since '!=' was taken above; a lone '!' is logical
        // negation.
        if (c == '!') {
            push(Token::Kind::Not);
            ++i;
            continue;
        }
        // Text in single or double quotes, closed by the same quote character. A backslash takes
        // the next character literally except that \n and \t become newline and tab, so 'it\'s'
        // yields it's.
        if (c == '\'' || c == '"') {
            std::string s;
            std::size_t j = i + 1;
            for (; j < f.size() && f[j] != c; ++j) {
                if (f[j] == '\\' && j + 1 < f.size()) {
                    ++j;
                    s += f[j] == 'n' ? '\n' : f[j] == 't' ? '\t' : f[j];
                } else {
                    s += f[j];
                }
            }
            // The loop hit the end of input without finding the closing quote.
            if (j >= f.size()) invalid(f, "unterminated text");
            push(Token::Kind::Constant, {}, Value(s));
            i = j + 1;
            continue;
        }
        // Skips any l, h or q modifiers and keeps only the final conversion letter, so '%lld' is
        // stored as 'd'; the argument itself is bound later in parseOperand.
        if (c == '%') {
            std::size_t j = i + 1;
            while (j < f.size() && (f[j] == 'l' || f[j] == 'h' || f[j] == 'q')) ++j;
            if (j >= f.size() || !std::strchr("@KdiufgD", f[j])) invalid(f, "unknown placeholder");
            push(Token::Kind::Placeholder, std::string(1, f[j]));
            i = j + 1;
            continue;
        }
        // A '-' starts a number only when a digit follows directly; '-x' falls through to the
        // unexpected-character error.
        if (std::isdigit(static_cast<unsigned char>(c)) ||
            (c == '-' && i + 1 < f.size() && std::isdigit(static_cast<unsigned char>(f[i + 1])))) {
            std::size_t j = i + 1;
            bool isReal = false;
            // Collects digits, dots, exponent letters and a sign right after an exponent letter.
            // Any non-digit after the first character marks the literal as real: '42' is an
            // integer, while '4.2' and '1e-3' are doubles.
            while (j < f.size() &&
                   (std::isdigit(static_cast<unsigned char>(f[j])) || f[j] == '.' || f[j] == 'e' || f[j] == 'E' ||
                    ((f[j] == '-' || f[j] == '+') && (f[j - 1] == 'e' || f[j - 1] == 'E')))) {
                if (!std::isdigit(static_cast<unsigned char>(f[j]))) isReal = true;
                ++j;
            }
            std::string num = f.substr(i, j - i);
            char* end = nullptr;
            if (isReal) {
                double d = std::strtod(num.c_str(), &end);
                // strtod must consume the whole literal; '1.2.3' stops at the second dot and is
                // rejected.
                if (*end) invalid(f, "malformed number '" + num + "'");
                push(Token::Kind::Constant, {}, Value(d));
            } else {
                // errno is cleared so an out-of-range literal such as 99999999999999999999 is
                // caught through ERANGE instead of being accepted as a clamped value.
                errno = 0;
                long long v = std::strtoll(num.c_str(), &end, 10);
                if (*end || errno) invalid(f, "malformed number '" + num + "'");
                push(Token::Kind::Constant, {}, Value(static_cast<std::int64_t>(v)));
            }
            i = j;
            continue;
        }
        // Words may contain dots, so 'owner.name' arrives as one identifier and is split into
        // steps by resolveKeyPath.
        if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            std::size_t j = i;
            while (j < f.size() && (std::isalnum(static_cast<unsigned char>(f[j])) || f[j] == '_' || f[j] == '.')) ++j;
            std::string word = f.substr(i, j - i);
            i = j;
            // Keywords match case-insensitively; YES and NO are booleans, NIL and NULL the null
            // value, and any other word is a key path.
            if (equalsIgnoringCase(word, "AND"))
                push(Token::Kind::And);
            else if (equalsIgnoringCase(word, "OR"))
                push(Token::Kind::Or);
            else if (equalsIgnoringCase(word, "NOT"))
                push(Token::Kind::Not);
            else if (equalsIgnoringCase(word, "TRUE") || equalsIgnoringCase(word, "YES"))
                push(Token::Kind::Constant, {}, Value(true));
            else if (equalsIgnoringCase(word, "FALSE") || equalsIgnoringCase(word, "NO"))
                push(Token::Kind::Constant, {}, Value(false));
            else if (equalsIgnoringCase(word, "NIL") || equalsIgnoringCase(word, "NULL"))
                push(Token::Kind::Constant, {}, Value());
            else if (equalsIgnoringCase(word, "TRUEPREDICATE"))
                push(Token::Kind::TruePredicate);
            else if (equalsIgnoringCase(word, "FALSEPREDICATE"))
                push(Token::Kind::FalsePredicate);
            else
                push(Token::Kind::Identifier, word);
            continue;
        }
        invalid(f, std::string("unexpected character '") + c + "'");
    }
    push(Token::Kind::End);
    return out;
}

// Recursive-descent parser over the token list producing a PredicateNode tree. It holds a
// reference to the predicate's arguments, so it must not outlive the Predicate it was built from;
// placeholders consume those arguments strictly left to right.
class Parser {
public:
    Parser(const Predicate& p, const Graph& g, const ObjectSchema& s)
        : format_(p.format()), args_(p.arguments()), graph_(g), schema_(s), tokens_(tokenize(p.format())) {}

    // Parses one full expression and rejects leftover tokens, so 'a == 1 )' fails here.
    PredicateRef parse() {
        auto node = parseOr();
        if (peek().kind != Token::Kind::End) invalid(format_, "unexpected text after the end");
        return node;
    }

private:
    // One side of a comparison: either a key path name (isKeyPath) or a literal or argument value.
    struct Operand {
        bool isKeyPath = false;
        std::string keyPath;
        Value value;
    };

    const Token& peek() const { return tokens_[pos_]; }
    // Advances past the current token but never past the final End token, so repeated reads at the
    // end keep returning End instead of indexing out of range.
    Token next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }

    PredicateRef combine(PredicateNode::Kind kind, PredicateRef a, PredicateRef b) {
        auto n = std::make_shared<PredicateNode>();
        n->kind = kind;
        n->children = {std::move(a), std::move(b)};
        return n;
    }

    // Lowest precedence; repeated ORs fold to the left, so 'a || b || c' becomes Or(Or(a, b), c).
    PredicateRef parseOr() {
        auto left = parseAnd();
        while (peek().kind == Token::Kind::Or) {
            next();
            left = combine(PredicateNode::Kind::Or, left, parseAnd());
        }
        return left;
    }

    // Binds tighter than OR: 'a OR b AND c' parses as Or(a, And(b, c)).
    PredicateRef parseAnd() {
        auto left = parseNot();
        while (peek().kind == Token::Kind::And) {
            next();
            left = combine(PredicateNode::Kind::And, left, parseNot());
        }
        return left;
    }

    // NOT is a prefix and may repeat; 'NOT NOT a' nests two Not nodes.
    PredicateRef parseNot() {
        if (peek().kind == Token::Kind::Not) {
            next();
            auto n = std::make_shared<PredicateNode>();
            n->kind = PredicateNode::Kind::Not;
            n->children = {parseNot()};
            return n;
        }
        return parsePrimary();
    }

    // Either a parenthesized expression, a TRUEPREDICATE or FALSEPREDICATE constant, or exactly
    // one comparison of the form operand, operator, operand.
    PredicateRef parsePrimary() {
        const Token& t = peek();
        if (t.kind == Token::Kind::LParen) {
            next();
            auto inner = parseOr();
            if (next().kind != Token::Kind::RParen) invalid(format_, "missing ')'");
            return inner;
        }
        // No kind is set, so the node stays a Constant with its flag chosen here.
        if (t.kind == Token::Kind::TruePredicate || t.kind == Token::Kind::FalsePredicate) {
            auto n = std::make_shared<PredicateNode>();
            n->constant = t.kind == Token::Kind::TruePredicate;
            next();
            return n;
        }
        Operand left = parseOperand();
        Token op = next();
        if (op.kind != Token::Kind::Op) invalid(format_, "expected a comparison operator");
        Operand right = parseOperand();
        return bindComparison(std::move(left), op.text, std::move(right));
    }

    // Hands out arguments in placeholder order; more placeholders than arguments is an error.
    Value argument() {
        if (argIndex_ >= args_.size()) invalid(format_, "too few arguments");
        return args_[argIndex_++];
    }

    Operand parseOperand() {
        Token t = next();
        Operand o;
        switch (t.kind) {
            case Token::Kind::Identifier:
                o.isKeyPath = true;
                o.keyPath = t.text;
                return o;
            case Token::Kind::Constant:
                o.value = t.value;
                return o;
            case Token::Kind::Placeholder: {
                // Every placeholder consumes one argument, even when it becomes a key path.
                Value a = argument();
                const std::string& spec = t.text;
                if (spec == "K") {
                    // %K turns a text argument into a key path, letting the property name itself
                    // be supplied at run time.
                    if (!a.isString()) invalid(format_, "%K needs a key path text");
                    o.isKeyPath = true;
                    o.keyPath = a.asString();
                } else if (spec == "d" || spec == "i" || spec == "u" || spec == "D") {
                    // Integer conversions also accept a bool, stored as 0 or 1.
                    if (!a.isInt() && !a.isBool()) invalid(format_, "%" + spec + " needs an integer argument");
                    o.value = a.isBool() ? Value(std::int64_t{a.asBool()}) : a;
                } else if (spec == "f" || spec == "g") {
                    // %f and %g widen any number to a double.
                    if (!a.isNumber()) invalid(format_, "%" + spec + " needs a number argument");
                    o.value = Value(*a.numberValue());
                } else {
                    // %@ passes the argument on unchanged, including null and objects.
                    o.value = a;
                }
                return o;
            }
            default:
                invalid(format_, "expected a key path or a value");
        }
    }

    // Normalizes a comparison to key path on the left, resolves the path, and checks the value
    // against the type of the path's last property; '18 <= age' is swapped to 'age >= 18'. Numeric
    // and Date properties take all six operators, while Bool, String, Data and Object take only ==
    // and !=.
    PredicateRef bindComparison(Operand left, std::string op, Operand right) {
        // Rejects comparisons of two values or of two key paths.
        if (left.isKeyPath == right.isKeyPath) invalid(format_, "a comparison needs one key path and one value");
        if (!left.isKeyPath) {
            std::swap(left, right);
            if (op == "<")
                op = ">";
            else if (op == ">")
                op = "<";
            else if (op == "<=")
                op = ">=";
            else if (op == ">=")
                op = "<=";
        }
        auto n = std::make_shared<PredicateNode>();
        n->kind = PredicateNode::Kind::Compare;
        // Key path errors are thrown again with the full format text for context.
        try {
            n->path = resolveKeyPath(graph_, schema_, left.keyPath);
        } catch (const InvalidPredicate& e) {
            invalid(format_, e.what());
        }
        n->op = op == "=="   ? CompareOp::Eq
                : op == "!=" ? CompareOp::Ne
                : op == "<"  ? CompareOp::Lt
                : op == "<=" ? CompareOp::Le
                : op == ">"  ? CompareOp::Gt
                             : CompareOp::Ge;
        // The last step names the property actually being compared; its schema and index select
        // the type check below.
        auto& [lastSchema, lastIndex] = n->path.steps.back();
        const Property& p = lastSchema->properties[static_cast<std::size_t>(lastIndex)];
        bool equality = n->op == CompareOp::Eq || n->op == CompareOp::Ne;
        Value v = right.value;
        auto mismatch = [&] {
            invalid(format_, "cannot compare '" + left.keyPath + "' (" + std::string(propertyTypeName(p.type)) +
                                 ") with " + v.debugDescription());
        };
        // Null is compared only with == or !=.
        if (v.isNull()) {
            if (!equality) mismatch();
        } else {
            switch (p.type) {
                case PropertyType::Int:
                case PropertyType::Float:
                case PropertyType::Double:
                    // Numeric properties need a number that is not a bool.
                    if (!v.isNumber() || v.isBool()) mismatch();
                    break;
                case PropertyType::Bool:
                    if (!equality) mismatch();
                    // Ints are accepted for Bool properties and converted: 0 is false, any other
                    // value true.
                    if (v.isInt()) v = Value(v.asInt() != 0);
                    if (!v.isBool()) mismatch();
                    break;
                case PropertyType::String:
                    if (!v.isString()) mismatch();
                    if (!equality) mismatch();
                    break;
                case PropertyType::Date:
                    if (!v.isDate()) mismatch();
                    break;
                case PropertyType::Data:
                    if (!v.isData() || !equality) mismatch();
                    break;
                // The value must be an object of the property's class, and it is compared by
                // record key.
                case PropertyType::Object: {
                    auto obj = v.isObject() ? std::dynamic_pointer_cast<Object>(v.asObject()) : nullptr;
                    if (!obj || !equality || obj->className() != p.objectClassName) mismatch();
                    // An object of no store (or deleted) matches nothing.
                    v = (obj->record()->graph == &graph_ && !obj->record()->invalidated) ? Value(obj->record()->key)
                                                                                         : Value(std::int64_t{-1});
                    break;
                }
                default:
                    mismatch();
            }
        }
        n->value = std::move(v);
        return n;
    }

    std::string format_;
    const Foundation::Array& args_;
    std::size_t argIndex_ = 0;
    const Graph& graph_;
    const ObjectSchema& schema_;
    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
};

// Equality used by == and !=: null equals only null, non-bool numbers compare as doubles so Int 3
// equals Double 3.0, and anything else falls back to Value's own ==.
bool equalValues(const Value& a, const Value& b) {
    if (a.isNull() || b.isNull()) return a.isNull() && b.isNull();
    if (a.isNumber() && b.isNumber() && !a.isBool() && !b.isBool()) return *a.numberValue() == *b.numberValue();
    return a == b;
}

}  // namespace

// Splits the dotted path and looks up each name in the current class, recording per step the
// shared schema that owns the property and its index. For 'owner.name' the steps are (this class,
// owner) then (owner's class, name). Every step but the last must be an object link to a class
// stored in the graph, and lists or linking objects are rejected at any step.
KeyPath resolveKeyPath(const Graph& graph, const ObjectSchema& schema, const std::string& path) {
    KeyPath kp;
    const ObjectSchema* current = &schema;
    SchemaRef currentRef;
    // Prefers the table's shared schema; if the root class has no table, a copy of the given
    // schema is made at the first step.
    if (const Table* t = graph.table(schema.className)) currentRef = t->schema;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = path.find('.', start);
        std::string name = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        int index = current->indexOf(name);
        // The message names the root class even when the missing name belongs to a linked class.
        if (index < 0) throw InvalidPredicate("key path '" + path + "' not found in class '" + schema.className + "'");
        const Property& p = current->properties[static_cast<std::size_t>(index)];
        if (p.isArray || p.type == PropertyType::LinkingObjects)
            throw InvalidPredicate("key path '" + path + "' goes through a list, which is not supported");
        if (!currentRef) {
            auto copy = std::make_shared<ObjectSchema>(*current);
            currentRef = copy;
        }
        kp.steps.emplace_back(currentRef, index);
        if (dot == std::string::npos) break;
        if (p.type != PropertyType::Object)
            throw InvalidPredicate("key path '" + path + "': '" + name + "' is not a link");
        const Table* next = graph.table(p.objectClassName);
        if (!next) throw InvalidPredicate("key path '" + path + "': class '" + p.objectClassName + "' is not stored");
        current = next->schema.get();
        currentRef = next->schema;
        start = dot + 1;
    }
    return kp;
}

// Follows each link step from the given row and reads the last property of the row reached. A link
// that is not an int, or whose key is absent from the target table, ends the walk with a null
// Value, so a broken chain reads as null.
Value valueAtKeyPath(const KeyPath& keyPath, const RowRef& row, const Graph& graph) {
    if (keyPath.steps.size() == 1) return row.value(static_cast<std::size_t>(keyPath.steps[0].second));
    RowRef at = row;
    for (std::size_t i = 0; i + 1 < keyPath.steps.size(); ++i) {
        auto& [schema, index] = keyPath.steps[i];
        const Value link = at.value(static_cast<std::size_t>(index));
        if (!link.isInt()) return {};
        const Table* target = graph.table(schema->properties[static_cast<std::size_t>(index)].objectClassName);
        if (!target || !target->keys.contains(link.asInt())) return {};
        at = RowRef(*target, link.asInt());
    }
    return at.value(static_cast<std::size_t>(keyPath.steps.back().second));
}

// True when every comparison in the tree reads one stored property of the row itself, with no link
// steps; Constant nodes have no children and count as true.
bool readsOwnRowOnly(const PredicateNode& n) {
    if (n.kind == PredicateNode::Kind::Compare) {
        if (n.path.steps.size() != 1) return false;
        const auto& [schema, index] = n.path.steps[0];
        if (index < 0 || !schema->properties[static_cast<std::size_t>(index)].isStored()) return false;
    }
    return std::all_of(n.children.begin(), n.children.end(), [](const PredicateRef& c) { return readsOwnRowOnly(*c); });
}

// Three-way comparison returning -1, 0 or 1. Null sorts before any value, two ints compare exactly
// and other number pairs as doubles, strings use std::string::compare, and dates and data use
// their operator<. Values of unrelated kinds compare as 0.
int compareValues(const Value& a, const Value& b) {
    if (a.isNull() || b.isNull()) return a.isNull() == b.isNull() ? 0 : a.isNull() ? -1 : 1;
    if (a.isInt() && b.isInt()) return a.asInt() < b.asInt() ? -1 : a.asInt() > b.asInt() ? 1 : 0;
    if (a.isNumber() && b.isNumber()) {
        double x = *a.numberValue(), y = *b.numberValue();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.isString() && b.isString()) {
        int c = a.asString().compare(b.asString());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (a.isDate() && b.isDate()) return a.asDate() < b.asDate() ? -1 : b.asDate() < a.asDate() ? 1 : 0;
    if (a.isData() && b.isData()) return a.asData() < b.asData() ? -1 : b.asData() < a.asData() ? 1 : 0;
    return 0;
}

// The Parser is a temporary, so its reference to the predicate's arguments ends with this call.
PredicateRef compilePredicate(const Predicate& predicate, const Graph& graph, const ObjectSchema& schema) {
    return Parser(predicate, graph, schema).parse();
}

namespace {
// Appends each class along the path once, keeping order of first appearance.
void addClasses(const KeyPath& path, std::vector<std::string>& out) {
    for (auto& [schema, index] : path.steps)
        if (std::find(out.begin(), out.end(), schema->className) == out.end()) out.push_back(schema->className);
}
void addClasses(const PredicateNode& n, std::vector<std::string>& out) {
    if (n.kind == PredicateNode::Kind::Compare) addClasses(n.path, out);
    for (auto& child : n.children) addClasses(*child, out);
}
}  // namespace

// Lists the classes a query reads: its own class first, then classes reached by filter and sort
// key paths, then the backlink target, each listed once.
std::vector<std::string> classesRead(const Query& query) {
    std::vector<std::string> out{query.schema->className};
    for (auto& f : query.filters) addClasses(*f, out);
    for (auto& [path, ascending] : query.sort) addClasses(path, out);
    if (query.backlinkTarget && std::find(out.begin(), out.end(), query.backlinkTarget->schema->className) == out.end())
        out.push_back(query.backlinkTarget->schema->className);
    return out;
}

// Evaluates a compiled node for one row; And and Or stop after the first child when it decides the
// result.
bool evaluatePredicate(const PredicateNode& n, const RowRef& record, const Graph& graph) {
    switch (n.kind) {
        case PredicateNode::Kind::Constant:
            return n.constant;
        case PredicateNode::Kind::And:
            return evaluatePredicate(*n.children[0], record, graph) && evaluatePredicate(*n.children[1], record, graph);
        case PredicateNode::Kind::Or:
            return evaluatePredicate(*n.children[0], record, graph) || evaluatePredicate(*n.children[1], record, graph);
        case PredicateNode::Kind::Not:
            return !evaluatePredicate(*n.children[0], record, graph);
        case PredicateNode::Kind::Compare:
            break;
    }
    // Reached only for Compare nodes.
    Value v = valueAtKeyPath(n.path, record, graph);
    switch (n.op) {
        // Equality goes through equalValues, so a broken link, read as null, matches '== nil'.
        case CompareOp::Eq:
            return equalValues(v, n.value);
        case CompareOp::Ne:
            return !equalValues(v, n.value);
        default:
            break;
    }
    // Ordering comparisons never match when either side is null.
    if (v.isNull() || n.value.isNull()) return false;
    int c = compareValues(v, n.value);
    switch (n.op) {
        case CompareOp::Lt:
            return c < 0;
        case CompareOp::Le:
            return c <= 0;
        case CompareOp::Gt:
            return c > 0;
        case CompareOp::Ge:
            return c >= 0;
        default:
            return false;
    }
}

}  // namespace ObjectStore::detail
