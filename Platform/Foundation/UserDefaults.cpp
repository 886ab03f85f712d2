/*
 * Keeps the user defaults: a standard domain read from one property-list file when the instance is
 * made, a registration domain held only in memory, and observers keyed by name, all behind one
 * mutex. Every getter reads the effective value under that mutex and applies the coercions, which
 * run outside the lock. Each change bumps a generation counter; file writes take a separate mutex
 * and use that counter so an older snapshot never replaces a newer one on disk. Notifications go
 * out after the write, outside both locks, so observers may call back into the same instance.
 */
#include "Platform/Foundation/UserDefaults.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Diagnostics.h"
#include "Platform/Foundation/Directories.h"
#include "Platform/Foundation/FileWriting.h"
#include "Platform/Foundation/PropertyList.h"

namespace Foundation {
namespace {

namespace fs = std::filesystem;

// Through the diagnostics seam: a line on standard error that tests capture.
void diagnose(const std::string& message) { systemLog(message); }

// --- coercions ------------------------------------------------------------------

std::string_view skipSpace(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    return text;
}

// The platform's text-to-Boolean reading: after white space, an optional sign
// and leading zeros, "Y", "y", "T", "t" or a digit 1-9 means true.
bool boolFromText(std::string_view text) {
    // Example: "  -007" loses its space, sign and zeros to leave "7", which is true; "0" and "+"
    // leave nothing and give false; "NO" gives false.
    text = skipSpace(text);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    while (!text.empty() && text.front() == '0') text.remove_prefix(1);
    // Only zeros (or nothing) after the sign reads as false.
    if (text.empty()) return false;
    char c = text.front();
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Leading white space, an optional sign, then decimal digits up to the first
// other character; out-of-range values stop at the int64 limits.
std::int64_t integerFromText(std::string_view text) {
    text = skipSpace(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::uint64_t magnitude = 0;
    // A negative number may reach 2^63 because int64 reaches one further below zero than above it.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Checks before multiplying so the magnitude never overflows. Example for positive text:
        // with 922337203685477580 read and a final digit 8, (2^63-1-8)/10 is 922337203685477579,
        // which is smaller, so the result stops at the int64 maximum.
        if (magnitude > (limit - digit) / 10) {
            magnitude = limit;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    // 2^63 cannot be negated as an int64, so that one magnitude is returned as the minimum
    // directly.
    if (negative)
        return magnitude == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                     : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

// Decimal text in the "C" locale whatever the process locale; 0 when none.
double doubleFromText(std::string_view text) {
    text = skipSpace(text);
    // std::from_chars takes no leading '+', so it is dropped here; a leading '-' is left for
    // from_chars to read.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double result = 0;
    // Parses the longest leading number and ignores the rest, so "12abc" gives 12; text with no
    // number or out of range gives an error code and thus 0.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
    (void)end;
    return ec == std::errc() ? result : 0.0;
}

std::int64_t integerFromDouble(double d) {
    // A NaN has no integer value and reads as 0.
    if (std::isnan(d)) return 0;
    // Both limits are exactly 2^63 and -2^63 as doubles; the comparisons keep the cast below
    // within range, where it truncates toward zero (2.9 gives 2, -2.9 gives -2).
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// The shortest text that reads back as the same double ("0.1", "3", "1e+20").
std::string decimalText(double d) {
    char buffer[64];
    // std::to_chars with no format gives the shortest round-trip text; 64 characters hold any
    // double.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
    return ec == std::errc() ? std::string(buffer, end) : std::string();
}

// Replaces the file whole; makes the preferences folder when it is missing
// (looked for only then: a look per write cost more than the write's other
// calls).
bool writeAtomically(const std::string& path, const Data& bytes, std::string* failure) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    Error error;
    // The directory is checked only after a first failed write, so the usual case costs one call.
    if (writeFileAtomically(path, text, &error)) return true;
    const fs::path target(path);
    std::error_code ec;
    if (target.has_parent_path() && !fs::is_directory(target.parent_path(), ec) &&
        fs::create_directories(target.parent_path(), ec)) {
        error = Error();
        if (writeFileAtomically(path, text, &error)) return true;
    }
    *failure = error.description;
    return false;
}

}  // namespace

// --- state --------------------------------------------------------------------------

struct UserDefaults::Impl {
    // One registration: the key it watches and its callback, shared so that notify can call it
    // after the lock is released.
    struct ObserverEntry {
        ObserverId id;
        std::string key;
        std::shared_ptr<Observer> observer;
    };
    // A change of one key's effective value, recorded under the lock and reported after it.
    struct Change {
        std::string key;
        Value oldValue;
        Value newValue;
    };

    // Set by the constructor before load and not changed afterwards, so it is read without the
    // lock.
    std::string path;

    mutable std::mutex mutex;  // guards everything below
    Dictionary standard;
    Dictionary registration;
    std::vector<ObserverEntry> observers;
    ObserverId nextObserverId = 1;
    std::uint64_t generation = 0;  // bumped by every change of `standard`

    // Separate from `mutex` so that encoding and disk I/O do not block getters or setters.
    std::mutex writeMutex;                // serialises file writes
    std::uint64_t writtenGeneration = 0;  // guarded by writeMutex

    // The returned reference points into `standard` or `registration`; it is valid only while
    // `mutex` is held and neither dictionary changes, so callers copy it before modifying either.
    const Value& effective(const std::string& key) const {
        if (const Value* value = standard.find(key)) return *value;
        return registration[key];
    }

    void load();
    void set(const std::string& key, Value value, bool writeNow);
    bool write(const Dictionary& snapshot, std::uint64_t snapshotGeneration);
    void notify(const std::vector<Change>& changes);
};

void UserDefaults::Impl::load() {
    std::error_code ec;
    // A missing file is the normal first run and leaves the defaults empty without a message.
    if (!fs::exists(path, ec)) return;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        diagnose("UserDefaults: cannot read " + path + "; starting with empty defaults");
        return;
    }
    // Reads the whole file; runs only from the constructor, before any other thread can reach the
    // instance, so it takes no lock.
    Data bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    Error error;
    auto value = valueFromPropertyList(bytes, &error);
    if (value && value->isDictionary()) {
        standard = value->asDictionary();
        return;
    }
    // Distinguishes a file that parsed to something other than a dictionary from one that did not
    // parse at all.
    std::string reason = value ? "it holds no dictionary" : error.description;
    // The bad file is moved aside so the next write starts a fresh file without destroying what
    // was there.
    if (const auto aside = setFileAside(path)) {
        diagnose("UserDefaults: the preferences file " + path + " is corrupt (" + reason + "); moved it to " + *aside +
                 " and starting with empty defaults");
    } else {
        diagnose("UserDefaults: the preferences file " + path + " is corrupt (" + reason +
                 ") and could not be moved aside (" + std::strerror(errno) + "); starting with empty defaults");
    }
}

bool UserDefaults::Impl::write(const Dictionary& snapshot, std::uint64_t snapshotGeneration) {
    std::lock_guard<std::mutex> lock(writeMutex);
    // When two writers race, the one holding an older generation finds a newer state already
    // written and succeeds without writing; an equal generation is written again, as by a repeated
    // synchronize.
    if (snapshotGeneration < writtenGeneration) return true;  // a newer state is already on disk
    Error error;
    Data bytes = propertyListData(Value(snapshot), PropertyListFormat::Binary, &error);
    // Empty bytes are how the encoder reports failure here.
    if (bytes.empty()) {
        diagnose("UserDefaults: cannot encode " + path + ": " + error.description);
        return false;
    }
    std::string failure;
    if (!writeAtomically(path, bytes, &failure)) {
        diagnose("UserDefaults: " + failure);
        return false;
    }
    // Recorded only after a successful write, so a failed write lets a later call with the same
    // generation try again.
    writtenGeneration = snapshotGeneration;
    return true;
}

void UserDefaults::Impl::notify(const std::vector<Change>& changes) {
    for (const auto& change : changes) {
        // The lock is taken once per change; callbacks are copied out so they run unlocked and may
        // add or remove observers or set values without deadlock. An observer removed after the
        // copy can still receive this change.
        std::vector<std::shared_ptr<Observer>> targets;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& entry : observers)
                if (entry.key == change.key) targets.push_back(entry.observer);
        }
        for (const auto& observer : targets) (*observer)(change.oldValue, change.newValue);
    }
}

// --- the standard instance ---------------------------------------------------------------

namespace {
std::mutex standardMutex;
std::unique_ptr<UserDefaults> standardInstance;
// Instances forgotten by resetStandard() stay alive: references handed out earlier stay valid.
std::vector<std::unique_ptr<UserDefaults>> retiredInstances;
}  // namespace

// Created on first use under its own mutex, from the preferences directory and the main bundle's
// identifier.
UserDefaults& UserDefaults::standard() {
    std::lock_guard<std::mutex> lock(standardMutex);
    if (!standardInstance)
        standardInstance =
            std::make_unique<UserDefaults>(preferencesDirectory() + "/" + Bundle::main().bundleIdentifier() + ".plist");
    return *standardInstance;
}

void UserDefaults::resetStandard() {
    std::lock_guard<std::mutex> lock(standardMutex);
    // Retires rather than destroys the instance; each reset keeps one more instance alive for the
    // rest of the process.
    if (standardInstance) retiredInstances.push_back(std::move(standardInstance));
}

UserDefaults::UserDefaults(std::string plistPath) : impl_(std::make_unique<Impl>()) {
    impl_->path = std::move(plistPath);
    // Loading in the constructor means the file is read once per instance; later changes to the
    // file by others are not seen.
    impl_->load();
}

UserDefaults::~UserDefaults() = default;

const std::string& UserDefaults::path() const { return impl_->path; }

void UserDefaults::registerDefaults(const Dictionary& defaults) {
    std::vector<Impl::Change> changes;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (const auto& [key, value] : defaults) {
            // Copied, because `effective` returns a reference that the next line may invalidate.
            Value oldValue = impl_->effective(key);
            impl_->registration.set(key, value);
            const Value& newValue = impl_->effective(key);
            // A key that the standard domain already holds keeps its effective value, so
            // registering it notifies nobody.
            if (oldValue != newValue) changes.push_back({key, std::move(oldValue), newValue});
        }
    }
    impl_->notify(changes);
}

Value UserDefaults::objectForKey(const std::string& key) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->effective(key);
}

bool UserDefaults::boolForKey(const std::string& key) const {
    Value value = objectForKey(key);
    // Numbers are tried before text, so a stored number never goes through the text reading.
    if (auto number = value.numberValue()) return *number != 0;
    if (const auto* text = value.stringOrNull()) return boolFromText(*text);
    return false;
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const {
    Value value = objectForKey(key);
    // Doubles are checked before integerValue so they get the NaN and range handling of
    // integerFromDouble.
    if (value.isDouble()) return integerFromDouble(value.asDouble());
    if (auto integer = value.integerValue()) return *integer;
    if (const auto* text = value.stringOrNull()) return integerFromText(*text);
    return 0;
}

double UserDefaults::doubleForKey(const std::string& key) const {
    Value value = objectForKey(key);
    if (auto number = value.numberValue()) return *number;
    if (const auto* text = value.stringOrNull()) return doubleFromText(*text);
    return 0.0;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const {
    Value value = objectForKey(key);
    switch (value.type()) {
        case Value::Type::String:
            return value.asString();
        case Value::Type::Bool:
            // Booleans read as "1" and "0", the same text that boolFromText reads back as true and
            // false.
            return std::string(value.asBool() ? "1" : "0");
        case Value::Type::Int:
            return std::to_string(value.asInt());
        case Value::Type::Double:
            return decimalText(value.asDouble());
        // Data, arrays, dictionaries, dates and absent keys have no string form here.
        default:
            return std::nullopt;
    }
}

std::optional<Data> UserDefaults::dataForKey(const std::string& key) const {
    Value value = objectForKey(key);
    if (!value.isData()) return std::nullopt;
    return value.asData();
}

std::optional<Array> UserDefaults::arrayForKey(const std::string& key) const {
    Value value = objectForKey(key);
    if (!value.isArray()) return std::nullopt;
    return value.asArray();
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(const std::string& key) const {
    Value value = objectForKey(key);
    if (!value.isDictionary()) return std::nullopt;
    return value.asDictionary();
}

void UserDefaults::set(const std::string& key, Value value) { impl_->set(key, std::move(value), true); }

void UserDefaults::setWithNextWrite(const std::string& key, Value value) { impl_->set(key, std::move(value), false); }

void UserDefaults::Impl::set(const std::string& key, Value value, bool writeNow) {
    // Null means removal and is exempt from the check; the check runs before the lock since it
    // looks only at the value.
    if (!value.isNull()) {
        Error error;
        if (!canWritePropertyList(value, &error)) {
            diagnose("UserDefaults: not storing \"" + key + "\": " + error.description);
            return;
        }
    }
    std::vector<Impl::Change> changes;
    Dictionary snapshot;
    std::uint64_t snapshotGeneration = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Copied for the same reason as in registerDefaults: erase or set below may invalidate the
        // reference.
        Value oldValue = effective(key);
        bool stored = standard.contains(key);
        if (value.isNull())
            standard.erase(key);
        else
            standard.set(key, std::move(value));
        // Returns before the generation bump, so removing an absent key neither writes the file
        // nor notifies.
        if (!stored && !standard.contains(key)) return;  // removing an absent key changes nothing
        // Every other change bumps the generation, even setting an equal value, so it is written;
        // setWithNextWrite bumps it too, which makes the next synchronize or set include the
        // change.
        snapshotGeneration = ++generation;
        // The copy is taken under the lock so the write sees a consistent state that includes this
        // change.
        if (writeNow) snapshot = standard;
        const Value& newValue = effective(key);
        if (oldValue != newValue) changes.push_back({key, std::move(oldValue), newValue});
    }
    // Written before notify, so observers run with the change already on disk; a failed write is
    // only logged.
    if (writeNow) write(snapshot, snapshotGeneration);
    notify(changes);
}

void UserDefaults::removeObjectForKey(const std::string& key) { set(key, Value()); }

bool UserDefaults::synchronize() {
    Dictionary snapshot;
    std::uint64_t snapshotGeneration = 0;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Copied under the lock and written outside it, so a slow write holds only writeMutex.
        snapshot = impl_->standard;
        snapshotGeneration = impl_->generation;
    }
    return impl_->write(snapshot, snapshotGeneration);
}

UserDefaults::ObserverId UserDefaults::addObserver(const std::string& key, Observer observer, bool initial) {
    auto shared = std::make_shared<Observer>(std::move(observer));
    ObserverId id = 0;
    Value current;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Ids start at 1 and only grow, so an id is never reused within one instance.
        id = impl_->nextObserverId++;
        impl_->observers.push_back({id, key, shared});
        current = impl_->effective(key);
    }
    // The initial call runs outside the lock with the current value as both arguments.
    if (initial) (*shared)(current, current);
    return id;
}

void UserDefaults::removeObserver(ObserverId id) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // An unknown id is ignored; a notification already in progress may still call the removed
    // observer once.
    std::erase_if(impl_->observers, [id](const Impl::ObserverEntry& entry) { return entry.id == id; });
}

Dictionary UserDefaults::persistentDomain() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->standard;
}

}  // namespace Foundation
