// Work on a model's parts side by side: each part is independent of the
// others until its requests are sent, so the steps before the filters start
// need not run on one thread while the cores wait.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace qova {

// Calls work(k) for every k below `count`, on at most `threads` threads (this
// one among them), the lowest k first. `work` must only touch what belongs to k.
template <typename Work>
void for_each_part(size_t count, unsigned threads, const Work& work)
{
    std::atomic<size_t> next {0};
    auto take = [&]() {
        for (size_t k = next++; k < count; k = next++)
            work(k);
    };
    const size_t used = std::min<size_t>(std::max(1u, threads), count);
    std::vector<std::thread> pool;
    for (size_t t = 1; t < used; ++t)
        pool.emplace_back(take);
    take();
    for (std::thread& thread : pool)
        thread.join();
}

} // namespace qova
