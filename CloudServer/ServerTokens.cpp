#include <cstdio>
#include <random>

#include "CloudServer/detail/ServerState.h"

// Change numbers, the commits that take them and the change tokens that name them.

namespace CloudKit {

using namespace detail;

namespace {

// The id of the commit that took `seq`; 0 when none is known (a number taken
// before commits were marked, or none taken yet).
std::uint64_t commitAt(const Commits& commits, std::uint64_t seq) {
    auto it = commits.upper_bound(seq);
    return it == commits.begin() ? 0 : std::prev(it)->second;
}

std::optional<std::uint64_t> parseNumber(const std::string& text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

std::optional<std::uint64_t> parseHex(const std::string& text) {
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        n = n * 16 + static_cast<std::uint64_t>(digit);
    }
    return n;
}

}  // namespace

// The id of the request's commit, drawn at its first change number (ids
// below 2^53, so every storage's signed 64-bit column holds them).
std::uint64_t CloudServer::State::currentCommit(Request& rq) {
    thread_local std::mt19937_64 random{(static_cast<std::uint64_t>(std::random_device{}()) << 32) ^
                                        std::random_device{}()};
    while (!rq.commitId) rq.commitId = random() >> 11;
    return rq.commitId;
}

// The next change number of a log (a zone's, or with an empty zone name
// the database's), marking the request's commit at its first number there.
std::uint64_t CloudServer::State::takeNumber(Request& rq, const std::string& userId, const std::string& zoneName,
                                             std::uint64_t& seq, Commits& commits) {
    ++seq;
    const std::uint64_t id = currentCommit(rq);
    if (commits.empty() || commits.rbegin()->second != id) {
        commits[seq] = id;
        rq.dirty.commits.insert({userId, zoneName, seq});
    }
    return seq;
}

// "server:kind:epoch:seq.commit:zone"; tokens of an earlier version have
// no ".commit".
std::string CloudServer::State::makeToken(const char* kind, std::uint64_t epoch, std::uint64_t seq,
                                          const Commits& commits, const std::string& zone) const {
    char commit[24];
    std::snprintf(commit, sizeof commit, ".%llx", static_cast<unsigned long long>(commitAt(commits, seq)));
    return serverId + ":" + kind + ":" + std::to_string(epoch) + ":" + std::to_string(seq) + commit + ":" + zone;
}

// Whether the log still holds the change the token was issued at: the
// same commit took its number. A copy put back takes the numbers it
// forgot again, for other changes. A token without a commit (an earlier
// version's) is taken while its number is from before commits were
// marked, as then.
bool CloudServer::State::sameCommit(const Token& token, const Commits& commits) {
    const std::uint64_t at = commitAt(commits, token.seq);
    return token.commit ? *token.commit == at : at == 0;
}

std::optional<Token> CloudServer::State::parseToken(const std::string& text) const {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        auto colon = text.find(':', start);
        if (colon == std::string::npos) return std::nullopt;
        parts.push_back(text.substr(start, colon - start));
        start = colon + 1;
    }
    if (parts[0] != serverId) return std::nullopt;
    auto epoch = parseNumber(parts[2]);
    std::optional<std::uint64_t> commit;
    if (auto dot = parts[3].find('.'); dot != std::string::npos) {
        commit = parseHex(parts[3].substr(dot + 1));
        if (!commit) return std::nullopt;
        parts[3].resize(dot);
    }
    auto seq = parseNumber(parts[3]);
    if (!epoch || !seq) return std::nullopt;
    return Token{parts[1], *epoch, *seq, commit, text.substr(start)};
}

}  // namespace CloudKit
