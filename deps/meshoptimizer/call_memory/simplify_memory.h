// Room for the arrays of a simplifier call, on either route. With the bundled
// library it is the linear memory of a sandbox instance kept open for the
// calling thread, so that a meshopt_simplifyWithAttributes call whose arrays
// were taken from it runs on them where they are, without copying them in;
// with an installed meshoptimizer it is the ordinary heap.
//
// A memory belongs to the thread that opened it: only that thread takes from
// it, calls the simplifier on its arrays and closes it. Everything taken lives
// until the close.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qova_simplify_memory qova_simplify_memory;

// NULL when the memory cannot be had.
qova_simplify_memory* qova_simplify_memory_open(void);

// `bytes` of uninitialized room aligned to 4 bytes; NULL when it cannot be had.
void* qova_simplify_memory_take(qova_simplify_memory* memory, size_t bytes);

void qova_simplify_memory_close(qova_simplify_memory* memory);

#ifdef __cplusplus
}

#include <cstdint>
#include <cstdlib>
#include <new>

namespace qova {

// One qova_simplify_memory, opened at its first allocation and closed with its owner.
class SimplifyMemory {
public:
    SimplifyMemory() = default;
    SimplifyMemory(const SimplifyMemory&) = delete;
    SimplifyMemory& operator=(const SimplifyMemory&) = delete;
    ~SimplifyMemory()
    {
        if (memory_ != nullptr)
            qova_simplify_memory_close(memory_);
    }

    // Fails as operator new does: the new-handler is called until the room is
    // had; without one, the program ends (our code throws no exceptions).
    void* take(size_t bytes)
    {
        for (;;) {
            if (memory_ == nullptr)
                memory_ = qova_simplify_memory_open();
            if (memory_ != nullptr) {
                if (void* room = qova_simplify_memory_take(memory_, bytes))
                    return room;
            }
            std::new_handler handler = std::get_new_handler();
            if (handler == nullptr)
                std::abort();
            handler();
        }
    }

private:
    qova_simplify_memory* memory_ = nullptr;
};

// A std::allocator taking from one SimplifyMemory. It leaves new elements
// uninitialized (arrays are overwritten right after they are sized), and
// gives nothing back before the memory closes.
template <typename T>
struct SimplifyAllocator {
    static_assert(alignof(T) <= 4, "the memory aligns its room to 4 bytes");
    using value_type = T;

    explicit SimplifyAllocator(SimplifyMemory& memory) noexcept : memory(&memory) {}
    template <typename U>
    SimplifyAllocator(const SimplifyAllocator<U>& other) noexcept : memory(other.memory)
    {
    }

    T* allocate(size_t count)
    {
        if (count > SIZE_MAX / sizeof(T))
            count = SIZE_MAX / sizeof(T); // refused below, as too large a request to new is
        return static_cast<T*>(memory->take(count * sizeof(T)));
    }
    void deallocate(T*, size_t) noexcept {}
    template <typename U>
    void construct(U* element) noexcept
    {
        ::new (static_cast<void*>(element)) U;
    }

    SimplifyMemory* memory;
};

template <typename T, typename U>
bool operator==(const SimplifyAllocator<T>& a, const SimplifyAllocator<U>& b) noexcept
{
    return a.memory == b.memory;
}

template <typename T, typename U>
bool operator!=(const SimplifyAllocator<T>& a, const SimplifyAllocator<U>& b) noexcept
{
    return a.memory != b.memory;
}

} // namespace qova
#endif
