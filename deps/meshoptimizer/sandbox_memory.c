// Open memories (sandbox.h, qova_sandbox_memory_*): an instance kept open
// for one thread, whose linear memory hands out room for a call's arrays, so
// that the plain call runs on them where they lie instead of on copies.
#define _GNU_SOURCE
#include "sandbox_call.h"

#include <stdlib.h>
#include <string.h>

#define kSbrkFailed 0xFFFFFFFFu /* what the module's sbrk returns when memory cannot grow */

// An instance kept open for one thread, whose linear memory hands out room
// for a call's arrays; a plain call with an array in that room runs in this
// instance, on the arrays where they are.
struct qova_simplify_memory {
    sandbox_call state;
    const qova_sandbox_modules* modules;
    const qova_sandbox_module* module;
    bool spent; // a trap, or a refused growth of its memory, left the instance unusable
    qova_sandbox_memory* next_open; // the memory this thread opened before, still open
};

// This thread's open memories, the latest first.
static __thread qova_sandbox_memory* t_open_memories;

static void instantiate_empty(const qova_sandbox_module* module, sandbox_call* state, void* context)
{
    (void)context;
    module->instantiate(state->instance);
    state->room_begin = state->room_end = module->sbrk(state->instance, 0);
}

static qova_sandbox_status open_instance(const qova_sandbox_module* module, qova_sandbox_memory* memory)
{
    sandbox_reset_state(module, &memory->state);
    const int trap = sandbox_run_guarded(module, &memory->state, instantiate_empty, NULL);
    if (trap != 0)
        sandbox_free_instance(module, &memory->state);
    memory->module = module;
    return sandbox_status_after(&memory->state, trap);
}

qova_sandbox_status qova_sandbox_memory_open(const qova_sandbox_modules* modules, qova_sandbox_memory** opened)
{
    *opened = NULL;
    if (!sandbox_set_up(modules))
        return QOVA_SANDBOX_TRAP;
    qova_sandbox_memory* memory = (qova_sandbox_memory*)calloc(1, sizeof(*memory));
    if (memory == NULL)
        return QOVA_SANDBOX_OUT_OF_MEMORY;
    qova_sandbox_status status = open_instance(modules->guarded, memory);
    if (status == QOVA_SANDBOX_OUT_OF_MEMORY && memory->state.guard_reservation_refused)
        status = open_instance(modules->checked, memory);
    if (status != QOVA_SANDBOX_OK) {
        free(memory);
        return status;
    }
    memory->modules = modules;
    memory->next_open = t_open_memories;
    t_open_memories = memory;
    *opened = memory;
    return QOVA_SANDBOX_OK;
}

typedef struct {
    uint32_t bytes;
    uint32_t at;
} take_work;

static void take_room(const qova_sandbox_module* module, sandbox_call* state, void* context)
{
    take_work* work = (take_work*)context;
    work->at = module->sbrk(state->instance, work->bytes);
}

void* qova_sandbox_memory_take(qova_sandbox_memory* memory, size_t bytes)
{
    // The module's sbrk reads a signed 32-bit increment and rounds it up to 4 bytes.
    if (memory->spent || bytes > INT32_MAX - 3)
        return NULL;
    const uint32_t rounded = ((uint32_t)bytes + 3u) & ~3u;
    take_work work = {rounded, kSbrkFailed};
    const int trap = sandbox_run_guarded(memory->module, &memory->state, take_room, &work);
    const wasm_rt_memory_t* linear = memory->module->memory(memory->state.instance);
    // A refused sbrk has moved the module's break all the same; an offset
    // outside its memory is one the module cannot give.
    if (trap != 0 || work.at == kSbrkFailed || work.at < memory->state.room_end || work.at > linear->size ||
        rounded > linear->size - work.at) {
        memory->spent = true;
        return NULL;
    }
    memory->state.room_end = work.at + rounded;
    return linear->data + work.at;
}

void qova_sandbox_memory_close(qova_sandbox_memory* memory)
{
    if (memory == NULL)
        return;
    qova_sandbox_memory** link = &t_open_memories;
    while (*link != NULL && *link != memory)
        link = &(*link)->next_open;
    if (*link == NULL)
        abort(); // closed by a thread that did not open it
    *link = memory->next_open;
    sandbox_free_instance(memory->module, &memory->state);
    free(memory);
}

// This thread's open memory of these modules whose room holds one of the call's arrays.
qova_sandbox_memory* sandbox_memory_holding(const qova_sandbox_modules* modules, const qova_simplify_call* call,
    const unsigned int* destination)
{
    for (qova_sandbox_memory* memory = t_open_memories; memory != NULL; memory = memory->next_open) {
        const sandbox_call* state = &memory->state;
        const uint8_t* heap = memory->module->memory((void*)state->instance)->data;
        if (memory->modules == modules &&
            (sandbox_in_room(state, heap, destination, 0) || sandbox_in_room(state, heap, call->indices, 0) ||
                sandbox_in_room(state, heap, call->vertex_positions, 0) || sandbox_in_room(state, heap, call->vertex_attributes, 0)))
            return memory;
    }
    return NULL;
}

// The plain call in an open memory's instance; a trap there spends it.
qova_sandbox_status sandbox_run_in_memory(qova_sandbox_memory* memory, const qova_simplify_call* call,
    unsigned int* destination)
{
    if (memory->spent)
        return QOVA_SANDBOX_TRAP;
    memory->state.count = 0;
    memory->state.error = 0.0f;
    call_work work = {false, call, destination, NULL};
    const int trap = sandbox_run_guarded(memory->module, &memory->state, sandbox_run_one_call, &work);
    memory->spent = trap != 0;
    return sandbox_status_after(&memory->state, trap);
}

sandbox_call* sandbox_memory_call(qova_sandbox_memory* memory)
{
    return &memory->state;
}
