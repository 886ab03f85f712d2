/*
 * Checks event logs and typed properties against length and count limits. Over-long text is cut by
 * UTF-16 units with a warning, and only a missing or empty event name rejects a log. validateLog
 * checks the name first and, only when one survives, writes it back and hands the properties to
 * DAVUtility::validateProperties with that name for its messages. Typed properties go through
 * validateDerAvedurEventProperties, which copies each property with a checked name and, for
 * strings, a checked value.
 */
#include "DerAvedurAnalytics/DerAvedurAnalytics/Internals/Validation/DAVAnalyticsValidation.h"

#include "DerAvedur/DerAvedur/Shared/Util/DAVLogger.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "DerAvedurAnalytics/DerAvedurAnalytics/Internals/DAVAnalyticsConstants.h"
#include "Platform/Foundation/Text.h"

namespace DAVAnalyticsValidation {

std::optional<std::string> validateEventName(const std::optional<std::string>& name, const std::string& logType) {
    if (!name || name->empty()) {
        DAVLogError(kDAVAnalyticsLogTag, "%s name cannot be null or empty", logType.c_str());
        return std::nullopt;
    }
    // Length is counted in UTF-16 units, so a character outside the Basic Multilingual Plane
    // counts as two. utf16Prefix keeps the first kDAVMaxEventNameLength units.
    if (Foundation::utf16Length(*name) > kDAVMaxEventNameLength) {
        DAVLogWarning(kDAVAnalyticsLogTag,
                      "%s '%s' : name length cannot be longer than %d characters. Name will be truncated.",
                      logType.c_str(), name->c_str(), static_cast<int>(kDAVMaxEventNameLength));
        return Foundation::utf16Prefix(*name, kDAVMaxEventNameLength);
    }
    return name;
}

// Changes the log in place. On false the log is left as it was and the caller should drop it.
bool validateLog(DAVLogWithNameAndProperties& log) {
    // A missing type becomes the empty string, which is only used in log messages.
    const std::string type = log.type().value_or("");
    std::optional<std::string> name = validateEventName(log.name, type);
    if (!name) return false;
    log.name = *name;
    // The checked name, possibly truncated, is what validateProperties puts in its warnings.
    log.properties = DAVUtility::validateProperties(log.properties, *name, type);
    return true;
}

std::shared_ptr<DAVEventProperties> validateDerAvedurEventProperties(const DAVEventProperties& properties) {
    auto validated = std::make_shared<DAVEventProperties>();
    for (const auto& property : properties.properties()) {
        // The limit is checked before each addition, so at most kDAVMaxTypedPropertiesCount
        // properties are kept; the rest are skipped with a single warning.
        if (validated->count() >= kDAVMaxTypedPropertiesCount) {
            DAVLogWarning(kDAVAnalyticsLogTag,
                          "Typed properties cannot contain more than %d items. Skipping other properties.",
                          static_cast<int>(kDAVMaxTypedPropertiesCount));
            break;
        }
        validated->setTypedProperty(validateDerAvedurTypedProperty(*property));
    }
    return validated;
}

std::shared_ptr<DAVTypedProperty> validateDerAvedurTypedProperty(const DAVTypedProperty& property) {
    // The original property is untouched; only the copy carries the checked name and value.
    std::shared_ptr<DAVTypedProperty> copy = property.copyWithName(validateDerAvedurPropertyName(property.name));
    // Only string-typed properties have their value length checked; other types keep their value
    // as copied.
    if (auto* text = dynamic_cast<DAVStringTypedProperty*>(copy.get()))
        text->value = validateDerAvedurStringTypedPropertyValue(text->value);
    return copy;
}

std::string validateDerAvedurPropertyName(const std::string& key) {
    // The check uses kDAVMaxPropertyKeyLength, but a longer key is cut to
    // kDAVTruncatedPropertyLength units, a separate constant.
    if (Foundation::utf16Length(key) <= kDAVMaxPropertyKeyLength) return key;
    DAVLogWarning(kDAVAnalyticsLogTag,
                  "Typed property '%s': key length cannot exceed %d characters. Property value will be truncated.",
                  key.c_str(), static_cast<int>(kDAVMaxPropertyKeyLength));
    return Foundation::utf16Prefix(key, kDAVTruncatedPropertyLength);
}

std::string validateDerAvedurStringTypedPropertyValue(const std::string& value) {
    // The check uses kDAVMaxPropertyValueLength, and the cut uses kDAVTruncatedPropertyLength, as
    // for keys.
    if (Foundation::utf16Length(value) <= kDAVMaxPropertyValueLength) return value;
    DAVLogWarning(kDAVAnalyticsLogTag,
                  "Typed property value length cannot exceed %d characters. Property value will be truncated.",
                  static_cast<int>(kDAVMaxPropertyValueLength));
    return Foundation::utf16Prefix(value, kDAVTruncatedPropertyLength);
}

// Keeps only pairs with a non-empty key and a string value. Empty keys and null values are dropped
// with a warning; other non-string values are dropped silently.
Foundation::Dictionary removeInvalidProperties(const Foundation::Dictionary& properties) {
    Foundation::Dictionary valid;
    for (const auto& [key, value] : properties) {
        if (key.empty()) {
            DAVLogWarning(kDAVAnalyticsLogTag, "Event property contains an invalid key, dropping the property.");
            continue;
        }
        if (value.isNull()) {
            const char* name = key.c_str();  // clang 14 lambdas cannot capture a structured binding
            DAVLogWarning(kDAVAnalyticsLogTag,
                          "Event property contains an invalid value for key %s, dropping the property.", name);
            continue;
        }
        if (value.isString()) valid.set(key, value);
    }
    return valid;
}

}  // namespace DAVAnalyticsValidation
