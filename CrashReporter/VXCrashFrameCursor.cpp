#include "CrashReporter/VXCrashFrameCursor.h"

#include "CrashReporter/VXCrashAsyncThreadParking.h"
#include "CrashReporter/VXCrashCompactUnwind.h"
#include "CrashReporter/VXCrashDwarfUnwind.h"

const char *vxcrash_frame_strerror(int error) {
    switch (error) {
        case VXCRASH_FRAME_ESUCCESS:
            return "No error";
        case VXCRASH_FRAME_EUNKNOWN:
            return "Unknown error";
        case VXCRASH_FRAME_ENOFRAME:
            return "No frames are available";
        case VXCRASH_FRAME_EBADFRAME:
            return "Corrupted frame";
        case VXCRASH_FRAME_ENOTSUP:
            return "Operation not supported";
        case VXCRASH_FRAME_EINVAL:
            return "Invalid argument";
        case VXCRASH_FRAME_EINTERNAL:
            return "Internal error";
        case VXCRASH_FRAME_EBADREG:
            return "Invalid register";
    }
    return "Unhandled error code";
}

vxcrash_error_t vxcrash_async_frame_cursor_init(vxcrash_async_frame_cursor_t *cursor, vxcrash_async_task_t *task,
                                                const vxcrash_async_thread_state_t *thread_state,
                                                vxcrash_async_image_list_t *image_list) {
    cursor->task = task;
    cursor->image_list = image_list;
    cursor->depth = 0;
    // Without an image that carries compact unwind data (none on this
    // system) that reader passes every frame on: a pc with a kept row is the
    // DWARF reader's, and the cursor applies it itself (x86-64 rows).
    cursor->steps_in_place =
        (image_list == nullptr || __atomic_load_n(&image_list->unwind_info_count, __ATOMIC_RELAXED) == 0) &&
        thread_state->cpu_type == VXCRASH_CPU_TYPE_X86_64;
    cursor->step.row.pc = 0;
    cursor->code.start = cursor->code.end = 0;
    vxcrash_async_memset(&cursor->prev_frame, 0, sizeof(cursor->prev_frame));
    cursor->prev_frame.stack_direction = thread_state->stack_direction;
    cursor->prev_frame.cpu_type = thread_state->cpu_type;
    cursor->prev_frame.greg_width = thread_state->greg_width;
    vxcrash_async_thread_state_copy(&cursor->frame, thread_state);
    return VXCRASH_ESUCCESS;
}

vxcrash_error_t vxcrash_async_frame_cursor_thread_init(vxcrash_async_frame_cursor_t *cursor, vxcrash_async_task_t *task,
                                                       pid_t thread, vxcrash_async_image_list_t *image_list) {
    vxcrash_async_thread_state_t state;
    if (!vxcrash_async_thread_parking_get_state(thread, &state)) return VXCRASH_EINTERNAL;
    return vxcrash_async_frame_cursor_init(cursor, task, &state, image_list);
}

namespace {

// 1: pc lies in an executable segment of a loaded image (its range goes to
// *range when given); 0: it does not; -1: unknown (no list, or the list could
// not be taken).
int pc_in_code(vxcrash_async_task_t *task, vxcrash_async_image_list_t *image_list, uint64_t pc,
               vxcrash_async_code_range_t *range = nullptr) {
    // The walk's images do not change while it runs: ranges found once stay,
    // and those found by earlier walks with the same images too.
    vxcrash_async_code_range_t found;
    bool known = false;
    for (const vxcrash_async_code_range_t &met : task->code_ranges) {
        if (pc - met.start < met.end - met.start) {
            if (range != nullptr) *range = met;
            return 1;
        }
    }
    if (image_list == nullptr) return -1;
    if (task->unwind_cache != nullptr)
        known = vxcrash_async_unwind_cache_find_code(
            task->unwind_cache, __atomic_load_n(&image_list->generation, __ATOMIC_ACQUIRE), pc, &found);
    if (!known) {
        if (!vxcrash_async_image_list_try_set_reading(image_list)) return -1;
        const uint64_t generation = image_list->generation;
        known = vxcrash_async_image_list_code_contains(image_list, (uintptr_t)pc, &found.start, &found.end);
        vxcrash_async_image_list_set_reading(image_list, false);
        if (!known) return 0;
        if (task->unwind_cache != nullptr) vxcrash_async_unwind_cache_keep_code(task->unwind_cache, generation, &found);
    }
    task->code_ranges[task->next_code_range] = found;
    task->next_code_range = (task->next_code_range + 1) % VXCRASH_CODE_RANGES;
    if (range != nullptr) *range = found;
    return 1;
}

// A call through a null or garbage pointer leaves the pc outside every
// image, with the return address the call pushed on top of the stack
// (x86-64): the caller's frame is that address, one word up.
vxcrash_async_frame_cursor_error_t return_from_top_of_stack(vxcrash_async_task_t *task,
                                                            const vxcrash_async_thread_state_t *current,
                                                            vxcrash_async_thread_state_t *next) {
    if (vxcrash_async_thread_state_get_greg_size(current) != 8 ||
        !vxcrash_async_thread_state_has_reg(current, VXCRASH_REG_SP))
        return VXCRASH_FRAME_ENOFRAME;
    uint64_t sp = vxcrash_async_thread_state_get_reg(current, VXCRASH_REG_SP);
    uint64_t ip;
    if (vxcrash_async_task_memcpy(task, sp, 0, &ip, sizeof(ip)) != VXCRASH_ESUCCESS) return VXCRASH_FRAME_ENOFRAME;
    vxcrash_async_thread_state_copy(next, current);
    vxcrash_async_thread_state_clear_volatile_regs(next);
    next->flags = 0;
    vxcrash_async_thread_state_set_reg(next, VXCRASH_REG_SP, sp + 8);
    vxcrash_async_thread_state_set_reg(next, VXCRASH_REG_IP, ip);
    return VXCRASH_FRAME_ESUCCESS;
}

}  // namespace

vxcrash_async_frame_cursor_error_t vxcrash_async_frame_cursor_next_with_readers(
    vxcrash_async_frame_cursor_t *cursor, const vxcrash_async_frame_reader_t *readers, size_t reader_count) {
    if (cursor->depth == 0) {
        cursor->depth = 1;
        return VXCRASH_FRAME_ESUCCESS;
    }
    const vxcrash_async_thread_state_t *previous = cursor->depth == 1 ? nullptr : &cursor->prev_frame;

    vxcrash_async_thread_state_t next;
    vxcrash_async_frame_cursor_error_t err = VXCRASH_FRAME_ENOTSUP;
    bool found = false;
    if (cursor->depth == 1 && vxcrash_async_thread_state_has_reg(&cursor->frame, VXCRASH_REG_IP) &&
        pc_in_code(cursor->task, cursor->image_list,
                   vxcrash_async_thread_state_get_reg(&cursor->frame, VXCRASH_REG_IP)) == 0) {
        err = return_from_top_of_stack(cursor->task, &cursor->frame, &next);
        found = err == VXCRASH_FRAME_ESUCCESS;
    } else {
        for (size_t i = 0; i < reader_count; ++i) {
            err = readers[i](cursor->task, cursor->image_list, &cursor->frame, previous, &next);
            if (err == VXCRASH_FRAME_ESUCCESS) {
                found = true;
                break;
            }
        }
    }
    if (!found) return err;

    // An instruction pointer in the first page is the end of the stack; one
    // outside every image's code is garbage, not a caller to follow.
    if (!vxcrash_async_thread_state_has_reg(&next, VXCRASH_REG_IP)) return VXCRASH_FRAME_ENOFRAME;
    uint64_t ip = vxcrash_async_thread_state_get_reg(&next, VXCRASH_REG_IP);
    if (ip <= 0x1000 || pc_in_code(cursor->task, cursor->image_list, ip) == 0) return VXCRASH_FRAME_ENOFRAME;
    // The same pc and stack pointer again: the walk would only repeat itself.
    if (ip == vxcrash_async_thread_state_get_reg(&cursor->frame, VXCRASH_REG_IP) &&
        vxcrash_async_thread_state_has_reg(&next, VXCRASH_REG_SP) &&
        vxcrash_async_thread_state_has_reg(&cursor->frame, VXCRASH_REG_SP) &&
        vxcrash_async_thread_state_get_reg(&next, VXCRASH_REG_SP) ==
            vxcrash_async_thread_state_get_reg(&cursor->frame, VXCRASH_REG_SP))
        return VXCRASH_FRAME_ENOFRAME;

    vxcrash_async_thread_state_copy(&cursor->prev_frame, &cursor->frame);
    vxcrash_async_thread_state_copy(&cursor->frame, &next);
    cursor->depth++;
    return VXCRASH_FRAME_ESUCCESS;
}

namespace {

constexpr uint64_t kX86_64CalleeSaved = (1ull << VXCRASH_X86_64_RBX) | (1ull << VXCRASH_X86_64_RSP) |
                                        (1ull << VXCRASH_X86_64_RBP) | (1ull << VXCRASH_X86_64_R12) |
                                        (1ull << VXCRASH_X86_64_R13) | (1ull << VXCRASH_X86_64_R14) |
                                        (1ull << VXCRASH_X86_64_R15);
constexpr uint64_t kPointers = (1ull << VXCRASH_REG_IP) | (1ull << VXCRASH_REG_FP) | (1ull << VXCRASH_REG_SP);

__attribute__((no_sanitize("address", "thread"))) inline uint64_t stack_word(uint64_t address) {
    uint64_t value;
    __builtin_memcpy(&value, reinterpret_cast<const void *>((uintptr_t)address), 8);
    return value;
}

// Makes the row kept for pc (by this walk, or across walks) the cursor's
// prepared step; false (nothing prepared) when there is none or it cannot be
// applied in place.
bool prepare_step(vxcrash_async_frame_cursor_t *cursor, uint64_t pc) {
    vxcrash_async_frame_step_t &step = cursor->step;
    const vxcrash_async_unwind_row_t &row = step.row;
    const vxcrash_async_task_t *task = cursor->task;
    if (!vxcrash_async_dwarf_copy_kept_row(cursor->task, cursor->image_list, pc, &step.row)) {
        step.row.pc = 0;
        return false;
    }
    // The CFAs for which every word the row reads, [cfa + low, cfa + high +
    // 8), lies in [readable_start, readable_end): memory known readable stays
    // so for the whole walk, so the bounds hold while the row does.
    const bool hasReturn = (row.flags & VXCRASH_UNWIND_ROW_NO_RETURN) == 0;
    int64_t low = hasReturn ? row.return_offset : INT32_MAX;
    int64_t high = hasReturn ? row.return_offset : INT32_MIN;
    uint64_t saved = 0;
    bool usable = row.cfa_register < VXCRASH_X86_64_REG_COUNT && row.saved_count <= VXCRASH_UNWIND_ROW_SAVED;
    for (uint32_t i = 0; usable && i < row.saved_count; ++i) {
        usable = row.saved_registers[i] < VXCRASH_X86_64_REG_COUNT;
        saved |= 1ull << (row.saved_registers[i] & 63);
        low = row.saved_offsets[i] < low ? row.saved_offsets[i] : low;
        high = row.saved_offsets[i] > high ? row.saved_offsets[i] : high;
    }
    if (low > high) low = high = 0;  // reads nothing
    const uint64_t span = (uint64_t)(high - low) + 8;
    if (!usable || task->readable_end <= task->readable_start || task->readable_end - task->readable_start < span) {
        step.row.pc = 0;
        return false;
    }
    step.cfa_low = task->readable_start - (uint64_t)low;
    step.cfa_span = task->readable_end - task->readable_start - span;
    // The caller keeps the callee-saved registers, gets the saved ones, and
    // loses what the row makes undefined; its stack and instruction pointers
    // are always known.
    step.keep_valid = kX86_64CalleeSaved & ~(uint64_t)row.undefined_registers;
    step.set_valid = (saved & ~(uint64_t)row.undefined_registers) | (1ull << VXCRASH_REG_SP) | (1ull << VXCRASH_REG_IP);
    step.flags = (row.flags & VXCRASH_UNWIND_ROW_SIGNAL_FRAME) != 0 ? VXCRASH_THREAD_STATE_EXACT_PC : 0;
    return true;
}

// The prepared step applied to the frame: the caller's registers written in
// place, the pointers of the frame walked before kept for the readers.
// Makes the checks the cursor makes of a reader's answer; with kSure false it
// leaves anything but a plain step to the caller (false, nothing changed):
// a caller's pc outside the code range met last, the end of the walk.
template <bool kSure>
inline bool apply_step(vxcrash_async_frame_cursor_t *cursor, vxcrash_async_frame_cursor_error_t *result) {
    const vxcrash_async_frame_step_t &step = cursor->step;
    const vxcrash_async_unwind_row_t &row = step.row;
    vxcrash_async_thread_state_t *frame = &cursor->frame;
    const uint64_t valid = frame->valid_regs;
    if (((valid >> row.cfa_register) & 1) == 0) return false;
    const uint64_t cfa = frame->regs[row.cfa_register] + (uint64_t)(int64_t)row.cfa_offset;
    if (cfa - step.cfa_low > step.cfa_span) return false;
    *result = VXCRASH_FRAME_ENOFRAME;
    if ((row.flags & VXCRASH_UNWIND_ROW_NO_RETURN) != 0) return kSure;
    const uint64_t ip = stack_word(cfa + (uint64_t)(int64_t)row.return_offset);
    const uint64_t oldIp = frame->regs[VXCRASH_REG_IP];
    const uint64_t oldSp = frame->regs[VXCRASH_REG_SP];
    if (ip == oldIp) {
        // A recursion: the pc was found in code for this frame already. The
        // same stack pointer too: the walk would only repeat itself.
        if (cfa == oldSp && (valid & (1ull << VXCRASH_REG_SP)) != 0) return kSure;
    } else if (ip - cursor->code.start >= cursor->code.end - cursor->code.start) {
        // An instruction pointer in the first page is the end of the stack;
        // one outside every image's code is garbage, not a caller to follow.
        if (!kSure) return false;
        if (ip <= 0x1000) return true;
        int inCode = pc_in_code(cursor->task, cursor->image_list, ip, &cursor->code);
        if (inCode == 0) return true;
        if (inCode < 0) return false;
    }

    // All a reader looks at in the frame walked before (its CPU fields were
    // set when the cursor was made).
    vxcrash_async_thread_state_t *previous = &cursor->prev_frame;
    previous->valid_regs = valid & kPointers;
    previous->regs[VXCRASH_REG_IP] = oldIp;
    previous->regs[VXCRASH_REG_FP] = frame->regs[VXCRASH_REG_FP];
    previous->regs[VXCRASH_REG_SP] = oldSp;

    for (uint32_t i = 0; i < row.saved_count; ++i)
        frame->regs[row.saved_registers[i]] = stack_word(cfa + (uint64_t)(int64_t)row.saved_offsets[i]);
    frame->regs[VXCRASH_REG_SP] = cfa;
    frame->regs[VXCRASH_REG_IP] = ip;
    frame->valid_regs = (valid & step.keep_valid) | step.set_valid;
    frame->flags = step.flags;
    cursor->depth++;
    *result = VXCRASH_FRAME_ESUCCESS;
    return true;
}

// Every step but another one with the prepared row: a row kept for the pc
// (by this walk, or across walks) is prepared and applied in place when it
// can be; the readers take the step otherwise.
__attribute__((noinline)) vxcrash_async_frame_cursor_error_t next_step(vxcrash_async_frame_cursor_t *cursor) {
    vxcrash_async_thread_state_t *frame = &cursor->frame;
    if (cursor->steps_in_place && cursor->depth != 0 && vxcrash_async_thread_state_has_reg(frame, VXCRASH_REG_IP) &&
        frame->regs[VXCRASH_REG_IP] != 0) {
        const uint64_t ip = frame->regs[VXCRASH_REG_IP];
        // A return address may be its function's last byte plus one; the
        // first frame's pc is where it stopped (as the readers take it).
        bool first = cursor->depth == 1;
        uint64_t pc = first || (frame->flags & VXCRASH_THREAD_STATE_EXACT_PC) != 0 ? ip : ip - 1;
        if (!first || pc_in_code(cursor->task, cursor->image_list, ip) == 1) {
            vxcrash_async_frame_cursor_error_t result;
            if (prepare_step(cursor, pc) && apply_step<true>(cursor, &result)) return result;
        }
    }
    static const vxcrash_async_frame_reader_t readers[] = {
        vxcrash_async_cfe_frame_reader,
        vxcrash_async_dwarf_frame_reader,
        vxcrash_async_fp_frame_reader,
    };
    return vxcrash_async_frame_cursor_next_with_readers(cursor, readers, sizeof(readers) / sizeof(readers[0]));
}

}  // namespace

vxcrash_async_frame_cursor_error_t vxcrash_async_frame_cursor_next(vxcrash_async_frame_cursor_t *cursor) {
    // Another frame at the pc of the step before (a recursion): its row is
    // prepared, and most of the checks were made for the step before.
    const vxcrash_async_thread_state_t *frame = &cursor->frame;
    const uint64_t ip = frame->regs[VXCRASH_REG_IP];
    vxcrash_async_frame_cursor_error_t result;
    if (cursor->step.row.pc != 0 && (frame->valid_regs & (1ull << VXCRASH_REG_IP)) != 0 &&
        ip - 1 + (frame->flags & VXCRASH_THREAD_STATE_EXACT_PC) == cursor->step.row.pc &&
        apply_step<false>(cursor, &result))
        return result;
    return next_step(cursor);
}

const char *vxcrash_async_frame_cursor_get_regname(const vxcrash_async_frame_cursor_t *cursor,
                                                   vxcrash_regnum_t regnum) {
    return vxcrash_async_thread_state_get_reg_name(&cursor->frame, regnum);
}

size_t vxcrash_async_frame_cursor_get_regcount(const vxcrash_async_frame_cursor_t *cursor) {
    return vxcrash_async_thread_state_get_reg_count(&cursor->frame);
}

void vxcrash_async_frame_cursor_free(vxcrash_async_frame_cursor_t *cursor) {
    // Nothing is held: the task record belongs to the caller.
    cursor->task = nullptr;
}

vxcrash_async_frame_cursor_error_t vxcrash_async_fp_frame_reader(vxcrash_async_task_t *task,
                                                                 vxcrash_async_image_list_t *,
                                                                 const vxcrash_async_thread_state_t *current_frame,
                                                                 const vxcrash_async_thread_state_t *previous_frame,
                                                                 vxcrash_async_thread_state_t *next_frame) {
    if (!vxcrash_async_thread_state_has_reg(current_frame, VXCRASH_REG_FP)) return VXCRASH_FRAME_EBADFRAME;
    vxcrash_greg_t fp = vxcrash_async_thread_state_get_reg(current_frame, VXCRASH_REG_FP);
    if (fp == 0) return VXCRASH_FRAME_ENOFRAME;

    // Frames must move strictly toward the stack's base, or the chain loops.
    uint32_t direction = vxcrash_async_thread_state_get_stack_direction(current_frame);
    auto towards_base = [direction](vxcrash_greg_t from, vxcrash_greg_t to) {
        return direction == VXCRASH_STACK_DIRECTION_UP ? to < from : to > from;
    };
    if (previous_frame != nullptr && vxcrash_async_thread_state_has_reg(previous_frame, VXCRASH_REG_FP)) {
        vxcrash_greg_t prev = vxcrash_async_thread_state_get_reg(previous_frame, VXCRASH_REG_FP);
        if (prev != fp && !towards_base(prev, fp)) return VXCRASH_FRAME_EBADFRAME;
    }
    // The frame record lies at or above the stack pointer.
    if (vxcrash_async_thread_state_has_reg(current_frame, VXCRASH_REG_SP)) {
        vxcrash_greg_t sp = vxcrash_async_thread_state_get_reg(current_frame, VXCRASH_REG_SP);
        if (fp != sp && !towards_base(sp, fp)) return VXCRASH_FRAME_EBADFRAME;
    }

    size_t width = vxcrash_async_thread_state_get_greg_size(current_frame);
    vxcrash_greg_t newFp = 0;
    vxcrash_greg_t newIp = 0;
    if (width == 8) {
        uint64_t words[2];
        if (vxcrash_async_task_memcpy(task, fp, 0, words, sizeof(words)) != VXCRASH_ESUCCESS)
            return VXCRASH_FRAME_EBADFRAME;
        newFp = words[0];
        newIp = words[1];
    } else {
        uint32_t words[2];
        if (vxcrash_async_task_memcpy(task, fp, 0, words, sizeof(words)) != VXCRASH_ESUCCESS)
            return VXCRASH_FRAME_EBADFRAME;
        newFp = words[0];
        newIp = words[1];
    }
    // A caller's record lies beyond this one (0 ends the chain).
    if (newFp != 0 && !towards_base(fp, newFp)) return VXCRASH_FRAME_EBADFRAME;

    vxcrash_async_thread_state_copy(next_frame, current_frame);
    vxcrash_async_thread_state_clear_all_regs(next_frame);
    next_frame->flags = 0;
    vxcrash_async_thread_state_set_reg(next_frame, VXCRASH_REG_FP, newFp);
    vxcrash_async_thread_state_set_reg(next_frame, VXCRASH_REG_IP, newIp);
    // The caller's stack pointer is just past the record (saved fp, return
    // address), so the DWARF reader can take the next frame again.
    uint64_t record = 2 * (uint64_t)width;
    vxcrash_async_thread_state_set_reg(next_frame, VXCRASH_REG_SP,
                                       direction == VXCRASH_STACK_DIRECTION_UP ? fp - record : fp + record);
    return VXCRASH_FRAME_ESUCCESS;
}
