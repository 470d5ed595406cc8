// One translation of meshoptimizer's simplifier module, as the sandbox runs it.
// Each translation (guard pages or bounds checks, and any further build of the
// same module) is a set of these calls on an instance the sandbox owns.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "wasm-rt.h"

#ifdef __cplusplus
extern "C" {
#endif

// Room the sandbox keeps for one instance; every translation asserts it fits.
#define QOVA_SANDBOX_INSTANCE_BYTES 256u

typedef struct {
    const char* name;
    bool guard_pages; // relies on guard pages rather than bounds checks
    void (*init_module)(void); // once per process, before the first instance
    void (*instantiate)(void* instance);
    void (*free_instance)(void* instance);
    wasm_rt_memory_t* (*memory)(void* instance);
    uint32_t (*sbrk)(void* instance, uint32_t bytes);
    // meshopt_simplifyWithAttributes with every pointer an offset into the instance's memory.
    uint32_t (*simplify)(void* instance, uint32_t destination, uint32_t indices, uint32_t index_count,
        uint32_t vertex_positions, uint32_t vertex_count, uint32_t vertex_positions_stride,
        uint32_t vertex_attributes, uint32_t vertex_attributes_stride, uint32_t attribute_weights,
        uint32_t attribute_count, uint32_t vertex_lock, uint32_t target_index_count, float target_error,
        uint32_t options, uint32_t result_error);
    // meshopt_simplifyWithUpdate likewise: indices, positions and attributes in place.
    uint32_t (*simplify_update)(void* instance, uint32_t indices, uint32_t index_count, uint32_t vertex_positions,
        uint32_t vertex_count, uint32_t vertex_positions_stride, uint32_t vertex_attributes,
        uint32_t vertex_attributes_stride, uint32_t attribute_weights, uint32_t attribute_count, uint32_t vertex_lock,
        uint32_t target_index_count, float target_error, uint32_t options, uint32_t result_error);
} qova_sandbox_module;

// The translations a build runs: the guarded one first, the bounds-checked one
// where the guarded one's reservation is refused.
typedef struct {
    const qova_sandbox_module* guarded;
    const qova_sandbox_module* checked;
} qova_sandbox_modules;

// The translations of the pinned module that this build runs on this processor.
const qova_sandbox_modules* qova_translated_modules(void);

#ifdef __cplusplus
}
#endif
