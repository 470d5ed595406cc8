// The simplifier call's memory (simplify_memory.h): a call whose arrays are
// taken from it gives the same bytes as one on ordinary vectors, on either
// route; on the bundled one the call runs in the memory's own sandbox
// instance, so a trap there spends it, and the bounds-checked module does
// the same where guard pages cannot be had.
#include "address_space.h"
#include "js_peer.h"
#include "synthetic_mesh.h"

#include <meshoptimizer.h>
#include <simplify_memory.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using qova::LodMesh;
using qova::LodSettings;
using qova::testing::SimplifyResult;

template <typename T>
using MemoryArray = std::vector<T, qova::SimplifyAllocator<T>>;

template <typename T>
MemoryArray<T> copy_into(qova::SimplifyMemory& memory, const std::vector<T>& values)
{
    MemoryArray<T> copy(values.size(), qova::SimplifyAllocator<T>(memory));
    std::copy(values.begin(), values.end(), copy.begin());
    return copy;
}

// The call with every array taken from one memory, or (`result_on_heap`)
// all but the result.
SimplifyResult simplify_in_memory(const LodMesh& mesh, const LodSettings& settings, bool result_on_heap = false)
{
    qova::SimplifyMemory memory;
    const MemoryArray<float> positions = copy_into(memory, mesh.positions);
    const MemoryArray<float> attributes = copy_into(memory, mesh.attributes);
    const MemoryArray<float> weights = copy_into(memory, mesh.attribute_weights);
    const MemoryArray<uint32_t> indices = copy_into(memory, mesh.indices);
    MemoryArray<uint32_t> in_memory(mesh.indices.size(), qova::SimplifyAllocator<uint32_t>(memory));
    std::vector<uint32_t> on_heap(result_on_heap ? mesh.indices.size() : 0);
    uint32_t* destination = result_on_heap ? on_heap.data() : in_memory.data();

    SimplifyResult result;
    const size_t count = meshopt_simplifyWithAttributes(destination, indices.data(), indices.size(),
        positions.data(), mesh.vertex_count(), 3 * sizeof(float), attributes.data(),
        mesh.attribute_count * sizeof(float), weights.data(), mesh.attribute_count, nullptr,
        settings.target_index_count, settings.target_error, settings.options, &result.error);
    result.indices.assign(destination, destination + count);
    return result;
}

void expect_same(const SimplifyResult& actual, const SimplifyResult& expected)
{
    EXPECT_EQ(actual.indices, expected.indices);
    EXPECT_EQ(std::memcmp(&actual.error, &expected.error, sizeof(float)), 0) << actual.error << " vs " << expected.error;
}

struct Case {
    const char* name;
    LodMesh mesh;
    uint32_t options;
};

std::vector<Case> cases()
{
    std::vector<Case> all;
    all.push_back({"capsule, 8 attributes, border and light regularization", qova::make_capsule_mesh(64, 48, 8), 0x41});
    all.push_back({"grid, 1 attribute", qova::make_grid_mesh(60, 40, 1), 0x00});
    all.push_back({"capsule, 32 attributes, border", qova::make_capsule_mesh(30, 20, 32), 0x01});
    all.push_back({"tetrahedron", qova::make_tetrahedron_mesh(), 0x00});
    return all;
}

LodSettings quarter(const LodMesh& mesh, uint32_t options)
{
    return {std::max(3u, mesh.index_count() / 4 / 3 * 3), 0.05f, options};
}

TEST(SimplifyMemory, ArraysTakenFromItGiveTheSameResultAsVectors)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const LodSettings settings = quarter(c.mesh, c.options);
        const SimplifyResult plain = qova::testing::simplify_in_process(c.mesh, settings);
        ASSERT_GE(plain.indices.size(), 3u);
        expect_same(simplify_in_memory(c.mesh, settings), plain);
        expect_same(simplify_in_memory(c.mesh, settings, true), plain);
    }
}

// Each thread its own memory, all at once.
TEST(SimplifyMemory, ThreadsEachWithTheirOwnMemoryGetWhatEachGetsAlone)
{
    const std::vector<Case> all = cases();
    std::vector<SimplifyResult> alone;
    for (const Case& c : all)
        alone.push_back(qova::testing::simplify_in_process(c.mesh, quarter(c.mesh, c.options)));

    constexpr int kRounds = 3;
    std::vector<std::vector<SimplifyResult>> seen(all.size(), std::vector<SimplifyResult>(kRounds));
    std::vector<std::thread> threads;
    for (size_t k = 0; k < all.size(); ++k)
        threads.emplace_back([&, k] {
            for (int round = 0; round < kRounds; ++round)
                seen[k][round] = simplify_in_memory(all[k].mesh, quarter(all[k].mesh, all[k].options));
        });
    for (std::thread& thread : threads)
        thread.join();
    for (size_t k = 0; k < all.size(); ++k) {
        SCOPED_TRACE(all[k].name);
        for (const SimplifyResult& result : seen[k])
            expect_same(result, alone[k]);
    }
}

#if QOVA_BUNDLED_MESHOPTIMIZER

// An index far past the vertices makes the module read outside its memory
// (at any of its arrays' places, 12 or 4 bytes a vertex, far past the few
// pages the call has):
// the call fails, the memory is spent (nothing more is taken from it, and a
// later call on its arrays fails too), and closing it releases its 8 GiB.
TEST(SimplifyMemory, TrapInsideItSpendsItAndItsCloseReleasesIt)
{
    const LodMesh good = qova::make_tetrahedron_mesh();
    LodMesh hostile = good;
    hostile.indices[4] = 0x12AAAAAAu;
    const LodSettings settings {3, 1.0f, 0};

    auto trap_then_call_again = [&] {
        qova_simplify_memory* memory = qova_simplify_memory_open();
        EXPECT_NE(memory, nullptr);
        if (memory == nullptr)
            return;
        auto take = [&](const auto& values) {
            void* room = qova_simplify_memory_take(memory, values.size() * sizeof(values[0]));
            EXPECT_NE(room, nullptr);
            std::memcpy(room, values.data(), values.size() * sizeof(values[0]));
            return room;
        };
        const float* positions = static_cast<const float*>(take(good.positions));
        const float* attributes = static_cast<const float*>(take(good.attributes));
        const float* weights = static_cast<const float*>(take(good.attribute_weights));
        unsigned int* indices = static_cast<unsigned int*>(take(hostile.indices));
        unsigned int* destination = static_cast<unsigned int*>(take(hostile.indices));
        auto call = [&] {
            float error = 0.0f;
            const size_t count = meshopt_simplifyWithAttributes(destination, indices, hostile.indices.size(), positions,
                good.vertex_count(), 3 * sizeof(float), attributes, good.attribute_count * sizeof(float), weights,
                good.attribute_count, nullptr,
                settings.target_index_count, settings.target_error, settings.options, &error);
            EXPECT_EQ(count, 0u);
            EXPECT_TRUE(std::isnan(error));
        };
        call();
        EXPECT_EQ(qova_simplify_memory_take(memory, 16), nullptr);
        // Mended arrays do not help: the instance that trapped is not run again.
        indices[4] = good.indices[4];
        call();
        qova_simplify_memory_close(memory);
    };

    trap_then_call_again();
    const uint64_t before = mapped_bytes();
    for (int k = 0; k < 8; ++k)
        trap_then_call_again();
    EXPECT_LT(mapped_bytes(), before + (uint64_t(1) << 30));

    // The process is intact: a new memory works.
    expect_same(simplify_in_memory(good, settings), qova::testing::simplify_in_process(good, settings));
}

void limit_address_space(rlim_t bytes)
{
    const rlimit limit = {bytes, bytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        std::_Exit(100);
}

TEST(SimplifyMemory, WithoutRoomForGuardPagesTheBoundsCheckedModuleGivesTheSameResult)
{
    SKIP_UNDER_ADDRESS_SPACE_LIMIT();
    const LodMesh mesh = qova::make_capsule_mesh(64, 48, 8);
    const LodSettings settings = quarter(mesh, 0x41);
    const SimplifyResult unlimited = qova::testing::simplify_in_process(mesh, settings);
    ASSERT_GE(unlimited.indices.size(), 3u);
    // 2 GiB of address space cannot hold the 8 GiB guard-page reservation.
    EXPECT_EXIT(
        {
            limit_address_space(rlim_t(2) << 30);
            const SimplifyResult limited = simplify_in_memory(mesh, settings);
            const bool same = limited.indices == unlimited.indices &&
                std::memcmp(&limited.error, &unlimited.error, sizeof(float)) == 0;
            std::_Exit(same ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "");
}

#endif

} // namespace
