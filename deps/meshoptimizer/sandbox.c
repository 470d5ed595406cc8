// The runtime under the wasm2c translation of meshoptimizer's simplifier, and
// the one call the program makes through it.
//
// This replaces wabt's stock runtime, which prints and aborts when a memory
// reservation fails and never releases most of it. Here linear memory is an
// 8 GiB PROT_NONE reservation (any 32-bit address plus a 32-bit offset lands
// inside it), committed page by page as the module grows it, so the translated
// code needs no bounds checks: a stray access faults inside the reservation and
// the fault handler turns it into a trap. Traps unwind with siglongjmp to the
// guard in qova_sandbox_simplify, which frees the instance and reports a
// status. Faults outside the reservation are not ours and are left to crash.
#define _GNU_SOURCE
#include "sandbox.h"

#include "meshopt_simplifier_wasm.h"

#include <setjmp.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#define kWasmPageBytes 65536u
#define kReservationBytes 0x200000000ull
// One page short of 4 GiB, so that the byte size still fits the runtime's u32.
#define kMaxWasmPages 65535u
#define kMaxFuncTypes 64u
#define kMaxFuncTypeArity 32u
#define kSbrkFailed 0xFFFFFFFFu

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
static int g_memory_refused;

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

void wasm_rt_allocate_memory(wasm_rt_memory_t* memory, uint32_t initial_pages, uint32_t max_pages)
{
    memory->data = NULL;
    memory->pages = 0;
    memory->size = 0;
    memory->max_pages = max_pages < kMaxWasmPages ? max_pages : kMaxWasmPages;
    if (initial_pages > memory->max_pages)
        refuse_memory();

    void* base = mmap(NULL, kReservationBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
        refuse_memory();
    memory->data = (uint8_t*)base;
    g_reservation = memory->data;

    if (initial_pages != 0 && mprotect(base, (size_t)initial_pages * kWasmPageBytes, PROT_READ | PROT_WRITE) != 0)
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
        return kSbrkFailed;
    }
    uint8_t* added = memory->data + (size_t)old_pages * kWasmPageBytes;
    if (mprotect(added, (size_t)delta * kWasmPageBytes, PROT_READ | PROT_WRITE) != 0) {
        g_memory_refused = 1;
        return kSbrkFailed;
    }
    memory->pages = old_pages + delta;
    memory->size = memory->pages * kWasmPageBytes;
    return old_pages;
}

void wasm_rt_free_memory(wasm_rt_memory_t* memory)
{
    if (memory->data != NULL)
        munmap(memory->data, kReservationBytes);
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
    if (g_guard_active && base != 0 && address >= base && address - base < kReservationBytes)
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

static uint32_t sandbox_alloc(Z_meshopt_instance_t* instance, uint64_t bytes)
{
    uint32_t offset = Z_meshoptZ_sbrk(instance, (uint32_t)bytes);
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

// State that lives across the siglongjmp of a trap.
static Z_meshopt_instance_t g_instance;
static bool g_module_ready;

static size_t run_simplify(const qova_simplify_call* call, unsigned int* destination, float* result_error)
{
    Z_meshopt_instance_t* instance = &g_instance;
    const uint32_t vertex_count = (uint32_t)call->vertex_count;
    const uint32_t index_count = (uint32_t)call->index_count;

    // The same buffers in the same order as the library's JavaScript wrapper.
    uint32_t error_at = sandbox_alloc(instance, 4);
    uint32_t destination_at = sandbox_alloc(instance, (uint64_t)index_count * 4);
    uint32_t positions_at = sandbox_alloc(instance, (uint64_t)vertex_count * call->vertex_positions_stride);
    uint32_t attributes_at = sandbox_alloc(instance, (uint64_t)vertex_count * call->vertex_attributes_stride);
    uint32_t weights_at = sandbox_alloc(instance, (uint64_t)call->attribute_count * 4);
    uint32_t indices_at = sandbox_alloc(instance, (uint64_t)index_count * 4);
    uint32_t lock_at = call->vertex_lock != NULL ? sandbox_alloc(instance, vertex_count) : 0;

    uint8_t* heap = instance->w2c_memory.data; // never moves: growth only commits more of the reservation
    memcpy(heap + positions_at, call->vertex_positions,
        strided_bytes(vertex_count, call->vertex_positions_stride, 3 * sizeof(float)));
    memcpy(heap + attributes_at, call->vertex_attributes,
        strided_bytes(vertex_count, call->vertex_attributes_stride, call->attribute_count * sizeof(float)));
    memcpy(heap + weights_at, call->attribute_weights, call->attribute_count * sizeof(float));
    memcpy(heap + indices_at, call->indices, (size_t)index_count * 4);
    if (call->vertex_lock != NULL)
        memcpy(heap + lock_at, call->vertex_lock, vertex_count);

    uint32_t count = Z_meshoptZ_meshopt_simplifyWithAttributes(instance, destination_at, indices_at, index_count,
        positions_at, vertex_count, (uint32_t)call->vertex_positions_stride, attributes_at,
        (uint32_t)call->vertex_attributes_stride, weights_at, (uint32_t)call->attribute_count, lock_at,
        (uint32_t)call->target_index_count, call->target_error, call->options, error_at);
    if (count > index_count)
        wasm_rt_trap(WASM_RT_TRAP_OOB);

    memcpy(destination, heap + destination_at, (size_t)count * 4);
    memcpy(result_error, heap + error_at, sizeof(float));
    return count;
}

qova_sandbox_status qova_sandbox_simplify(const qova_simplify_call* call, unsigned int* destination,
    size_t* result_count, float* result_error)
{
    static size_t count;
    static float error;

    if (!fits_in_sandbox(call))
        return QOVA_SANDBOX_OUT_OF_MEMORY;
    if (!install_fault_handler())
        return QOVA_SANDBOX_TRAP;

    memset(&g_instance, 0, sizeof(g_instance));
    g_memory_refused = 0;
    g_reservation = NULL;
    wasm_rt_call_stack_depth = 0;

    int trap = sigsetjmp(g_trap_target, 1);
    if (trap == 0) {
        g_guard_active = 1;
        if (!g_module_ready) {
            g_func_type_count = 0;
            Z_meshopt_init_module();
            g_module_ready = true;
        }
        Z_meshopt_instantiate(&g_instance);
        Z_meshoptZ___wasm_call_ctors(&g_instance);
        count = run_simplify(call, destination, &error);
    }
    g_guard_active = 0;
    remove_fault_handler();
    Z_meshopt_free(&g_instance);
    g_reservation = NULL;

    if (trap != 0)
        return g_memory_refused ? QOVA_SANDBOX_OUT_OF_MEMORY : QOVA_SANDBOX_TRAP;
    *result_count = count;
    *result_error = error;
    return QOVA_SANDBOX_OK;
}
