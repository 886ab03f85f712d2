/*
 * Looks up and applies compact unwind encodings from an image's "__unwind_info" section to step a
 * crashed thread from one frame to its caller. vxcrash_async_cfe_frame_reader drives the path: it
 * finds the image holding the pc, maps the section, builds a reader, finds the function's 32-bit
 * encoding with vxcrash_async_cfe_reader_find_pc, decodes it per CPU with
 * vxcrash_async_cfe_entry_init, and rebuilds the caller's registers with
 * vxcrash_async_cfe_entry_apply. The lookup is two binary searches, one over the first-level index
 * and one over a regular or compressed second-level page, all through bounds-checked reads of the
 * mapped section. Registers saved by x86 frameless functions are packed as a permutation code,
 * which the encode and decode functions convert to and from lists of numbers 1..6.
 */
#include "CrashReporter/VXCrashCompactUnwind.h"

#include <elf.h>

namespace {

// Bits 24..27 of an encoding select its mode; each decoder shifts them down to a value 0..15.
constexpr uint32_t kModeMask = 0x0F000000;
// Values of the first 32-bit word of a second-level page, telling which entry layout follows.
constexpr uint32_t kPageKindRegular = 2;
constexpr uint32_t kPageKindCompressed = 3;
// Return-address register number set for ARM64 frameless entries, so apply takes the return
// address from a register rather than from the stack.
constexpr uint32_t kArm64LinkRegister = 30;

// Finds the last entry whose key is at or below pc among count entries, with
// the key of entry i given by keyAt (false when unreadable). Only entries
// 0..count-1 are ever read.
template <typename KeyAt>
vxcrash_error_t search(uint64_t pc, uint32_t count, KeyAt keyAt, uint32_t *found) {
    // With no entries there is nothing to bracket pc, so the search fails before reading anything.
    if (count == 0) return VXCRASH_ENOTFOUND;
    int64_t low = 0;
    int64_t high = (int64_t)count - 1;
    while (low <= high) {
        // Example with keys 0x100, 0x200, 0x300: pc 0x250 probes index 1, finds 0x250 below the
        // next key 0x300 and returns 1; pc 0x50 narrows to index 0 and returns ENOTFOUND; pc 0x350
        // moves low to 2 and returns 2 because it is the last entry.
        int64_t mid = (low + high) / 2;
        uint64_t midKey;
        // An unreadable key aborts with EINVAL rather than ENOTFOUND, so callers can tell a
        // damaged table from a pc that is simply not covered.
        if (!keyAt((uint32_t)mid, &midKey)) return VXCRASH_EINVAL;
        if (pc > midKey) {
            // When mid is the last entry there is no next key to read; pc above it belongs to this
            // entry.
            if (mid == high) {
                *found = (uint32_t)mid;
                return VXCRASH_ESUCCESS;
            }
            uint64_t nextKey;
            // Reading mid + 1 is in range because mid < high <= count - 1 at this point.
            if (!keyAt((uint32_t)(mid + 1), &nextKey)) return VXCRASH_EINVAL;
            if (pc < nextKey) {
                *found = (uint32_t)mid;
                return VXCRASH_ESUCCESS;
            }
            low = mid + 1;
        } else if (pc < midKey) {
            // Returning here keeps high from becoming -1 and reports that pc lies before the first
            // entry.
            if (mid == 0) return VXCRASH_ENOTFOUND;
            high = mid - 1;
        } else {
            *found = (uint32_t)mid;
            return VXCRASH_ESUCCESS;
        }
    }
    return VXCRASH_ENOTFOUND;
}

template <typename T>
bool read_at(const vxcrash_async_mobject_t *mobj, uint64_t offset, T *out) {
    // The async read takes a signed offset, so offsets above INT64_MAX are refused rather than
    // wrapped to negative.
    if (offset > (uint64_t)INT64_MAX) return false;
    return vxcrash::async::read(mobj, mobj->address, (int64_t)offset, out) == VXCRASH_ESUCCESS;
}

// Checks that a whole table of offset..offset+length maps inside the section before entries are
// read one by one; a zero length still needs the offset itself to map.
bool range_ok(const vxcrash_async_mobject_t *mobj, uint64_t offset, uint64_t length) {
    if (offset > (uint64_t)INT64_MAX || length > SIZE_MAX) return false;
    return vxcrash_async_mobject_remap_address(mobj, mobj->address, (int64_t)offset, (size_t)length) != nullptr;
}

// Field values 0..6 of an x86-64 encoding; 0 yields no register, and 7 makes the encoding invalid.
bool map_register_x86_64(uint32_t field, uint32_t *reg) {
    static const uint32_t map[] = {VXCRASH_ASYNC_CFE_NO_REGISTER,
                                   VXCRASH_X86_64_RBX,
                                   VXCRASH_X86_64_R12,
                                   VXCRASH_X86_64_R13,
                                   VXCRASH_X86_64_R14,
                                   VXCRASH_X86_64_R15,
                                   VXCRASH_X86_64_RBP};
    if (field > 6) return false;
    *reg = map[field];
    return true;
}

bool map_register_x86(uint32_t field, uint32_t *reg) {
    static const uint32_t map[] = {VXCRASH_ASYNC_CFE_NO_REGISTER,
                                   VXCRASH_X86_EBX,
                                   VXCRASH_X86_ECX,
                                   VXCRASH_X86_EDX,
                                   VXCRASH_X86_EDI,
                                   VXCRASH_X86_ESI,
                                   VXCRASH_X86_EBP};
    if (field > 6) return false;
    *reg = map[field];
    return true;
}

// w is the saved-word size, 8 on x86-64 and 4 on x86, and scales each word count in the encoding.
vxcrash_error_t decode_x86(vxcrash_async_cfe_entry_t *entry, uint32_t encoding, bool is64) {
    const int64_t w = is64 ? 8 : 4;
    bool (*mapRegister)(uint32_t, uint32_t *) = is64 ? map_register_x86_64 : map_register_x86;
    uint32_t mode = (encoding & kModeMask) >> 24;
    // Set before the switch so that every x86 mode reports the return address as stored on the
    // stack.
    entry->return_address_register = VXCRASH_ASYNC_CFE_NO_REGISTER;
    switch (mode) {
        case 0:
            entry->type = VXCRASH_ASYNC_CFE_ENTRY_TYPE_NONE;
            return VXCRASH_ESUCCESS;
        case 1: {
            entry->type = VXCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_PTR;
            // Bits 16..23 count words below the frame pointer where the saved registers begin; a
            // field of 2 on x86-64 gives -16.
            entry->stack_offset = -w * (int64_t)((encoding >> 16) & 0xFF);
            // Five 3-bit register fields, lowest first, are read until one is zero. Example:
            // 0x0011 gives field 1 (RBX) then field 2 (R12), so register_count becomes 2.
            uint32_t regs = encoding & 0x7FFF;
            for (uint32_t i = 0; i < 5; ++i) {
                uint32_t remaining = regs >> (3 * i);
                if (remaining == 0) break;
                if (!mapRegister(remaining & 7, &entry->register_list[i])) return VXCRASH_EINVAL;
                entry->register_count = i + 1;
            }
            return VXCRASH_ESUCCESS;
        }
        case 2:
        case 3: {
            if (mode == 2) {
                entry->type = VXCRASH_ASYNC_CFE_ENTRY_TYPE_FRAMELESS_IMMD;
                // Mode 2 stores the stack size in words, so a field of 4 on x86-64 means 32 bytes.
                entry->stack_offset = w * (int64_t)((encoding >> 16) & 0xFF);
            } else {
                entry->type = VXCRASH_ASYNC_CFE_ENTRY_TYPE_FRAMELESS_INDIRECT;
                // Mode 3 stores the byte offset, from the function start, of the instruction
                // immediate that holds the stack size; stack_adjust is the extra size in words
                // from bits 13..15 added to it in apply.
                entry->stack_offset = (int64_t)((encoding >> 16) & 0xFF);
                entry->stack_adjust = (uint32_t)w * ((encoding >> 13) & 7);
            }
            // Bits 10..12 give the saved-register count; the permutation code in bits 0..9 gives
            // their order. A count of 7 fails in the decode call with EINVAL.
            uint32_t count = (encoding & 0x1C00) >> 10;
            uint32_t numbers[6];
            vxcrash_error_t err = vxcrash_async_cfe_register_decode_permutation(encoding & 0x3FF, count, numbers);
            if (err != VXCRASH_ESUCCESS) return err;
            for (uint32_t i = 0; i < count; ++i) {
                if (!mapRegister(numbers[i], &entry->register_list[i])) return VXCRASH_EINVAL;
            }
            entry->register_count = count;
            return VXCRASH_ESUCCESS;
        }
        case 4:
            entry->type = VXCRASH_ASYNC_CFE_ENTRY_TYPE_DWARF;
            entry->stack_offset = (int64_t)(encoding & 0x00FFFFFF);
            return VXCRASH_ESUCCESS;
        default:
            return VXCRASH_ENOTSUP;
    }
}

// Each set flag bit in 0x01..0x10 appends one register pair in table order, x27/x28 first; five
// pairs give at most the ten slots of register_list. The count starts from the zero set by
// vxcrash_async_cfe_entry_init.
void arm64_register_pairs(vxcrash_async_cfe_entry_t *entry, uint32_t encoding) {
    static const struct {
        uint32_t flag;
        uint32_t first;
        uint32_t second;
    } pairs[] = {{0x10, 27, 28}, {0x08, 25, 26}, {0x04, 23, 24}, {0x02, 21, 22}, {0x01, 19, 20}};
    for (const auto &pair : pairs) {
        if ((encoding & pair.flag) != 0) {
            entry->register_list[entry->register_count++] = pair.first;
            entry->register_list[entry->register_count++] = pair.second;
        }
    }
}

vxcrash_error_t decode_arm64(vxcrash_async_cfe_entry_t *entry, uint32_t encoding) {
    uint32_t mode = (encoding & kModeMask) >> 24;
    entry->return_address_register = VXCRASH_ASYNC_CFE_NO_REGISTER;
    switch (mode) {
        case 0:
            entry->type = VXCRASH_ASYNC_CFE_ENTRY_TYPE_NONE;
            return VXCRASH_ESUCCESS;
        case 2:
            entry->type = VXCRASH_ASYNC_CFE_ENTRY_TYPE_FRAMELESS_IMMD;
            // Bits 12..23 count 16-byte units, so a field of 3 means a 48-byte frame.
            entry->stack_offset = 16 * (int64_t)((encoding >> 12) & 0xFFF);
            entry->return_address_register = kArm64LinkRegister;
            arm64_register_pairs(entry, encoding);
            return VXCRASH_ESUCCESS;
        case 3:
            entry->type = VXCRASH_ASYNC_CFE_ENTRY_TYPE_DWARF;
            entry->stack_offset = (int64_t)(encoding & 0x00FFFFFF);
            return VXCRASH_ESUCCESS;
        case 4:
            entry->type = VXCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_PTR;
            arm64_register_pairs(entry, encoding);
            // Saved pairs sit just below the frame pointer; with two pairs, four registers, the
            // list starts at fp - 32.
            entry->stack_offset = -8 * (int64_t)entry->register_count;
            return VXCRASH_ESUCCESS;
        default:
            return VXCRASH_ENOTSUP;
    }
}

// Reads one saved word of width 8 or 4 from the task, widening a 32-bit value with zeros; the
// status goes to err so callers can return it as is.
bool read_word(vxcrash_async_task_t *task, uintptr_t address, size_t width, vxcrash_greg_t *value,
               vxcrash_error_t *err) {
    if (width == 8) {
        uint64_t v;
        *err = vxcrash_async_task_read_uint64(task, address, 0, &v);
        *value = v;
    } else {
        uint32_t v;
        *err = vxcrash_async_task_read_uint32(task, address, 0, &v);
        *value = v;
    }
    return *err == VXCRASH_ESUCCESS;
}

// Maps the ELF machine field to a CPU type; 0 for any other machine makes
// vxcrash_async_cfe_reader_init fail with ENOTSUP.
uint32_t cpu_type_for_machine(uint16_t machine) {
    switch (machine) {
        case EM_X86_64:
            return VXCRASH_CPU_TYPE_X86_64;
        case EM_386:
            return VXCRASH_CPU_TYPE_X86;
        case EM_AARCH64:
            return VXCRASH_CPU_TYPE_ARM64;
        default:
            return 0;
    }
}

}  // namespace

vxcrash_error_t vxcrash_async_cfe_reader_init(vxcrash_async_cfe_reader_t *reader, const vxcrash_async_mobject_t *mobj,
                                              uint32_t cpu_type) {
    if (cpu_type != VXCRASH_CPU_TYPE_X86 && cpu_type != VXCRASH_CPU_TYPE_X86_64 && cpu_type != VXCRASH_CPU_TYPE_ARM64)
        return VXCRASH_ENOTSUP;
    // The memory object is copied into the reader, so later lookups use the reader's copy.
    reader->mobj = *mobj;
    reader->cpu_type = cpu_type;
    // The header must map in full before it is copied; a section shorter than the header gives
    // EINVAL.
    const void *header = vxcrash_async_mobject_remap_address(mobj, mobj->address, 0, sizeof(reader->header));
    if (header == nullptr) return VXCRASH_EINVAL;
    vxcrash_async_memcpy(&reader->header, header, sizeof(reader->header));
    // Only version 1 headers are read; any other version returns ENOTSUP.
    if (reader->header.version != 1) return VXCRASH_ENOTSUP;
    return VXCRASH_ESUCCESS;
}

vxcrash_error_t vxcrash_async_cfe_reader_find_pc(const vxcrash_async_cfe_reader_t *reader, uint64_t pc,
                                                 uint64_t *function_base, uint32_t *encoding) {
    const vxcrash_async_mobject_t *mobj = &reader->mobj;
    const auto &hdr = reader->header;

    // The common-encodings table is checked at 4 bytes an entry before any lookup, even if the pc
    // resolves to a page-local encoding.
    if (!range_ok(mobj, hdr.common_encodings_offset, (uint64_t)hdr.common_encodings_count * 4)) return VXCRASH_EINVAL;
    if (hdr.index_count == 0) return VXCRASH_ENOTFOUND;
    // First-level entries are 12 bytes: function offset, then second-level page offset; the third
    // word is not read here.
    if (!range_ok(mobj, hdr.index_offset, (uint64_t)hdr.index_count * 12)) return VXCRASH_EINVAL;

    // First level: every entry but the closing sentinel.
    auto firstLevelKey = [&](uint32_t i, uint64_t *key) {
        uint32_t v;
        if (!read_at(mobj, (uint64_t)hdr.index_offset + (uint64_t)i * 12, &v)) return false;
        *key = v;
        return true;
    };
    uint32_t first;
    // Searching index_count - 1 entries means a pc at or past the last real entry still matches
    // it, since search returns the last entry for a pc above all keys.
    vxcrash_error_t err = search(pc, hdr.index_count - 1, firstLevelKey, &first);
    if (err != VXCRASH_ESUCCESS) return err;

    uint64_t entryAt = (uint64_t)hdr.index_offset + (uint64_t)first * 12;
    uint32_t firstFunction, pageOffset;
    if (!read_at(mobj, entryAt, &firstFunction) || !read_at(mobj, entryAt + 4, &pageOffset)) return VXCRASH_EINVAL;
    // A zero page offset means the matched range has no second-level page.
    if (pageOffset == 0) return VXCRASH_ENOTFOUND;

    uint32_t kind;
    // The page's first word is its kind; each layout below keeps its own field offsets after it.
    if (!read_at(mobj, pageOffset, &kind)) return VXCRASH_EINVAL;

    if (kind == kPageKindCompressed) {
        uint16_t entriesOffset, entryCount, encodingsOffset, encodingsCount;
        if (!read_at(mobj, (uint64_t)pageOffset + 4, &entriesOffset) ||
            !read_at(mobj, (uint64_t)pageOffset + 6, &entryCount) ||
            !read_at(mobj, (uint64_t)pageOffset + 8, &encodingsOffset) ||
            !read_at(mobj, (uint64_t)pageOffset + 10, &encodingsCount))
            return VXCRASH_EINVAL;
        // Compressed entries are 4 bytes: the low 24 bits are the function's offset from the
        // first-level function, the high 8 bits index an encoding.
        uint64_t entries = (uint64_t)pageOffset + entriesOffset;
        if (!range_ok(mobj, entries, (uint64_t)entryCount * 4)) return VXCRASH_EINVAL;
        auto key = [&](uint32_t i, uint64_t *out) {
            uint32_t v;
            if (!read_at(mobj, entries + (uint64_t)i * 4, &v)) return false;
            *out = (uint64_t)firstFunction + (v & 0x00FFFFFF);
            return true;
        };
        uint32_t found;
        err = search(pc, entryCount, key, &found);
        if (err != VXCRASH_ESUCCESS) return err;
        uint32_t value;
        if (!read_at(mobj, entries + (uint64_t)found * 4, &value)) return VXCRASH_EINVAL;
        uint32_t index = value >> 24;
        uint32_t enc;
        // Indices below the common count read the shared table; the rest read the page's own
        // table. With 10 common encodings, index 12 reads local entry 2 at pageOffset +
        // encodingsOffset + 8.
        if (index < hdr.common_encodings_count) {
            if (!read_at(mobj, (uint64_t)hdr.common_encodings_offset + (uint64_t)index * 4, &enc))
                return VXCRASH_EINVAL;
        } else {
            uint32_t local = index - hdr.common_encodings_count;
            // A local index past the page's encoding count is rejected instead of reading beyond
            // the table.
            if (local >= encodingsCount) return VXCRASH_EINVAL;
            if (!read_at(mobj, (uint64_t)pageOffset + encodingsOffset + (uint64_t)local * 4, &enc))
                return VXCRASH_EINVAL;
        }
        *function_base = (uint64_t)firstFunction + (value & 0x00FFFFFF);
        *encoding = enc;
        return VXCRASH_ESUCCESS;
    }

    if (kind == kPageKindRegular) {
        uint16_t entriesOffset, entryCount;
        if (!read_at(mobj, (uint64_t)pageOffset + 4, &entriesOffset) ||
            !read_at(mobj, (uint64_t)pageOffset + 6, &entryCount))
            return VXCRASH_EINVAL;
        // Regular entries are 8 bytes: the function offset, then its encoding, both absolute
        // rather than relative to the first-level function.
        uint64_t entries = (uint64_t)pageOffset + entriesOffset;
        if (!range_ok(mobj, entries, (uint64_t)entryCount * 8)) return VXCRASH_EINVAL;
        auto key = [&](uint32_t i, uint64_t *out) {
            uint32_t v;
            if (!read_at(mobj, entries + (uint64_t)i * 8, &v)) return false;
            *out = v;
            return true;
        };
        uint32_t found;
        err = search(pc, entryCount, key, &found);
        if (err != VXCRASH_ESUCCESS) return err;
        uint32_t function, enc;
        if (!read_at(mobj, entries + (uint64_t)found * 8, &function) ||
            !read_at(mobj, entries + (uint64_t)found * 8 + 4, &enc))
            return VXCRASH_EINVAL;
        *function_base = function;
        *encoding = enc;
        return VXCRASH_ESUCCESS;
    }

    // Any page kind other than regular or compressed is treated as damaged data.
    return VXCRASH_EINVAL;
}

// The reader owns no resources to release.
void vxcrash_async_cfe_reader_free(vxcrash_async_cfe_reader_t *) {}

vxcrash_error_t vxcrash_async_cfe_entry_init(vxcrash_async_cfe_entry_t *entry, uint32_t cpu_type, uint32_t encoding) {
    // Zeroing gives register_count, stack_offset and stack_adjust the value 0 for every mode that
    // leaves them unset.
    vxcrash_async_memset(entry, 0, sizeof(*entry));
    entry->cpu_type = cpu_type;
    // Unused slots hold NO_REGISTER so apply skips them when restoring.
    for (uint32_t &slot : entry->register_list) slot = VXCRASH_ASYNC_CFE_NO_REGISTER;
    switch (cpu_type) {
        case VXCRASH_CPU_TYPE_X86_64:
            return decode_x86(entry, encoding, true);
        case VXCRASH_CPU_TYPE_X86:
            return decode_x86(entry, encoding, false);
        case VXCRASH_CPU_TYPE_ARM64:
            return decode_arm64(entry, encoding);
        default:
            return VXCRASH_ENOTSUP;
    }
}

vxcrash_async_cfe_entry_type_t vxcrash_async_cfe_entry_type(const vxcrash_async_cfe_entry_t *entry) {
    return entry->type;
}

void vxcrash_async_cfe_entry_free(vxcrash_async_cfe_entry_t *) {}

// Encodes each register as its rank among the numbers not yet used, in mixed radix 6, 5, 4, 3, 2.
// Example: registers {3, 1} give digits 2 and 0, so 5 * 2 + 0 = 10. Counts of 0 or above 6 return
// 0.
uint32_t vxcrash_async_cfe_register_encode_permutation(const uint32_t *registers, uint32_t count) {
    if (count == 0 || count > 6) return 0;
    uint32_t digits[6] = {0, 0, 0, 0, 0, 0};
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t smaller = 0;
        for (uint32_t j = 0; j < i; ++j) {
            if (registers[j] < registers[i]) ++smaller;
        }
        digits[i] = registers[i] - 1 - smaller;
    }
    switch (count) {
        case 6:
        case 5:
            // For six registers the last digit is always 0 because one number is left, so counts 5
            // and 6 share weights.
            return 120 * digits[0] + 24 * digits[1] + 6 * digits[2] + 2 * digits[3] + digits[4];
        case 4:
            return 60 * digits[0] + 12 * digits[1] + 3 * digits[2] + digits[3];
        case 3:
            return 20 * digits[0] + 4 * digits[1] + digits[2];
        case 2:
            return 5 * digits[0] + digits[1];
        default:
            return digits[0];
    }
}

vxcrash_error_t vxcrash_async_cfe_register_decode_permutation(uint32_t permutation, uint32_t count,
                                                              uint32_t *registers) {
    // Count 0 succeeds without writing any register; counts above 6 cannot be represented.
    if (count > 6) return VXCRASH_EINVAL;
    if (count == 0) return VXCRASH_ESUCCESS;
    uint32_t digits[6] = {0, 0, 0, 0, 0, 0};
    // Splits the code back into digits with the same weights as the encoder. Example: 10 with
    // count 2 gives 10 / 5 = 2 and 10 % 5 = 0, which select 3 and then 1.
    uint32_t p = permutation;
    switch (count) {
        case 6:
        case 5:
            digits[0] = p / 120;
            p %= 120;
            digits[1] = p / 24;
            p %= 24;
            digits[2] = p / 6;
            p %= 6;
            digits[3] = p / 2;
            digits[4] = p & 1;
            digits[5] = 0;
            break;
        case 4:
            digits[0] = p / 60;
            p %= 60;
            digits[1] = p / 12;
            p %= 12;
            digits[2] = p / 3;
            digits[3] = p % 3;
            break;
        case 3:
            digits[0] = p / 20;
            p %= 20;
            digits[1] = p / 4;
            digits[2] = p % 4;
            break;
        case 2:
            digits[0] = p / 5;
            digits[1] = p % 5;
            break;
        default:
            digits[0] = p;
            break;
    }
    bool used[7] = {false, false, false, false, false, false, false};
    for (uint32_t i = 0; i < count; ++i) {
        // The (digit + 1)-th number from 1 to 6 not used yet.
        uint32_t remaining = digits[i];
        uint32_t chosen = 0;
        for (uint32_t n = 1; n <= 6; ++n) {
            if (used[n]) continue;
            if (remaining == 0) {
                chosen = n;
                break;
            }
            --remaining;
        }
        // A digit larger than the count of numbers left selects nothing; count 1 with code 7 asks
        // for a seventh number and fails with EINVAL.
        if (chosen == 0) return VXCRASH_EINVAL;
        used[chosen] = true;
        registers[i] = chosen;
    }
    return VXCRASH_ESUCCESS;
}

vxcrash_error_t vxcrash_async_cfe_entry_apply(vxcrash_async_task_t *task, uint64_t function_address,
                                              const vxcrash_async_thread_state_t *thread_state,
                                              const vxcrash_async_cfe_entry_t *entry,
                                              vxcrash_async_thread_state_t *new_thread_state) {
    // The registers of an entry are numbered for its own CPU; ARM64 states do not exist here.
    if (entry->cpu_type != thread_state->cpu_type) return VXCRASH_ENOTSUP;

    // w is the width of one saved register and of each stack word read below.
    const size_t w = vxcrash_async_thread_state_get_greg_size(thread_state);
    vxcrash_async_thread_state_copy(new_thread_state, thread_state);
    // The copy keeps callee-saved registers from the current frame; volatile ones are cleared
    // because their caller values cannot be recovered.
    vxcrash_async_thread_state_clear_volatile_regs(new_thread_state);
    // Clearing the flags removes EXACT_PC, so the frame reader treats the new ip as a return
    // address and subtracts 1 next time.
    new_thread_state->flags = 0;

    uintptr_t savedBase = 0;
    vxcrash_error_t err = VXCRASH_ESUCCESS;
    switch (entry->type) {
        case VXCRASH_ASYNC_CFE_ENTRY_TYPE_FRAMELESS_IMMD:
        case VXCRASH_ASYNC_CFE_ENTRY_TYPE_FRAMELESS_INDIRECT: {
            if (!vxcrash_async_thread_state_has_reg(thread_state, VXCRASH_REG_SP)) return VXCRASH_ENOTFOUND;
            uint64_t stackSize = (uint64_t)entry->stack_offset;
            if (entry->type == VXCRASH_ASYNC_CFE_ENTRY_TYPE_FRAMELESS_INDIRECT) {
                uint32_t immediate;
                err = vxcrash_async_task_read_uint32(task, function_address, entry->stack_offset, &immediate);
                if (err != VXCRASH_ESUCCESS) return err;
                // The stack size comes from the immediate read at function_address + stack_offset,
                // plus stack_adjust bytes.
                stackSize = (uint64_t)immediate + entry->stack_adjust;
            }
            uint64_t sp = vxcrash_async_thread_state_get_reg(thread_state, VXCRASH_REG_SP);
            uint64_t newSp;
            // The caller's sp is this frame's sp plus its stack size; a wrap past 2^64 is
            // rejected.
            if (__builtin_add_overflow(sp, stackSize, &newSp)) return VXCRASH_EINVAL;
            uint64_t registersSize = (uint64_t)entry->register_count * w;
            vxcrash_greg_t ip;
            if (entry->return_address_register == VXCRASH_ASYNC_CFE_NO_REGISTER) {
                // Return address is the top word of the frame with the saved registers below it.
                // Example on x86-64: sp 0x1000, size 0x30, two registers give newSp 0x1030, ip
                // read at 0x1028, registers at 0x1018 and 0x1020.
                if (newSp < w + registersSize) return VXCRASH_EINVAL;
                if (!read_word(task, newSp - w, w, &ip, &err)) return err;
                savedBase = newSp - w - registersSize;
            } else {
                // The return address comes from a register, which must be within the state's
                // register count and present in it.
                if (entry->return_address_register >= vxcrash_async_thread_state_get_reg_count(thread_state) ||
                    !vxcrash_async_thread_state_has_reg(thread_state, entry->return_address_register))
                    return VXCRASH_ENOTFOUND;
                if (newSp < registersSize) return VXCRASH_EINVAL;
                ip = vxcrash_async_thread_state_get_reg(thread_state, entry->return_address_register);
                // Without a stacked return address the saved registers end exactly at the caller's
                // sp.
                savedBase = newSp - registersSize;
            }
            vxcrash_async_thread_state_set_reg(new_thread_state, VXCRASH_REG_SP, newSp);
            vxcrash_async_thread_state_set_reg(new_thread_state, VXCRASH_REG_IP, ip);
            break;
        }
        case VXCRASH_ASYNC_CFE_ENTRY_TYPE_FRAME_PTR: {
            if (!vxcrash_async_thread_state_has_reg(thread_state, VXCRASH_REG_FP)) return VXCRASH_ENOTFOUND;
            uint64_t fp = vxcrash_async_thread_state_get_reg(thread_state, VXCRASH_REG_FP);
            uint64_t newSp;
            // The caller's sp lies past the saved frame pointer and return address: 2 * w above
            // fp.
            if (__builtin_add_overflow(fp, 2 * w, &newSp)) return VXCRASH_EINVAL;
            vxcrash_greg_t newFp, ip;
            // [fp] holds the caller's frame pointer and [fp + w] the return address; a failed read
            // returns its status through err.
            if (!read_word(task, fp, w, &newFp, &err) || !read_word(task, fp + w, w, &ip, &err)) return err;
            // Saved registers start at fp plus the negative stack_offset. Example on x86-64: fp
            // 0x2000, offset -16, two registers are read from 0x1FF0 and 0x1FF8.
            if (!vxcrash_async_address_apply_offset(fp, entry->stack_offset, &savedBase)) return VXCRASH_EINVAL;
            vxcrash_async_thread_state_set_reg(new_thread_state, VXCRASH_REG_SP, newSp);
            vxcrash_async_thread_state_set_reg(new_thread_state, VXCRASH_REG_FP, newFp);
            vxcrash_async_thread_state_set_reg(new_thread_state, VXCRASH_REG_IP, ip);
            break;
        }
        default:
            // DWARF and NONE entries cannot be applied here; the frame reader reports them as
            // ENOFRAME.
            return VXCRASH_ENOTSUP;
    }

    // Registers are read in list order from consecutive words starting at savedBase, lowest
    // address first.
    for (uint32_t i = 0; i < entry->register_count && i < VXCRASH_ASYNC_CFE_SAVED_REGISTER_MAX; ++i) {
        uint32_t reg = entry->register_list[i];
        if (reg == VXCRASH_ASYNC_CFE_NO_REGISTER) continue;
        // A register number beyond the state's count fails the whole step rather than being
        // skipped.
        if (reg >= vxcrash_async_thread_state_get_reg_count(thread_state)) return VXCRASH_EINVAL;
        vxcrash_greg_t value;
        if (!read_word(task, savedBase + (uint64_t)i * w, w, &value, &err)) return err;
        vxcrash_async_thread_state_set_reg(new_thread_state, reg, value);
    }
    return VXCRASH_ESUCCESS;
}

vxcrash_async_frame_cursor_error_t vxcrash_async_cfe_frame_reader(vxcrash_async_task_t *task,
                                                                  vxcrash_async_image_list_t *image_list,
                                                                  const vxcrash_async_thread_state_t *current_frame,
                                                                  const vxcrash_async_thread_state_t *previous_frame,
                                                                  vxcrash_async_thread_state_t *next_frame) {
    // Without an ip there is no pc to look up, so the frame is reported as bad.
    if (!vxcrash_async_thread_state_has_reg(current_frame, VXCRASH_REG_IP)) return VXCRASH_FRAME_EBADFRAME;
    // Most systems have no image with the section: pass the turn on at once.
    if (image_list != nullptr && __atomic_load_n(&image_list->unwind_info_count, __ATOMIC_RELAXED) == 0)
        return VXCRASH_FRAME_ENOTSUP;
    uint64_t pc = vxcrash_async_thread_state_get_reg(current_frame, VXCRASH_REG_IP);
    // A zero pc marks the end of the chain; another reader may still handle it.
    if (pc == 0) return VXCRASH_FRAME_ENOTSUP;
    // A caller's pc is a return address, which may already lie in the next function.
    if (previous_frame != nullptr && (current_frame->flags & VXCRASH_THREAD_STATE_EXACT_PC) == 0) pc -= 1;

    // The image list is marked as being read before any image is used; if that fails the step is
    // declined. Every later path reaches the release below through the do-while.
    if (image_list == nullptr || !vxcrash_async_image_list_try_set_reading(image_list)) return VXCRASH_FRAME_ENOTSUP;

    vxcrash_async_frame_cursor_error_t result = VXCRASH_FRAME_ENOTSUP;
    do {
        const vxcrash_async_image_t *image = vxcrash_async_image_list_image_for_address(image_list, pc);
        if (image == nullptr) break;
        vxcrash_async_mobject_t section;
        // Images without this section end the lookup with ENOTSUP so another frame reader can try.
        if (vxcrash_async_image_map_section(image, "__TEXT", "__unwind_info", &section) != VXCRASH_ESUCCESS) break;
        vxcrash_async_cfe_reader_t reader;
        if (vxcrash_async_cfe_reader_init(&reader, &section, cpu_type_for_machine(image->machine)) !=
            VXCRASH_ESUCCESS) {
            // A section that exists but cannot be read as version 1 for a known CPU is reported as
            // invalid.
            result = VXCRASH_FRAME_EINVAL;
            break;
        }
        uint64_t functionBase;
        uint32_t encoding;
        // The section stores offsets from the image header, so the pc is made image-relative first
        // and the function base is added back after.
        if (vxcrash_async_cfe_reader_find_pc(&reader, pc - image->header_address, &functionBase, &encoding) !=
            VXCRASH_ESUCCESS)
            break;
        vxcrash_async_cfe_entry_t entry;
        if (vxcrash_async_cfe_entry_init(&entry, reader.cpu_type, encoding) != VXCRASH_ESUCCESS) break;
        // An encoding of mode 0 says the function has no frame to unwind.
        if (entry.type == VXCRASH_ASYNC_CFE_ENTRY_TYPE_NONE) {
            result = VXCRASH_FRAME_ENOFRAME;
            break;
        }
        uint64_t functionStart;
        if (__builtin_add_overflow((uint64_t)image->header_address, functionBase, &functionStart)) {
            result = VXCRASH_FRAME_EINVAL;
            break;
        }
        // Any failure in apply, including DWARF entries, is reported as ENOFRAME rather than
        // passed to other readers.
        result =
            vxcrash_async_cfe_entry_apply(task, functionStart, current_frame, &entry, next_frame) == VXCRASH_ESUCCESS
                ? VXCRASH_FRAME_ESUCCESS
                : VXCRASH_FRAME_ENOFRAME;
    } while (false);

    // Releases the reading mark taken above on every path that reached the do-while.
    vxcrash_async_image_list_set_reading(image_list, false);
    return result;
}
