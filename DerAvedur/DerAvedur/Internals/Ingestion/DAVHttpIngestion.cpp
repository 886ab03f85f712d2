/*
 * Sends batches of logs as HTTP requests through a shared HTTP client and keeps the send URL built
 * from a base URL, an API path and query strings. The constructor builds the send URL once and
 * passes the connection limit to the client; setBaseURL later replaces only the scheme-to-path
 * parts of that URL and keeps its query. sendAsync, holding lock_, asks the subclass hooks for
 * headers and a body, or reuses a body that preparePayload stored in the container. It then hands
 * the request to the client with a callback that traces the answer and passes the call id to the
 * completion. While the ingestion is disabled, or has no client, a call completes at once with the
 * ingestion-disabled error.
 */
#include "DerAvedur/DerAvedur/Internals/Ingestion/DAVHttpIngestion.h"

#include <curl/curl.h>

#include <cstring>

#include "DerAvedur/DerAvedur/DAVErrors.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVLogger.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "Platform/Foundation/Text.h"

namespace {

constexpr const char* kTag = kDAVDerAvedurLogTag;

// The characters a URL query may hold as they are.
bool isQueryAllowed(unsigned char c) { return std::isalnum(c) || std::strchr("-._~!$&'()*+,;=:@/?", c) != nullptr; }

// Characters that isQueryAllowed accepts are kept as they are, and every other byte, NUL included,
// becomes % and two uppercase hex digits, high nibble first. A space (0x20) becomes "%20" and the
// byte 0xC3 becomes "%C3".
std::string percentEncodedQuery(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // A zero byte passes the strchr test in isQueryAllowed, because strchr finds the
        // terminator, so it has to be escaped explicitly here.
        if (c != 0 && isQueryAllowed(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// Text values are used as they are, integers are written in decimal, and anything else falls back
// to its debug description, so every query value becomes text.
std::string valueText(const Foundation::Value& value) {
    if (const std::string* text = value.stringOrNull()) return *text;
    if (auto number = value.integerValue()) return std::to_string(*number);
    return value.debugDescription();
}

// Owns one curl URL handle for the scope it lives in. curl_url may return null, and parse then
// reports failure.
struct CurlUrl {
    CURLU* handle = curl_url();
    ~CurlUrl() { curl_url_cleanup(handle); }
    bool parse(const std::string& text) {
        return handle && curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK;
    }
    // Copies the part out of curl's allocation and frees it. A part the URL lacks, such as a port
    // or a user, comes back as nothing.
    std::optional<std::string> get(CURLUPart part) const {
        char* value = nullptr;
        if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
        std::string text(value);
        curl_free(value);
        return text;
    }
};

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// No retries of its own: the channel unit's backoff is the one retry clock,
// so a failed batch is tried again on that clock only, never on two.
const std::vector<double>& DAVHttpIngestion::defaultRetryIntervals() {
    static const std::vector<double> intervals{};
    return intervals;
}

DAVHttpIngestion::DAVHttpIngestion(std::shared_ptr<DAVHttpClientProtocol> httpClient, const std::string& baseUrl,
                                   const std::string& apiPath, DAVHttpHeaders headers,
                                   const Foundation::Dictionary& queryStrings, std::vector<double> retryIntervals,
                                   long maxNumberOfConnections)
    : baseURL_(baseUrl),
      apiPath_(apiPath),
      sendURL_(buildURLWithBaseURL(baseUrl, apiPath, queryStrings)),
      httpHeaders_(std::move(headers)),
      httpClient_(std::move(httpClient)),
      callsRetryIntervals_(std::move(retryIntervals)),
      maxNumberOfConnections_(maxNumberOfConnections) {
    // The connection limit is set on the client only here. A null client is kept as it is, and
    // sendAsync then refuses every call.
    if (httpClient_) httpClient_->setMaxNumberOfConnections(maxNumberOfConnections_);
}

std::string DAVHttpIngestion::buildURLWithBaseURL(const std::string& baseURL, const std::string& apiPath,
                                                  const Foundation::Dictionary& queryStrings) {
    std::string url = baseURL + apiPath;
    std::string query;
    // Pairs are joined as key=value with & in the dictionary's order, and the whole string is
    // encoded afterwards; the & and = separators pass through because they are allowed characters.
    // For {a: 1, b: "x y"} the query is "a=1&b=x%20y".
    for (const auto& [key, value] : queryStrings) query += (query.empty() ? "" : "&") + key + "=" + valueText(value);
    // With no query strings the URL is just the base plus the path, with no trailing "?".
    if (!query.empty()) url += "?" + percentEncodedQuery(query);
    return url;
}

std::optional<std::string> DAVHttpIngestion::eTagFromResponse(const DAVHttpResponse& response) {
    return response.valueForHeader("etag");
}

void DAVHttpIngestion::sendAsync(const std::shared_ptr<DAVLogContainer>& data,
                                 DAVSendAsyncCompletionHandler completionHandler) {
    sendAsync(data, std::nullopt, std::move(completionHandler));
}

void DAVHttpIngestion::sendAsync(const std::shared_ptr<DAVLogContainer>& data, const std::optional<std::string>& eTag,
                                 DAVSendAsyncCompletionHandler completionHandler) {
    // Each call gets a new UUID as its id, and the completion hands that id back.
    sendAsync(data, eTag, Foundation::makeUUIDString(), std::move(completionHandler));
}

void DAVHttpIngestion::sendAsync(const std::shared_ptr<DAVLogContainer>& data, const std::optional<std::string>& eTag,
                                 const std::string& callId, DAVSendAsyncCompletionHandler completionHandler) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Headers, payload and the client call are all made under lock_, so a concurrent
        // setEnabled or setBaseURL happens either wholly before this send or wholly after it.
        if (enabled_ && httpClient_) {
            DAVHttpHeaders headers = getHeadersWithData(data, eTag);
            // A body that preparePayload stored is used as it is, even when it is empty; otherwise
            // the subclass builds the body now.
            std::optional<Foundation::Data> payload =
                data && data->payloadPrepared ? data->preparedPayload : getPayloadWithData(data);
            // The callback and the delegate hold only a weak reference, so a pending request does
            // not keep the ingestion alive. If the ingestion is gone, the response is not traced,
            // but the completion still runs.
            std::weak_ptr<DAVHttpIngestion> weak = weak_from_this();
            httpClient_->sendAsync(
                sendURL_, getHttpMethod(), headers, payload, callsRetryIntervals_, true,
                [weak, callId, completionHandler](const std::optional<Foundation::Data>& body,
                                                  const std::optional<DAVHttpResponse>& response,
                                                  const std::optional<Foundation::Error>& error) {
                    if (auto self = weak.lock()) self->printResponse(response, body, error);
                    if (completionHandler) completionHandler(callId, response, body, error);
                },
                weak);
            return;
        }
    }
    // This point is reached with lock_ released, so the completion may call back into this object
    // without deadlocking.
    DAVLogDebug(kTag, "Ingestion is disabled; the call %s is canceled.", callId.c_str());
    if (completionHandler) completionHandler(callId, std::nullopt, std::nullopt, DAVIngestionDisabledError());
}

void DAVHttpIngestion::preparePayload(const std::shared_ptr<DAVLogContainer>& data) {
    // A null container is ignored. Otherwise the body is built under lock_, as in sendAsync, and
    // the flag that sendAsync checks is set after it.
    if (!data) return;
    std::lock_guard<std::mutex> guard(lock_);
    data->preparedPayload = getPayloadWithData(data);
    data->payloadPrepared = true;
}

void DAVHttpIngestion::setEnabled(bool isEnabled, bool) {
    std::lock_guard<std::mutex> guard(lock_);
    enabled_ = isEnabled;
}

bool DAVHttpIngestion::isEnabled() const {
    std::lock_guard<std::mutex> guard(lock_);
    return enabled_;
}

std::string DAVHttpIngestion::baseURL() const {
    std::lock_guard<std::mutex> guard(lock_);
    return baseURL_;
}

std::string DAVHttpIngestion::sendURL() const {
    std::lock_guard<std::mutex> guard(lock_);
    return sendURL_;
}

void DAVHttpIngestion::setBaseURL(const std::string& baseURL) {
    std::lock_guard<std::mutex> guard(lock_);
    // The stored base URL changes even when the send URL below cannot be updated.
    baseURL_ = baseURL;
    CurlUrl fresh;
    CurlUrl current;
    std::optional<std::string> updated;
    if (fresh.parse(baseURL + apiPath_) && current.parse(sendURL_)) {
        const CURLUPart parts[] = {CURLUPART_SCHEME, CURLUPART_USER, CURLUPART_PASSWORD,
                                   CURLUPART_HOST,   CURLUPART_PORT, CURLUPART_PATH};
        bool ok = true;
        for (CURLUPart part : parts) {
            std::optional<std::string> value = fresh.get(part);
            // Once one set fails, the && skips every later set, and the URL is not read back.
            ok = ok && curl_url_set(current.handle, part, value ? value->c_str() : nullptr, 0) == CURLUE_OK;
        }
        if (ok) updated = current.get(CURLUPART_URL);
    }
    if (updated) {
        sendURL_ = *updated;
    } else {
        // After any parse or set failure, the old send URL stays in use.
        DAVLogInfo(kTag, "Failed to update HTTP URL %s with %s", sendURL_.c_str(), baseURL.c_str());
    }
}

// The default hooks send no extra headers and no body; the concrete ingestions override them.
DAVHttpHeaders DAVHttpIngestion::getHeadersWithData(const std::shared_ptr<DAVLogContainer>&,
                                                    const std::optional<std::string>&) {
    return {};
}

std::optional<Foundation::Data> DAVHttpIngestion::getPayloadWithData(const std::shared_ptr<DAVLogContainer>&) {
    return std::nullopt;
}

// Without an override the traced response payload is empty.
std::optional<std::string> DAVHttpIngestion::obfuscateResponsePayload(const std::optional<std::string>&) {
    return std::nullopt;
}

std::string DAVHttpIngestion::obfuscateHeaderValue(const std::string&, const std::string& value) const { return value; }

void DAVHttpIngestion::willSendHTTPRequestToURL(const std::string& url, const DAVHttpHeaders& headers) {
    // The header text, with each value masked, is built only when the level is verbose or below.
    if (DAVLogger::currentLogLevel() > DAVLogLevelVerbose) return;
    std::string text;
    for (const auto& [name, value] : headers)
        text += (text.empty() ? "" : ", ") + name + " = " + obfuscateHeaderValue(name, value);
    DAVLogVerbose(kTag, "URL: %s", url.c_str());
    DAVLogVerbose(kTag, "Headers: %s", text.c_str());
}

void DAVHttpIngestion::printResponse(const std::optional<DAVHttpResponse>& response,
                                     const std::optional<Foundation::Data>& body,
                                     const std::optional<Foundation::Error>& error) {
    // Errors are logged at debug level whatever the current level, and no body is shown with them.
    if (error) {
        DAVLogDebug(kTag, "HTTP request error with code: %ld, domain: %s, description: %s", error->code,
                    error->domain.c_str(), error->description.c_str());
        return;
    }
    if (DAVLogger::currentLogLevel() > DAVLogLevelVerbose) return;
    std::string payload;
    if (body && !body->empty()) {
        // The content type picks how the body is shown. JSON is pretty-printed and then masked.
        // Other application types, text types and a missing type are masked as plain text.
        // Anything else shows only as <binary>.
        const std::string contentType = response ? response->valueForHeader("Content-Type").value_or("") : "";
        const std::string text(body->begin(), body->end());
        if (startsWith(contentType, "application/json")) {
            payload = obfuscateResponsePayload(DAVUtility::prettyPrintJson(*body)).value_or("");
        } else if (contentType.empty() || startsWith(contentType, "text/") || startsWith(contentType, "application/")) {
            payload = obfuscateResponsePayload(text).value_or("");
        } else {
            payload = "<binary>";
        }
    }
    // With no response, the status shows as 0.
    DAVLogVerbose(kTag, "HTTP response received with status code: %ld, payload:\n%s",
                  response ? response->statusCode : 0L, payload.c_str());
}
