// Included before everything else in the translated module and the sandbox.
//
// The translated code counts its call depth in wasm_rt_call_stack_depth, which
// wasm-rt.h declares as one variable for the whole process; calls running at
// once on several threads need a count each. The name is turned into a read
// through an inline function of this thread's own counter, which also reads
// as a valid redeclaration where wasm-rt.h declares it.
#pragma once

// No header here: this comes before a file's own feature macros (_GNU_SOURCE),
// which must be set before the C library's first header. __UINT32_TYPE__ is
// the compiler's name for uint32_t.
extern __thread __UINT32_TYPE__ qova_wasm_call_depth __attribute__((tls_model("initial-exec")));

static inline __UINT32_TYPE__* qova_wasm_call_depth_slot(void)
{
    return &qova_wasm_call_depth;
}

#define wasm_rt_call_stack_depth (*qova_wasm_call_depth_slot())
