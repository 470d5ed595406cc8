// The runtime under the wasm2c translation of meshoptimizer's simplifier, and
// the one call the program makes through it.
//
// This replaces wabt's stock runtime, which prints and aborts when a memory
// reservation fails and never releases most of it. Here linear memory is an
// 8 GiB PROT_NONE reservation (any 32-bit address plus a 32-bit offset lands
// inside it), committed page by page as the module grows it, so the translated
// code needs no bounds checks: a stray access faults inside the reservation and
// the fault handler turns it into a trap. Traps unwind with siglongjmp to the
// guard in run_module, which frees the instance and reports a status. Faults
// outside the reservation are not ours and go to whatever handled them before.
//
// Where 8 GiB of address space cannot be had (a process under ulimit -v), the
// same module translated a second time with explicit bounds checks runs in
// the largest reservation that can be had instead: slower, same results.
//
// Threads: every call keeps its instance, reservation and trap target in its
// own frame, found through a thread-local pointer by the trap and the fault
// handler (a fault is delivered to the thread that made it). The handler is
// installed once for the process and never removed, and each thread without
// an alternate signal stack gets one for the length of its call.
#define _GNU_SOURCE
#include "sandbox.h"
#include "sandbox_call.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#define kWasmPageBytes 65536u
#define kGuardedReservationBytes 0x200000000ull
// Smallest reservation worth trying for the bounds-checked module: a small
// request's arrays are taken from it before the call, so it is kept low.
#define kMinCheckedReservationBytes (4ull << 20)
// One page short of 4 GiB, so that the byte size still fits the runtime's u32.
#define kMaxWasmPages 65535u
#define kMaxFuncTypes 64u
#define kMaxFuncTypeArity 32u
#define kSbrkFailed 0xFFFFFFFFu      /* what the module's sbrk returns when memory cannot grow */
#define kGrowFailed 0xFFFFFFFFu      /* what memory.grow returns when it is refused */
#define kAltStackBytes (64u << 10)

typedef struct {
    uint32_t param_count;
    uint32_t result_count;
    wasm_rt_type_t types[kMaxFuncTypeArity];
} func_type;

// Written only while the modules are initialized, once for the process.
static func_type g_func_types[kMaxFuncTypes];
static uint32_t g_func_type_count;

__thread uint32_t qova_wasm_call_depth __attribute__((tls_model("initial-exec")));


// The call this thread is running, if any.
static __thread sandbox_call* t_call __attribute__((tls_model("initial-exec")));

static pthread_once_t g_handler_once = PTHREAD_ONCE_INIT;
static bool g_handler_installed;
// Each translation's module-wide setup, run once under the lock.
#define kMaxModuleSetups 8u
static pthread_mutex_t g_setup_lock = PTHREAD_MUTEX_INITIALIZER;
static void (*g_modules_set_up[kMaxModuleSetups])(void);
static uint32_t g_module_setup_count;
static struct sigaction g_previous_segv;
static struct sigaction g_previous_bus;

void wasm_rt_trap(wasm_rt_trap_t code)
{
    // Only the module traps, and it only runs inside the guard.
    sandbox_call* call = t_call;
    if (call == NULL || !call->guard_active)
        abort();
    siglongjmp(call->trap_target, code == WASM_RT_TRAP_NONE ? WASM_RT_TRAP_UNREACHABLE : (int)code);
}

bool wasm_rt_is_initialized(void)
{
    return true;
}

static bool func_type_matches(const func_type* type, uint32_t param_count, uint32_t result_count,
    const wasm_rt_type_t* types)
{
    if (type->param_count != param_count || type->result_count != result_count)
        return false;
    for (uint32_t i = 0; i < param_count + result_count; ++i)
        if (type->types[i] != types[i])
            return false;
    return true;
}

uint32_t wasm_rt_register_func_type(uint32_t param_count, uint32_t result_count, ...)
{
    if (param_count + result_count > kMaxFuncTypeArity)
        wasm_rt_trap(WASM_RT_TRAP_EXHAUSTION);

    wasm_rt_type_t types[kMaxFuncTypeArity];
    va_list args;
    va_start(args, result_count);
    for (uint32_t i = 0; i < param_count + result_count; ++i)
        types[i] = (wasm_rt_type_t)va_arg(args, int);
    va_end(args);

    for (uint32_t i = 0; i < g_func_type_count; ++i)
        if (func_type_matches(&g_func_types[i], param_count, result_count, types))
            return i + 1;

    if (g_func_type_count == kMaxFuncTypes)
        wasm_rt_trap(WASM_RT_TRAP_EXHAUSTION);
    func_type* added = &g_func_types[g_func_type_count++];
    added->param_count = param_count;
    added->result_count = result_count;
    memcpy(added->types, types, sizeof(wasm_rt_type_t) * (param_count + result_count));
    return g_func_type_count;
}

static void refuse_memory(void)
{
    t_call->memory_refused = true;
    wasm_rt_trap(WASM_RT_TRAP_OOB);
}

// Returns the base of the largest PROT_NONE reservation of at most `wanted`
// bytes, halving down to `least`; its size in *bytes.
static uint8_t* reserve(uint64_t wanted, uint64_t least, uint64_t* bytes)
{
    for (uint64_t size = wanted; size >= least; size /= 2) {
        void* base = mmap(NULL, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base != MAP_FAILED) {
            *bytes = size;
            return (uint8_t*)base;
        }
    }
    return NULL;
}

void wasm_rt_allocate_memory(wasm_rt_memory_t* memory, uint32_t initial_pages, uint32_t max_pages)
{
    memory->data = NULL;
    memory->pages = 0;
    memory->size = 0;
    memory->max_pages = max_pages < kMaxWasmPages ? max_pages : kMaxWasmPages;
    if (initial_pages > memory->max_pages)
        refuse_memory();

    sandbox_call* call = t_call;
    uint64_t reserved = 0;
    if (call->guard_pages) {
        memory->data = reserve(kGuardedReservationBytes, kGuardedReservationBytes, &reserved);
        if (memory->data == NULL) {
            call->guard_reservation_refused = true;
            refuse_memory();
        }
    } else {
        // Bounds checks keep every access below memory->size, so the reservation
        // only needs to hold the pages the module may grow to.
        const uint64_t wanted = (uint64_t)memory->max_pages * kWasmPageBytes;
        memory->data = reserve(wanted, kMinCheckedReservationBytes < wanted ? kMinCheckedReservationBytes : wanted,
            &reserved);
        if (memory->data == NULL)
            refuse_memory();
        if (reserved / kWasmPageBytes < memory->max_pages)
            memory->max_pages = (uint32_t)(reserved / kWasmPageBytes);
    }
    call->reservation_bytes = reserved;
    call->reservation = memory->data;

    if (initial_pages > memory->max_pages ||
        (initial_pages != 0 &&
            mprotect(memory->data, (size_t)initial_pages * kWasmPageBytes, PROT_READ | PROT_WRITE) != 0))
        refuse_memory();
    memory->pages = initial_pages;
    memory->size = initial_pages * kWasmPageBytes;
}

uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* memory, uint32_t delta)
{
    uint32_t old_pages = memory->pages;
    if (delta == 0)
        return old_pages;
    if (delta > memory->max_pages - old_pages) {
        t_call->memory_refused = true;
        return kGrowFailed;
    }
    uint8_t* added = memory->data + (size_t)old_pages * kWasmPageBytes;
    if (mprotect(added, (size_t)delta * kWasmPageBytes, PROT_READ | PROT_WRITE) != 0) {
        t_call->memory_refused = true;
        return kGrowFailed;
    }
    memory->pages = old_pages + delta;
    memory->size = memory->pages * kWasmPageBytes;
    return old_pages;
}

void wasm_rt_free_memory(wasm_rt_memory_t* memory)
{
    if (memory->data != NULL)
        munmap(memory->data, t_call->reservation_bytes);
    memory->data = NULL;
    memory->pages = 0;
    memory->size = 0;
}

void wasm_rt_allocate_funcref_table(wasm_rt_funcref_table_t* table, uint32_t elements, uint32_t max_elements)
{
    table->size = 0;
    table->max_size = max_elements;
    table->data = (wasm_rt_funcref_t*)calloc(elements != 0 ? elements : 1, sizeof(wasm_rt_funcref_t));
    if (table->data == NULL)
        refuse_memory();
    table->size = elements;
}

void wasm_rt_free_funcref_table(wasm_rt_funcref_table_t* table)
{
    free(table->data);
    table->data = NULL;
    table->size = 0;
}

// A fault that no sandbox claims goes where it would have gone without us.
static void pass_on_fault(int signal_number, siginfo_t* info, void* context)
{
    const struct sigaction* previous = signal_number == SIGSEGV ? &g_previous_segv : &g_previous_bus;
    if (previous->sa_flags & SA_SIGINFO) {
        previous->sa_sigaction(signal_number, info, context);
        return;
    }
    if (previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN) {
        previous->sa_handler(signal_number);
        return;
    }
    // A signal sent by kill or raise (si_code <= 0) that was ignored stays
    // ignored; the kernel never lets a real fault be ignored, so it, like any
    // signal under the default action, ends the process as it would have.
    const bool sent = info->si_code <= 0;
    if (previous->sa_handler == SIG_IGN && sent)
        return;
    struct sigaction default_action;
    memset(&default_action, 0, sizeof(default_action));
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, NULL);
    // A fault happens again on return; a sent signal must be sent again.
    if (sent)
        raise(signal_number);
}

static void on_fault(int signal_number, siginfo_t* info, void* context)
{
    sandbox_call* call = t_call;
    if (call != NULL && call->guard_active) {
        const uintptr_t address = (uintptr_t)info->si_addr;
        const uintptr_t base = (uintptr_t)call->reservation;
        if (base != 0 && address >= base && address - base < call->reservation_bytes)
            siglongjmp(call->trap_target, WASM_RT_TRAP_OOB);
    }
    pass_on_fault(signal_number, info, context);
}

static bool install_fault_handler(void)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, &g_previous_segv) != 0)
        return false;
    if (sigaction(SIGBUS, &action, &g_previous_bus) != 0) {
        sigaction(SIGSEGV, &g_previous_segv, NULL);
        return false;
    }
    return true;
}

static void set_up_fault_handler(void)
{
    g_handler_installed = install_fault_handler();
}

static bool set_up_module(const qova_sandbox_module* module)
{
    for (uint32_t k = 0; k < g_module_setup_count; ++k)
        if (g_modules_set_up[k] == module->init_module)
            return true;
    if (g_module_setup_count == kMaxModuleSetups)
        return false;
    module->init_module();
    g_modules_set_up[g_module_setup_count++] = module->init_module;
    return true;
}

static bool set_up_modules(const qova_sandbox_modules* modules)
{
    if (pthread_mutex_lock(&g_setup_lock) != 0)
        return false;
    const bool ready = set_up_module(modules->guarded) && set_up_module(modules->checked);
    pthread_mutex_unlock(&g_setup_lock);
    return ready;
}

// Gives this thread an alternate signal stack for the call where it has none,
// so that the handler runs even when the module has used up the thread's
// stack. Returns the mapping to release afterwards, or NULL when the thread's
// own stack stays; false when none could be had.
static bool ensure_alt_stack(void** ours)
{
    *ours = NULL;
    stack_t current;
    if (sigaltstack(NULL, &current) != 0)
        return false;
    if (!(current.ss_flags & SS_DISABLE))
        return true;
    void* memory = mmap(NULL, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    stack_t alt_stack;
    alt_stack.ss_sp = memory;
    alt_stack.ss_size = kAltStackBytes;
    alt_stack.ss_flags = 0;
    if (sigaltstack(&alt_stack, NULL) != 0) {
        munmap(memory, kAltStackBytes);
        return false;
    }
    *ours = memory;
    return true;
}

static void release_alt_stack(void* ours)
{
    if (ours == NULL)
        return;
    stack_t disabled;
    memset(&disabled, 0, sizeof(disabled));
    disabled.ss_flags = SS_DISABLE;
    sigaltstack(&disabled, NULL);
    munmap(ours, kAltStackBytes);
}

uint32_t sandbox_alloc(const qova_sandbox_module* module, void* instance, uint64_t bytes)
{
    // The module's sbrk reads its argument as a signed 32-bit increment.
    if (bytes > INT32_MAX)
        refuse_memory();
    uint32_t offset = module->sbrk(instance, (uint32_t)bytes);
    if (offset == kSbrkFailed)
        refuse_memory();
    const wasm_rt_memory_t* memory = module->memory(instance);
    if (offset > memory->size || bytes > memory->size - offset)
        wasm_rt_trap(WASM_RT_TRAP_OOB);
    return offset;
}

// Bytes that a strided array really covers: the last element need not span a whole stride.
static uint64_t strided_bytes(size_t count, size_t stride, size_t element_bytes)
{
    return count == 0 ? 0 : (uint64_t)(count - 1) * stride + element_bytes;
}

static bool fits_in_sandbox(const qova_simplify_call* call)
{
    const uint64_t limit = (uint64_t)kMaxWasmPages * kWasmPageBytes;
    if (call->index_count > UINT32_MAX || call->vertex_count > UINT32_MAX ||
        call->vertex_positions_stride > UINT32_MAX || call->vertex_attributes_stride > UINT32_MAX ||
        call->attribute_count > UINT32_MAX || call->target_index_count > UINT32_MAX)
        return false;
    uint64_t total = 8 * 4; // sbrk rounds each of the buffers below up to 4 bytes
    total += 4;
    total += (uint64_t)call->index_count * 4 * 2;
    total += (uint64_t)call->vertex_count * call->vertex_positions_stride;
    total += (uint64_t)call->vertex_count * call->vertex_attributes_stride;
    total += (uint64_t)call->attribute_count * 4;
    total += call->vertex_lock != NULL ? call->vertex_count : 0;
    return total < limit;
}

// The module's answer as the caller may see it: a count of whole triangles no
// greater than the input's, each index below the vertex count.
static bool result_is_possible(const uint8_t* produced, uint32_t count, uint32_t index_count, uint32_t vertex_count)
{
    if (count > index_count || count % 3 != 0)
        return false;
    uint32_t largest = 0;
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t index;
        memcpy(&index, produced + 4 * (size_t)k, sizeof(index));
        largest = index > largest ? index : largest;
    }
    return count == 0 || largest < vertex_count;
}

// Whether `bytes` at `host` lie in the room an open memory handed out.
bool sandbox_in_room(const sandbox_call* state, const uint8_t* heap, const void* host, uint64_t bytes)
{
    const uintptr_t at = (uintptr_t)host;
    const uintptr_t begin = (uintptr_t)heap + state->room_begin, end = (uintptr_t)heap + state->room_end;
    return host != NULL && state->room_end > state->room_begin && at >= begin && at <= end && bytes <= end - at;
}

// Where one of the caller's arrays is in the instance's memory: where it
// already lies, in an open memory's room, or else in `bytes` of room of its
// own, with the `used` bytes the module reads copied in when `copy_in`.
static uint32_t place_array(const qova_sandbox_module* module, sandbox_call* state, const void* host, uint64_t bytes,
    uint64_t used, bool copy_in)
{
    uint8_t* heap = module->memory(state->instance)->data; // never moves: growth only commits more of the reservation
    if (sandbox_in_room(state, heap, host, used))
        return (uint32_t)((const uint8_t*)host - heap);
    const uint32_t at = sandbox_alloc(module, state->instance, bytes);
    if (copy_in && used != 0)
        memcpy(heap + at, host, used);
    return at;
}

static void run_simplify(const qova_sandbox_module* module, sandbox_call* state, const qova_simplify_call* call,
    unsigned int* destination)
{
    void* instance = state->instance;
    const uint32_t vertex_count = (uint32_t)call->vertex_count;
    const uint32_t index_count = (uint32_t)call->index_count;

    // The same buffers in the same order as the library's JavaScript wrapper,
    // but for those already in the instance's memory.
    uint32_t error_at = sandbox_alloc(module, instance, 4);
    uint32_t destination_at =
        place_array(module, state, destination, (uint64_t)index_count * 4, (uint64_t)index_count * 4, false);
    uint32_t positions_at = place_array(module, state, call->vertex_positions,
        (uint64_t)vertex_count * call->vertex_positions_stride,
        strided_bytes(vertex_count, call->vertex_positions_stride, 3 * sizeof(float)), true);
    uint32_t attributes_at = place_array(module, state, call->vertex_attributes,
        (uint64_t)vertex_count * call->vertex_attributes_stride,
        strided_bytes(vertex_count, call->vertex_attributes_stride, call->attribute_count * sizeof(float)), true);
    uint32_t weights_at = place_array(module, state, call->attribute_weights, (uint64_t)call->attribute_count * 4,
        call->attribute_count * sizeof(float), true);
    uint32_t indices_at =
        place_array(module, state, call->indices, (uint64_t)index_count * 4, (uint64_t)index_count * 4, true);
    uint32_t lock_at =
        call->vertex_lock != NULL ? place_array(module, state, call->vertex_lock, vertex_count, vertex_count, true) : 0;

    uint8_t* heap = module->memory(instance)->data;
    uint32_t count = module->simplify(instance, destination_at, indices_at, index_count, positions_at, vertex_count,
        (uint32_t)call->vertex_positions_stride, attributes_at, (uint32_t)call->vertex_attributes_stride, weights_at,
        (uint32_t)call->attribute_count, lock_at, (uint32_t)call->target_index_count, call->target_error,
        call->options, error_at);
    if (!result_is_possible(heap + destination_at, count, index_count, vertex_count))
        wasm_rt_trap(WASM_RT_TRAP_OOB);

    if (heap + destination_at != (uint8_t*)destination)
        memcpy(destination, heap + destination_at, (size_t)count * 4);
    memcpy(&state->error, heap + error_at, sizeof(float));
    state->count = count;
}

#define kFloatExponentBits 0x7f800000u /* all set: infinity or NaN */

// Whether `count` floats at `at` (not necessarily aligned) are all finite.
static bool floats_finite(const uint8_t* at, size_t count)
{
    for (size_t k = 0; k < count; ++k) {
        uint32_t bits;
        memcpy(&bits, at + 4 * k, sizeof(bits));
        if ((bits & kFloatExponentBits) == kFloatExponentBits)
            return false;
    }
    return true;
}

// meshopt_simplifyWithUpdate: indices, positions and attributes are changed in
// place. Everything the caller gets is checked first, so a refused answer
// leaves the caller's arrays as they were; only the vertices the result uses
// are copied back.
static void run_simplify_update(const qova_sandbox_module* module, sandbox_call* state,
    const qova_simplify_call* call, const qova_update_result* result)
{
    void* instance = state->instance;
    const uint32_t vertex_count = (uint32_t)call->vertex_count;
    const uint32_t index_count = (uint32_t)call->index_count;
    const size_t position_stride = call->vertex_positions_stride, attribute_stride = call->vertex_attributes_stride;
    const size_t attribute_bytes = call->attribute_count * sizeof(float);

    // The same buffers in the same order as the library's JavaScript wrapper.
    uint32_t error_at = sandbox_alloc(module, instance, 4);
    uint32_t positions_at = sandbox_alloc(module, instance, (uint64_t)vertex_count * position_stride);
    uint32_t attributes_at = sandbox_alloc(module, instance, (uint64_t)vertex_count * attribute_stride);
    uint32_t weights_at = sandbox_alloc(module, instance, (uint64_t)call->attribute_count * 4);
    uint32_t indices_at = sandbox_alloc(module, instance, (uint64_t)index_count * 4);
    uint32_t lock_at = call->vertex_lock != NULL ? sandbox_alloc(module, instance, vertex_count) : 0;

    uint8_t* heap = module->memory(instance)->data;
    memcpy(heap + positions_at, call->vertex_positions, strided_bytes(vertex_count, position_stride, 3 * sizeof(float)));
    memcpy(heap + attributes_at, call->vertex_attributes, strided_bytes(vertex_count, attribute_stride, attribute_bytes));
    memcpy(heap + weights_at, call->attribute_weights, attribute_bytes);
    memcpy(heap + indices_at, call->indices, (size_t)index_count * 4);
    if (call->vertex_lock != NULL)
        memcpy(heap + lock_at, call->vertex_lock, vertex_count);

    uint32_t count = module->simplify_update(instance, indices_at, index_count, positions_at, vertex_count,
        (uint32_t)position_stride, attributes_at, (uint32_t)attribute_stride, weights_at,
        (uint32_t)call->attribute_count, lock_at, (uint32_t)call->target_index_count, call->target_error,
        call->options, error_at);
    if (!result_is_possible(heap + indices_at, count, index_count, vertex_count))
        wasm_rt_trap(WASM_RT_TRAP_OOB);
    for (uint32_t k = 0; k < count; ++k) {
        uint32_t v;
        memcpy(&v, heap + indices_at + 4 * (size_t)k, sizeof(v));
        if (!floats_finite(heap + positions_at + (size_t)v * position_stride, 3) ||
            !floats_finite(heap + attributes_at + (size_t)v * attribute_stride, call->attribute_count))
            wasm_rt_trap(WASM_RT_TRAP_OOB);
    }

    for (uint32_t k = 0; k < count; ++k) {
        uint32_t v;
        memcpy(&v, heap + indices_at + 4 * (size_t)k, sizeof(v));
        memcpy((uint8_t*)result->vertex_positions + (size_t)v * position_stride,
            heap + positions_at + (size_t)v * position_stride, 3 * sizeof(float));
        if (attribute_bytes != 0)
            memcpy((uint8_t*)result->vertex_attributes + (size_t)v * attribute_stride,
                heap + attributes_at + (size_t)v * attribute_stride, attribute_bytes);
    }
    memcpy(result->indices, heap + indices_at, (size_t)count * 4);
    memcpy(&state->error, heap + error_at, sizeof(float));
    state->count = count;
}

void sandbox_reset_state(const qova_sandbox_module* module, sandbox_call* state)
{
    memset(state->instance, 0, sizeof(state->instance));
    state->guard_active = 0;
    state->reservation = NULL;
    state->reservation_bytes = 0;
    state->guard_pages = module->guard_pages;
    state->memory_refused = false;
    state->guard_reservation_refused = false;
    state->count = 0;
    state->error = 0.0f;
    state->room_begin = 0;
    state->room_end = 0;
}

// Runs `work` on the instance of `state` with its traps caught: 0, or the trap that ended it.
int sandbox_run_guarded(const qova_sandbox_module* module, sandbox_call* state, guarded_work work, void* context)
{
    // A call made from a signal handler that interrupted another comes back to it.
    sandbox_call* outer = t_call;
    const uint32_t outer_depth = wasm_rt_call_stack_depth;
    t_call = state;
    wasm_rt_call_stack_depth = 0;
    state->memory_refused = false;

    int trap = sigsetjmp(state->trap_target, 1);
    if (trap == 0) {
        state->guard_active = 1;
        work(module, state, context);
    }
    state->guard_active = 0;
    t_call = outer;
    wasm_rt_call_stack_depth = outer_depth;
    return trap;
}

// The runtime's release of linear memory reads the reservation from this thread's call.
void sandbox_free_instance(const qova_sandbox_module* module, sandbox_call* state)
{
    sandbox_call* outer = t_call;
    t_call = state;
    module->free_instance(state->instance);
    state->reservation = NULL;
    t_call = outer;
}

qova_sandbox_status sandbox_status_after(const sandbox_call* state, int trap)
{
    if (trap != 0)
        return state->memory_refused ? QOVA_SANDBOX_OUT_OF_MEMORY : QOVA_SANDBOX_TRAP;
    return QOVA_SANDBOX_OK;
}


// `update` set: meshopt_simplifyWithUpdate into it, else the plain call into `destination`.
void sandbox_run_one_call(const qova_sandbox_module* module, sandbox_call* state, void* context)
{
    const call_work* work = (const call_work*)context;
    if (work->instantiate)
        module->instantiate(state->instance);
    if (work->update != NULL)
        run_simplify_update(module, state, work->call, work->update);
    else
        run_simplify(module, state, work->call, work->destination);
}

// One guarded call of one module: a fresh instance, released on every path.
static qova_sandbox_status run_module(const qova_sandbox_module* module, sandbox_call* state,
    const qova_simplify_call* call, unsigned int* destination, const qova_update_result* update)
{
    sandbox_reset_state(module, state);
    call_work work = {true, call, destination, update};
    const int trap = sandbox_run_guarded(module, state, sandbox_run_one_call, &work);
    sandbox_free_instance(module, state);
    return sandbox_status_after(state, trap);
}

bool sandbox_set_up(const qova_sandbox_modules* modules)
{
    return pthread_once(&g_handler_once, set_up_fault_handler) == 0 && g_handler_installed &&
        set_up_modules(modules);
}

// Either call: in an open memory that holds its arrays, else in a fresh
// instance of the guarded module or, where its reservation is refused, of the
// checked one. The update call always runs in a fresh instance: it changes
// its arrays only once the answer is checked.
static qova_sandbox_status run_call(const qova_sandbox_modules* modules, const qova_simplify_call* call,
    unsigned int* destination, const qova_update_result* update, size_t* result_count, float* result_error)
{
    if (!fits_in_sandbox(call))
        return QOVA_SANDBOX_OUT_OF_MEMORY;

    if (!sandbox_set_up(modules))
        return QOVA_SANDBOX_TRAP;

    void* alt_stack = NULL;
    if (!ensure_alt_stack(&alt_stack))
        return QOVA_SANDBOX_OUT_OF_MEMORY;

    qova_sandbox_memory* memory = update == NULL ? sandbox_memory_holding(modules, call, destination) : NULL;
    sandbox_call fresh;
    sandbox_call* state = memory != NULL ? sandbox_memory_call(memory) : &fresh;
    qova_sandbox_status status;
    if (memory != NULL) {
        status = sandbox_run_in_memory(memory, call, destination);
    } else {
        status = run_module(modules->guarded, &fresh, call, destination, update);
        if (status == QOVA_SANDBOX_OUT_OF_MEMORY && fresh.guard_reservation_refused)
            status = run_module(modules->checked, &fresh, call, destination, update);
    }
    release_alt_stack(alt_stack);

    if (status == QOVA_SANDBOX_OK) {
        *result_count = state->count;
        *result_error = state->error;
    }
    return status;
}

qova_sandbox_status qova_sandbox_simplify(const qova_sandbox_modules* modules, const qova_simplify_call* call,
    unsigned int* destination, size_t* result_count, float* result_error)
{
    return run_call(modules, call, destination, NULL, result_count, result_error);
}

qova_sandbox_status qova_sandbox_simplify_update(const qova_sandbox_modules* modules, const qova_simplify_call* call,
    const qova_update_result* result, size_t* result_count, float* result_error)
{
    return run_call(modules, call, NULL, result, result_count, result_error);
}
