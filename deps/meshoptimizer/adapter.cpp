// meshopt_simplifyWithAttributes and meshopt_simplifyWithUpdate with the
// library's native signatures, running meshoptimizer's own simplifier inside
// the sandbox.
#include <meshoptimizer.h>
#include <simplify_memory.h>

#include "sandbox.h"

#include <cmath>
#include <new>

// The translations to run; a test build that injects faults names its own.
#ifndef QOVA_SANDBOX_MODULES
#define QOVA_SANDBOX_MODULES qova_translated_modules
#else
extern "C" const qova_sandbox_modules* QOVA_SANDBOX_MODULES(void);
#endif

namespace {

// What a failed call tells its caller: out of memory the way a failing
// operator new reports it, then no result and a NaN error.
size_t finish(qova_sandbox_status status, size_t count, float error, float* result_error)
{
    if (status == QOVA_SANDBOX_OUT_OF_MEMORY) {
        if (std::new_handler handler = std::get_new_handler())
            handler();
    }
    if (status != QOVA_SANDBOX_OK) {
        if (result_error != nullptr)
            *result_error = std::nanf("");
        return 0;
    }
    if (result_error != nullptr)
        *result_error = error;
    return count;
}

} // namespace

extern "C" size_t meshopt_simplifyWithAttributes(unsigned int* destination, const unsigned int* indices,
    size_t index_count, const float* vertex_positions, size_t vertex_count, size_t vertex_positions_stride,
    const float* vertex_attributes, size_t vertex_attributes_stride, const float* attribute_weights,
    size_t attribute_count, const unsigned char* vertex_lock, size_t target_index_count, float target_error,
    unsigned int options, float* result_error)
{
    const qova_simplify_call call = {indices, index_count, vertex_positions, vertex_count, vertex_positions_stride,
        vertex_attributes, vertex_attributes_stride, attribute_weights, attribute_count, vertex_lock,
        target_index_count, target_error, options};

    size_t count = 0;
    float error = 0.0f;
    const qova_sandbox_status status = qova_sandbox_simplify(QOVA_SANDBOX_MODULES(), &call, destination, &count, &error);
    return finish(status, count, error, result_error);
}

extern "C" size_t meshopt_simplifyWithUpdate(unsigned int* indices, size_t index_count, float* vertex_positions,
    size_t vertex_count, size_t vertex_positions_stride, float* vertex_attributes, size_t vertex_attributes_stride,
    const float* attribute_weights, size_t attribute_count, const unsigned char* vertex_lock,
    size_t target_index_count, float target_error, unsigned int options, float* result_error)
{
    const qova_simplify_call call = {indices, index_count, vertex_positions, vertex_count, vertex_positions_stride,
        vertex_attributes, vertex_attributes_stride, attribute_weights, attribute_count, vertex_lock,
        target_index_count, target_error, options};
    const qova_update_result result = {indices, vertex_positions, vertex_attributes};

    size_t count = 0;
    float error = 0.0f;
    const qova_sandbox_status status = qova_sandbox_simplify_update(QOVA_SANDBOX_MODULES(), &call, &result, &count, &error);
    return finish(status, count, error, result_error);
}

// The call's memory is an open sandbox instance; a refusal is NULL, and the
// caller's allocator calls the new-handler.
extern "C" qova_simplify_memory* qova_simplify_memory_open(void)
{
    qova_sandbox_memory* memory = nullptr;
    if (qova_sandbox_memory_open(QOVA_SANDBOX_MODULES(), &memory) != QOVA_SANDBOX_OK)
        return nullptr;
    return memory;
}

extern "C" void* qova_simplify_memory_take(qova_simplify_memory* memory, size_t bytes)
{
    return qova_sandbox_memory_take(memory, bytes);
}

extern "C" void qova_simplify_memory_close(qova_simplify_memory* memory)
{
    qova_sandbox_memory_close(memory);
}
