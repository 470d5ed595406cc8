// The runtime under the wasm2c translation of meshoptimizer's simplifier, and
// the one call the program makes through it.
//
// This replaces wabt's stock runtime, which prints and aborts when a memory
// reservation fails and never releases most of it. Here linear memory is an
// 8 GiB PROT_NONE reservation (any 32-bit address plus a 32-bit offset lands
// inside it), committed page by page as the module grows it, so the translated
// code needs no bounds checks: a stray access faults inside the reservation and
// the fault handler turns it into a trap. Traps unwind with siglongjmp to the
// guard in run_module, which frees the instance and reports a status. Faults outside the reservation are not ours and are left to crash.
//
// Where 8 GiB of address space cannot be had (a process under ulimit -v), the
// same module translated a second time with explicit bounds checks runs in
// the largest reservation that can be had instead: slower, same results.
#define _GNU_SOURCE
#include "sandbox.h"

#include "meshopt_simplifier_checked_wasm.h"
#include "meshopt_simplifier_wasm.h"

#include <setjmp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#define kWasmPageBytes 65536u
#define kGuardedReservationBytes 0x200000000ull
// Smallest reservation worth trying for the bounds-checked module.
#define kMinCheckedReservationBytes (16ull << 20)
// One page short of 4 GiB, so that the byte size still fits the runtime's u32.
#define kMaxWasmPages 65535u
#define kMaxFuncTypes 64u
#define kMaxFuncTypeArity 32u
#define kSbrkFailed 0xFFFFFFFFu      /* what the module's sbrk returns when memory cannot grow */
#define kGrowFailed 0xFFFFFFFFu      /* what memory.grow returns when it is refused */

typedef struct {
    uint32_t param_count;
    uint32_t result_count;
    wasm_rt_type_t types[kMaxFuncTypeArity];
} func_type;

static func_type g_func_types[kMaxFuncTypes];
static uint32_t g_func_type_count;

uint32_t wasm_rt_call_stack_depth;

static sigjmp_buf g_trap_target;
static volatile sig_atomic_t g_guard_active;
static uint8_t* volatile g_reservation;
static volatile uint64_t g_reservation_bytes;
static int g_memory_refused;
static int g_guard_reservation_refused;
static bool g_guard_pages; // the running module relies on guard pages rather than bounds checks

static char g_alt_stack[1 << 16];
static stack_t g_previous_alt_stack;
static struct sigaction g_previous_segv;
static struct sigaction g_previous_bus;

void wasm_rt_trap(wasm_rt_trap_t code)
{
    // Only the module traps, and it only runs inside the guard.
    if (!g_guard_active)
        abort();
    siglongjmp(g_trap_target, code == WASM_RT_TRAP_NONE ? WASM_RT_TRAP_UNREACHABLE : (int)code);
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
    g_memory_refused = 1;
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

    uint64_t reserved = 0;
    if (g_guard_pages) {
        memory->data = reserve(kGuardedReservationBytes, kGuardedReservationBytes, &reserved);
        if (memory->data == NULL) {
            g_guard_reservation_refused = 1;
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
    g_reservation = memory->data;
    g_reservation_bytes = reserved;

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
        g_memory_refused = 1;
        return kGrowFailed;
    }
    uint8_t* added = memory->data + (size_t)old_pages * kWasmPageBytes;
    if (mprotect(added, (size_t)delta * kWasmPageBytes, PROT_READ | PROT_WRITE) != 0) {
        g_memory_refused = 1;
        return kGrowFailed;
    }
    memory->pages = old_pages + delta;
    memory->size = memory->pages * kWasmPageBytes;
    return old_pages;
}

void wasm_rt_free_memory(wasm_rt_memory_t* memory)
{
    if (memory->data != NULL)
        munmap(memory->data, g_reservation_bytes);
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

static void on_fault(int signal_number, siginfo_t* info, void* context)
{
    (void)context;
    uintptr_t address = (uintptr_t)info->si_addr;
    uintptr_t base = (uintptr_t)g_reservation;
    if (g_guard_active && base != 0 && address >= base && address - base < g_reservation_bytes)
        siglongjmp(g_trap_target, WASM_RT_TRAP_OOB);

    // Not the sandbox's memory: restore the previous disposition and let the fault happen again.
    sigaction(signal_number, signal_number == SIGSEGV ? &g_previous_segv : &g_previous_bus, NULL);
}

static bool install_fault_handler(void)
{
    stack_t alt_stack;
    alt_stack.ss_sp = g_alt_stack;
    alt_stack.ss_size = sizeof(g_alt_stack);
    alt_stack.ss_flags = 0;
    if (sigaltstack(&alt_stack, &g_previous_alt_stack) != 0)
        return false;

    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, &g_previous_segv) != 0) {
        sigaltstack(&g_previous_alt_stack, NULL);
        return false;
    }
    if (sigaction(SIGBUS, &action, &g_previous_bus) != 0) {
        sigaction(SIGSEGV, &g_previous_segv, NULL);
        sigaltstack(&g_previous_alt_stack, NULL);
        return false;
    }
    return true;
}

static void remove_fault_handler(void)
{
    sigaction(SIGBUS, &g_previous_bus, NULL);
    sigaction(SIGSEGV, &g_previous_segv, NULL);
    sigaltstack(&g_previous_alt_stack, NULL);
}

// The two translations of the module behind one set of calls.
typedef struct {
    bool guard_pages;
    void (*init_module)(void);
    void (*instantiate)(void);
    void (*release)(void);
    wasm_rt_memory_t* (*memory)(void);
    uint32_t (*sbrk)(uint32_t);
    uint32_t (*simplify)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
        uint32_t, uint32_t, uint32_t, float, uint32_t, uint32_t);
} module_ops;

#define DEFINE_MODULE_OPS(ops, module, guard)                                                                   \
    static Z_##module##_instance_t ops##_instance;                                                               \
    static void ops##_init_module(void) { Z_##module##_init_module(); }                                          \
    static void ops##_instantiate(void)                                                                          \
    {                                                                                                            \
        Z_##module##_instantiate(&ops##_instance);                                                               \
        Z_##module##Z___wasm_call_ctors(&ops##_instance);                                                        \
    }                                                                                                            \
    static void ops##_release(void)                                                                              \
    {                                                                                                            \
        Z_##module##_free(&ops##_instance);                                                                      \
        memset(&ops##_instance, 0, sizeof(ops##_instance));                                                      \
    }                                                                                                            \
    static wasm_rt_memory_t* ops##_memory(void) { return Z_##module##Z_memory(&ops##_instance); }                \
    static uint32_t ops##_sbrk(uint32_t bytes) { return Z_##module##Z_sbrk(&ops##_instance, bytes); }            \
    static uint32_t ops##_simplify(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, \
        uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9, uint32_t a10, uint32_t a11, float a12, uint32_t a13,  \
        uint32_t a14)                                                                                            \
    {                                                                                                            \
        return Z_##module##Z_meshopt_simplifyWithAttributes(                                                     \
            &ops##_instance, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14);                   \
    }                                                                                                            \
    static const module_ops ops = {guard, ops##_init_module, ops##_instantiate, ops##_release, ops##_memory,     \
        ops##_sbrk, ops##_simplify};

DEFINE_MODULE_OPS(k_guarded_module, meshopt, true)
DEFINE_MODULE_OPS(k_checked_module, meshopt_checked, false)

static uint32_t sandbox_alloc(const module_ops* module, uint64_t bytes)
{
    uint32_t offset = module->sbrk((uint32_t)bytes);
    if (offset == kSbrkFailed)
        refuse_memory();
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

static size_t run_simplify(const module_ops* module, const qova_simplify_call* call, unsigned int* destination,
    float* result_error)
{
    const uint32_t vertex_count = (uint32_t)call->vertex_count;
    const uint32_t index_count = (uint32_t)call->index_count;

    // The same buffers in the same order as the library's JavaScript wrapper.
    uint32_t error_at = sandbox_alloc(module, 4);
    uint32_t destination_at = sandbox_alloc(module, (uint64_t)index_count * 4);
    uint32_t positions_at = sandbox_alloc(module, (uint64_t)vertex_count * call->vertex_positions_stride);
    uint32_t attributes_at = sandbox_alloc(module, (uint64_t)vertex_count * call->vertex_attributes_stride);
    uint32_t weights_at = sandbox_alloc(module, (uint64_t)call->attribute_count * 4);
    uint32_t indices_at = sandbox_alloc(module, (uint64_t)index_count * 4);
    uint32_t lock_at = call->vertex_lock != NULL ? sandbox_alloc(module, vertex_count) : 0;

    uint8_t* heap = module->memory()->data; // never moves: growth only commits more of the reservation
    memcpy(heap + positions_at, call->vertex_positions,
        strided_bytes(vertex_count, call->vertex_positions_stride, 3 * sizeof(float)));
    memcpy(heap + attributes_at, call->vertex_attributes,
        strided_bytes(vertex_count, call->vertex_attributes_stride, call->attribute_count * sizeof(float)));
    memcpy(heap + weights_at, call->attribute_weights, call->attribute_count * sizeof(float));
    memcpy(heap + indices_at, call->indices, (size_t)index_count * 4);
    if (call->vertex_lock != NULL)
        memcpy(heap + lock_at, call->vertex_lock, vertex_count);

    uint32_t count = module->simplify(destination_at, indices_at, index_count, positions_at, vertex_count,
        (uint32_t)call->vertex_positions_stride, attributes_at, (uint32_t)call->vertex_attributes_stride, weights_at,
        (uint32_t)call->attribute_count, lock_at, (uint32_t)call->target_index_count, call->target_error,
        call->options, error_at);
    if (count > index_count)
        wasm_rt_trap(WASM_RT_TRAP_OOB);

    memcpy(destination, heap + destination_at, (size_t)count * 4);
    memcpy(result_error, heap + error_at, sizeof(float));
    return count;
}

// One guarded call of one module: a fresh instance, released on every path.
static qova_sandbox_status run_module(const module_ops* module, const qova_simplify_call* call,
    unsigned int* destination, size_t* result_count, float* result_error)
{
    // Read after a trap's siglongjmp, so they live outside this frame.
    static size_t count;
    static float error;
    static const module_ops* initialized[2];

    if (!install_fault_handler())
        return QOVA_SANDBOX_TRAP;
    g_memory_refused = 0;
    g_guard_reservation_refused = 0;
    g_guard_pages = module->guard_pages;
    g_reservation = NULL;
    g_reservation_bytes = 0;
    wasm_rt_call_stack_depth = 0;

    int trap = sigsetjmp(g_trap_target, 1);
    if (trap == 0) {
        g_guard_active = 1;
        if (initialized[module->guard_pages] != module) {
            module->init_module();
            initialized[module->guard_pages] = module;
        }
        module->instantiate();
        count = run_simplify(module, call, destination, &error);
    }
    g_guard_active = 0;
    remove_fault_handler();
    module->release();
    g_reservation = NULL;

    if (trap != 0)
        return g_memory_refused ? QOVA_SANDBOX_OUT_OF_MEMORY : QOVA_SANDBOX_TRAP;
    *result_count = count;
    *result_error = error;
    return QOVA_SANDBOX_OK;
}

qova_sandbox_status qova_sandbox_simplify(const qova_simplify_call* call, unsigned int* destination,
    size_t* result_count, float* result_error)
{
    if (!fits_in_sandbox(call))
        return QOVA_SANDBOX_OUT_OF_MEMORY;
    qova_sandbox_status status = run_module(&k_guarded_module, call, destination, result_count, result_error);
    if (status == QOVA_SANDBOX_OUT_OF_MEMORY && g_guard_reservation_refused)
        status = run_module(&k_checked_module, call, destination, result_count, result_error);
    return status;
}
