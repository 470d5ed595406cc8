// What sandbox.c and sandbox_memory.c share: one call's state and the steps
// that run on it. Not part of the sandbox's interface.
#pragma once

#include "sandbox.h"

#include <setjmp.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>

// One call of one module, in the frame of qova_sandbox_simplify: it outlives
// the siglongjmp of a trap.
typedef struct {
    sigjmp_buf trap_target;
    volatile sig_atomic_t guard_active;
    uint8_t* volatile reservation;
    volatile uint64_t reservation_bytes;
    bool guard_pages; // the running module relies on guard pages rather than bounds checks
    bool memory_refused;
    bool guard_reservation_refused;
    size_t count;
    float error;
    // Offsets of the room an open memory handed out; empty for a call's own instance.
    uint32_t room_begin;
    uint32_t room_end;
    _Alignas(16) unsigned char instance[QOVA_SANDBOX_INSTANCE_BYTES];
} sandbox_call;

typedef struct {
    bool instantiate; // a fresh instance first
    const qova_simplify_call* call;
    unsigned int* destination;
    const qova_update_result* update;
} call_work;

typedef void (*guarded_work)(const qova_sandbox_module* module, sandbox_call* state, void* context);

void sandbox_reset_state(const qova_sandbox_module* module, sandbox_call* state);
// Runs `work` on the instance of `state` with its traps caught: 0, or the trap that ended it.
int sandbox_run_guarded(const qova_sandbox_module* module, sandbox_call* state, guarded_work work, void* context);
// The runtime's release of linear memory reads the reservation from this thread's call.
void sandbox_free_instance(const qova_sandbox_module* module, sandbox_call* state);
qova_sandbox_status sandbox_status_after(const sandbox_call* state, int trap);
// `work` a call_work: the call it names, on the instance of `state`.
void sandbox_run_one_call(const qova_sandbox_module* module, sandbox_call* state, void* context);
// The fault handler and the modules' setup, once for the process.
bool sandbox_set_up(const qova_sandbox_modules* modules);
// Whether `bytes` at `host` lie in the room an open memory handed out.
bool sandbox_in_room(const sandbox_call* state, const uint8_t* heap, const void* host, uint64_t bytes);
uint32_t sandbox_alloc(const qova_sandbox_module* module, void* instance, uint64_t bytes);

// This thread's open memory of these modules whose room holds one of the call's arrays, or NULL.
qova_sandbox_memory* sandbox_memory_holding(const qova_sandbox_modules* modules, const qova_simplify_call* call,
    const unsigned int* destination);
// The plain call in an open memory's instance; a trap there spends it.
qova_sandbox_status sandbox_run_in_memory(qova_sandbox_memory* memory, const qova_simplify_call* call,
    unsigned int* destination);
sandbox_call* sandbox_memory_call(qova_sandbox_memory* memory);
