// The simplifier call's memory with an installed meshoptimizer: blocks of the
// ordinary heap, each left uninitialized, all released at the close.
#include "simplify_memory.h"

#include <memory>
#include <new>
#include <vector>

struct qova_simplify_memory {
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
};

extern "C" qova_simplify_memory* qova_simplify_memory_open(void)
{
    return new (std::nothrow) qova_simplify_memory;
}

extern "C" void* qova_simplify_memory_take(qova_simplify_memory* memory, size_t bytes)
{
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[bytes != 0 ? bytes : 1]);
    if (block == nullptr)
        return nullptr;
    memory->blocks.push_back(std::move(block));
    return memory->blocks.back().get();
}

extern "C" void qova_simplify_memory_close(qova_simplify_memory* memory)
{
    delete memory;
}
