/*
 * Keeps one long poll per token open on /v1/pushes from a single thread that drives curl's multi
 * interface, and from a second thread times a new /health request every 100 ms. Each finished poll
 * is counted as answered or failed and its easy handle is added again, so every token keeps one
 * request outstanding. The poll thread writes the poll counters and waitingAtEnd of result_, and
 * the health thread writes healthMs and healthFailures. stop() sets stop_, wakes the multi wait,
 * joins both threads and returns result_.
 */
#include "tools/cloud-load/Load.h"

namespace cloudload {

// --- idle long polls and /health -------------------------------------------------

namespace {

// Returning size * count tells curl that the whole chunk was consumed; any smaller value would
// make curl end the transfer with a write error.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

void IdlePolls::start() {
    polls_ = std::thread([this] { runPolls(); });
    health_ = std::thread([this] { runHealth(); });
}

IdleResult IdlePolls::stop() {
    stop_ = true;
    // Ends curl_multi_poll's wait of up to 1000 ms early, so the loop sees stop_ at once. multi_
    // is null before runPolls has created it or after it has cleaned it up.
    if (multi_) curl_multi_wakeup(multi_);
    if (polls_.joinable()) polls_.join();
    if (health_.joinable()) health_.join();
    return result_;
}

void IdlePolls::runPolls() {
    multi_ = curl_multi_init();
    const std::string body = R"({"wait":30})";
    std::vector<CURL*> handles;
    std::vector<curl_slist*> headers;
    for (const auto& token : tokens_) {
        CURL* c = curl_easy_init();
        curl_slist* h = curl_slist_append(nullptr, "Content-Type: application/json");
        h = curl_slist_append(h, ("Authorization: Bearer " + token).c_str());
        curl_easy_setopt(c, CURLOPT_URL, (url_ + "/v1/pushes").c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
        // The body is copied into the handle, so the local string need not outlive it; setting
        // post fields also makes the request a POST.
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
        // Stops curl from using signals for its timeouts, which a process running several threads
        // needs.
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_multi_add_handle(multi_, c);
        handles.push_back(c);
        headers.push_back(h);
    }
    // This is the number of polls added; waiting() reads it from other threads.
    waiting_ = static_cast<int>(handles.size());
    while (!stop_) {
        int running = 0;
        curl_multi_perform(multi_, &running);
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi_, &queued)) {
            if (m->msg != CURLMSG_DONE) continue;
            long status = 0;
            curl_easy_getinfo(m->easy_handle, CURLINFO_RESPONSE_CODE, &status);
            if (m->data.result == CURLE_OK && status == 200)
                ++result_.pollsAnswered;
            else
                ++result_.pollErrors;
            // Removing the finished handle and adding it again restarts the same request with the
            // same URL, headers and body.
            CURL* again = m->easy_handle;
            curl_multi_remove_handle(multi_, again);
            curl_multi_add_handle(multi_, again);
        }
        curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    result_.waitingAtEnd = waiting_;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        curl_multi_remove_handle(multi_, handles[i]);
        curl_easy_cleanup(handles[i]);
        curl_slist_free_all(headers[i]);
    }
    // multi_ is cleared before cleanup, so a stop() that comes later sees null and makes no wakeup
    // call on the freed handle.
    CURLM* multi = multi_;
    multi_ = nullptr;
    curl_multi_cleanup(multi);
}

void IdlePolls::runHealth() {
    while (!stop_) {
        CURL* c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_URL, (url_ + "/health").c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        const auto begun = Clock::now();
        CURLcode rc = curl_easy_perform(c);
        // The time includes connecting, because each iteration uses a new handle.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(c);
        if (rc == CURLE_OK && status == 200)
            result_.healthMs.push_back(ms);
        else
            ++result_.healthFailures;
        // The pause comes after the request, so requests start every 100 ms plus however long each
        // one took.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace cloudload
