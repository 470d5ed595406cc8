// Runs the translated meshoptimizer module: one fresh instance per call, its
// linear memory a private reservation released on every path, and every trap
// inside it turned into a status instead of a crash. Any number of threads may
// call at once; each call has its own instance, memory and trap target.
#pragma once

#include "sandbox_module.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    QOVA_SANDBOX_OK = 0,
    QOVA_SANDBOX_TRAP = 1,          // the module trapped or produced a result it cannot have
    QOVA_SANDBOX_OUT_OF_MEMORY = 2, // the reservation, a growth of linear memory, or the inputs' room was refused
} qova_sandbox_status;

// The arguments of meshopt_simplifyWithAttributes, host side; strides in bytes.
typedef struct {
    const unsigned int* indices;
    size_t index_count;
    const float* vertex_positions;
    size_t vertex_count;
    size_t vertex_positions_stride;
    const float* vertex_attributes;
    size_t vertex_attributes_stride;
    const float* attribute_weights;
    size_t attribute_count;
    const unsigned char* vertex_lock;
    size_t target_index_count;
    float target_error;
    unsigned int options;
} qova_simplify_call;

// Runs the call in modules->guarded, or in modules->checked where the guarded
// one's address space cannot be had. On QOVA_SANDBOX_OK, destination holds
// *result_count indices, a multiple of 3 no greater than index_count, each
// below vertex_count, and *result_error the module's error; otherwise neither
// is set.
qova_sandbox_status qova_sandbox_simplify(const qova_sandbox_modules* modules, const qova_simplify_call* call,
    unsigned int* destination, size_t* result_count, float* result_error);

// Where meshopt_simplifyWithUpdate's answer goes, host side, with the call's
// strides: the indices (room for index_count), and the positions and
// attributes of the vertices those indices use. Vertices the result does not
// use are left as they are.
typedef struct {
    unsigned int* indices;
    float* vertex_positions;
    float* vertex_attributes;
} qova_update_result;

// The same for meshopt_simplifyWithUpdate: on QOVA_SANDBOX_OK, the indices as
// above, and every vertex they use has finite positions and attributes;
// otherwise nothing in `result` is written.
qova_sandbox_status qova_sandbox_simplify_update(const qova_sandbox_modules* modules, const qova_simplify_call* call,
    const qova_update_result* result, size_t* result_count, float* result_error);

// An instance kept open for the thread that opens it (the memory of
// call_memory/simplify_memory.h): its linear memory hands out room, and a
// plain call with any of its arrays in that room runs in this instance, on
// them where they lie, instead of in a fresh one with copies. A trap there
// spends the memory: later takes give NULL and later calls in it fail. Only
// the opening thread takes from it, calls in it and closes it.
typedef struct qova_simplify_memory qova_sandbox_memory;

// In the guarded module, or the checked one where its reservation is refused.
qova_sandbox_status qova_sandbox_memory_open(const qova_sandbox_modules* modules, qova_sandbox_memory** opened);
// `bytes` of room in the instance's memory, 4-byte aligned; NULL when its memory cannot grow to them.
void* qova_sandbox_memory_take(qova_sandbox_memory* memory, size_t bytes);
void qova_sandbox_memory_close(qova_sandbox_memory* memory);

#ifdef __cplusplus
}
#endif
