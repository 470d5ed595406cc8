// Included before everything else in the translated module and the sandbox.
//
// The translated code counts its call depth in wasm_rt_call_stack_depth, which
// wasm-rt.h declares as one variable for the whole process; calls running at
// once on several threads need a count each. The name is turned into a read
// through an inline function of this thread's own counter, which also reads
// as a valid redeclaration where wasm-rt.h declares it.
#pragma once

#include <stdint.h>

extern __thread uint32_t qova_wasm_call_depth __attribute__((tls_model("initial-exec")));

static inline uint32_t* qova_wasm_call_depth_slot(void)
{
    return &qova_wasm_call_depth;
}

#define wasm_rt_call_stack_depth (*qova_wasm_call_depth_slot())
