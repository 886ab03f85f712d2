/*
 * Writes and reads the journal file of framed log records. encode archives a log and encrypts its
 * first target token, frame lays that out as a checksummed record, and append writes the record at
 * the end of the file, taking back whatever part a failed write left. readRecords loads the whole
 * file, walks it record by record and resynchronises on the magic after damage, so one bad record
 * costs only its own bytes. One descriptor, opened in append mode by the constructor, is shared by
 * every method; when the open failed, each method returns false, empty or zero.
 */
#include "DerAvedur/DerAvedur/Internals/Storage/DAVLogJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "DerAvedur/DerAvedur/Shared/Util/DAVLogger.h"
#include "DerAvedur/DerAvedur/Shared/Util/DAVUtility.h"
#include "Platform/Foundation/KeyedArchiver.h"

namespace {

constexpr const char* kTag = kDAVDerAvedurLogTag;
// Every record starts with these four bytes; readRecords uses them both to check a record's start
// and to find the next record after damage.
constexpr char kMagic[4] = {'D', 'A', 'V', 'J'};
// Magic (4), payload length (4) and checksum (4); the payload follows directly.
constexpr std::size_t kHeaderSize = 12;
// Sequence, flags and token length, the part of every payload before the token; a payload shorter
// than this is rejected on read.
constexpr std::size_t kFixedPayloadSize = 8 + 8 + 4;

// Appends the low `bytes` bytes of value, least significant first: 0x0102 with bytes 4 gives 02 01
// 00 00.
void putLE(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reverses putLE; readRecords checks that `bytes` bytes are in the buffer before each call.
std::uint64_t getLE(const unsigned char* in, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}

// CRC-32 from zlib, started from 0; callers pass only the payload, so the header is not part of
// the sum.
std::uint32_t checksum(const unsigned char* data, std::size_t size) {
    return static_cast<std::uint32_t>(::crc32(0L, data, static_cast<uInt>(size)));
}

}  // namespace

DAVLogJournal::DAVLogJournal(std::string path) : path_(std::move(path)) {
    // O_APPEND makes every write land at the current end, even after truncate; a failed open
    // leaves fd_ at -1, which every method checks.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) DAVLogError(kTag, "Could not open the log journal \"%s\": %s.", path_.c_str(), std::strerror(errno));
}

DAVLogJournal::~DAVLogJournal() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<DAVLogJournal::Encoded> DAVLogJournal::encode(const std::shared_ptr<DAVLog>& log) {
    // A log that is not a Foundation::Coding cannot be archived and yields nothing, as does a
    // failed archive.
    auto object = std::dynamic_pointer_cast<Foundation::Coding>(log);
    if (!object) return std::nullopt;
    auto archive = DAVUtility::archiveKeyedData(Foundation::Value(object));
    if (!archive) return std::nullopt;
    Encoded encoded{std::move(*archive), std::nullopt};
    // The token never lies in the file in plain text, as in the store.
    const std::set<std::string> tokens = log->transmissionTargetTokens();
    // A std::set iterates in order, so only its first (least) token is kept; a failed encryption
    // drops the whole encoding rather than journalling the log without its token.
    if (!tokens.empty()) {
        encoded.encryptedToken = encrypter_.encryptString(*tokens.begin());
        if (!encoded.encryptedToken) return std::nullopt;
    }
    return encoded;
}

std::string DAVLogJournal::frame(std::uint64_t sequence, DAVFlags flags, const Encoded& encoded) {
    const std::string token = encoded.encryptedToken.value_or("");
    // Worked size: no token and a 100-byte archive give a payload of 20 + 0 + 100 = 120 bytes and
    // a record of 132.
    const std::size_t payloadSize = kFixedPayloadSize + token.size() + encoded.archive.size();
    std::string out;
    out.reserve(kHeaderSize + payloadSize);
    out.append(kMagic, sizeof kMagic);
    putLE(out, payloadSize, 4);
    putLE(out, 0, 4);  // checksum, filled in below
    putLE(out, sequence, 8);
    putLE(out, flags, 8);
    putLE(out, token.size(), 4);
    out += token;
    out.append(reinterpret_cast<const char*>(encoded.archive.data()), encoded.archive.size());
    // The CRC covers byte 12 to the end, then overwrites the placeholder in bytes 8 to 11,
    // little-endian.
    const std::uint32_t sum = checksum(reinterpret_cast<const unsigned char*>(out.data()) + kHeaderSize, payloadSize);
    for (int i = 0; i < 4; ++i) out[8 + static_cast<std::size_t>(i)] = static_cast<char>((sum >> (8 * i)) & 0xFF);
    return out;
}

bool DAVLogJournal::append(const std::string& framed) {
    if (fd_ < 0) return false;
    // Payloads over kMaxPayloadSize are refused here, since readRecords would reject them as
    // damage anyway.
    if (framed.size() - kHeaderSize > kMaxPayloadSize) return false;
    // One write: a kill can tear only this record, never an earlier one.
    std::size_t written = 0;
    // write may take fewer bytes than asked, so the loop continues from where it stopped; an EINTR
    // retries without counting.
    while (written < framed.size()) {
        const ssize_t n = ::write(fd_, framed.data() + written, framed.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Said once per cause, not once per log.
            const int cause = n < 0 ? errno : -1;
            if (cause != lastAppendError_)
                DAVLogError(kTag, "Could not append to the log journal \"%s\": %s.", path_.c_str(),
                            n < 0 ? std::strerror(errno) : "nothing written");
            lastAppendError_ = cause;
            // A record cut short is taken back: the next one then starts clean.
            if (written > 0) {
                // With O_APPEND the torn part is the last `written` bytes, so cutting the file to
                // its size minus them removes exactly that part; if fstat fails, size() is 0 and
                // nothing is cut.
                const std::size_t end = size();
                if (end >= written && ::ftruncate(fd_, static_cast<off_t>(end - written)) != 0)
                    lastAppendError_ = errno;
            }
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    // Clearing the remembered cause lets the next failure be logged again, even one with the same
    // cause.
    lastAppendError_ = 0;
    return true;
}

std::vector<DAVLogJournal::Record> DAVLogJournal::readRecords(std::size_t* skippedBytes, bool keepUndecodable,
                                                              std::uint64_t after) {
    std::vector<Record> records;
    std::size_t skipped = 0;
    std::string bytes;
    if (fd_ >= 0) {
        // pread reads at an explicit offset and leaves the descriptor's position alone; the whole
        // file is gathered in memory before parsing, and a read error stops gathering and parses
        // what was read.
        char buffer[65536];
        off_t offset = 0;
        for (;;) {
            const ssize_t n = ::pread(fd_, buffer, sizeof buffer, offset);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
            offset += n;
        }
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t at = 0;
    // A record that does not check out is skipped up to the next one that does.
    auto resync = [&] {
        const std::size_t from = at;
        at = bytes.size();
        // Searching from at + 1 always moves forward; with no magic left, at becomes the end and
        // all the rest counts as skipped. Example: damage at offset 0 with the next magic at 40
        // adds 40 to skipped.
        for (std::size_t next = from + 1; next + sizeof kMagic <= bytes.size(); ++next)
            if (std::memcmp(data + next, kMagic, sizeof kMagic) == 0) {
                at = next;
                break;
            }
        skipped += at - from;
    };
    while (at < bytes.size()) {
        // Fewer than 12 bytes left is a torn tail; it is skipped through resync like any other
        // damage.
        if (bytes.size() - at < kHeaderSize || std::memcmp(data + at, kMagic, sizeof kMagic) != 0) {
            resync();
            continue;
        }
        const std::uint64_t size = getLE(data + at + 4, 4);
        const auto sum = static_cast<std::uint32_t>(getLE(data + at + 8, 4));
        // The header check above guarantees bytes.size() - at >= kHeaderSize, so this subtraction
        // cannot wrap; a false magic inside a payload fails the length or CRC test and resyncs
        // again.
        if (size < kFixedPayloadSize || size > kMaxPayloadSize || size > bytes.size() - at - kHeaderSize ||
            checksum(data + at + kHeaderSize, size) != sum) {
            resync();
            continue;
        }
        const unsigned char* payload = data + at + kHeaderSize;
        Record record;
        record.sequence = getLE(payload, 8);
        record.flags = getLE(payload + 8, 8);
        const std::uint64_t tokenSize = getLE(payload + 16, 4);
        // at moves past the record before the checks below, so a record rejected from here on is
        // skipped whole.
        at += kHeaderSize + size;
        // A token length that runs past the payload makes the record unreadable even though its
        // CRC matched.
        if (tokenSize > size - kFixedPayloadSize) {
            skipped += kHeaderSize + size;
            continue;
        }
        // Records already folded are passed over without decoding and are not counted as skipped.
        if (record.sequence <= after) continue;
        const unsigned char* archive = payload + kFixedPayloadSize + tokenSize;
        Foundation::Data archiveData(archive, payload + static_cast<std::size_t>(size));
        Foundation::Value object = DAVUtility::unarchiveKeyedData(archiveData, keepUndecodable);
        if (object.isObject()) record.log = std::dynamic_pointer_cast<DAVLog>(object.asObject());
        if (!record.log && !keepUndecodable) {
            DAVLogError(kTag, "A record of the log journal \"%s\" holds no log; it is skipped.", path_.c_str());
            skipped += kHeaderSize + size;
            continue;
        }
        // With keepUndecodable the raw archive is kept so the record can be carried on unchanged.
        if (!record.log) record.archive = std::move(archiveData);
        if (tokenSize > 0) {
            const std::string token(reinterpret_cast<const char*>(payload + kFixedPayloadSize),
                                    static_cast<std::size_t>(tokenSize));
            std::optional<std::string> plain = encrypter_.decryptString(token);
            // A token that fails to decrypt is logged and dropped; the record is still returned,
            // only without its token.
            if (!plain)
                DAVLogError(kTag, "Failed to decrypt the target token of a journalled log.");
            else if (record.log)
                record.log->addTransmissionTargetToken(*plain);
            else
                record.token = std::move(plain);
        }
        records.push_back(std::move(record));
    }
    if (skippedBytes) *skippedBytes = skipped;
    return records;
}

bool DAVLogJournal::truncate() {
    if (fd_ < 0) return false;
    // The next append then starts at offset 0, since the descriptor always writes at the end.
    if (::ftruncate(fd_, 0) != 0) {
        DAVLogError(kTag, "Could not empty the log journal \"%s\": %s.", path_.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

std::size_t DAVLogJournal::size() const {
    struct stat info {};
    // A closed file and a failed fstat both read as 0, the same as an empty file.
    if (fd_ < 0 || ::fstat(fd_, &info) != 0) return 0;
    return static_cast<std::size_t>(info.st_size);
}
