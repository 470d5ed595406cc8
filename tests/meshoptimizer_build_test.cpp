// The meshoptimizer this build links gives exactly what the library's own
// JavaScript build gives, and a sandboxed call that cannot complete comes back
// as a failure, never a crash.
#include "address_space.h"
#include "js_peer.h"
#include "synthetic_mesh.h"

#include <meshoptimizer.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using qova::LodMesh;
using qova::LodSettings;
using qova::testing::SimplifyResult;

struct Case {
    const char* mesh;
    uint32_t attribute_count;
    uint32_t options;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.mesh << ", " << c.attribute_count << " attributes, options " << c.options;
}

LodMesh mesh_named(const std::string& name, uint32_t attribute_count)
{
    LodMesh mesh;
    if (name == "bunny") {
        std::string problem;
        EXPECT_TRUE(qova::testing::load_bunny(mesh, &problem)) << problem;
        qova::set_position_attributes(mesh, attribute_count, 0.5f);
    } else if (name == "capsule") {
        mesh = qova::make_capsule_mesh(96, 80, attribute_count);
    } else {
        mesh = qova::make_grid_mesh(120, 90, attribute_count);
    }
    return mesh;
}

class MatchesJavaScriptBuild : public ::testing::TestWithParam<Case> {};

TEST_P(MatchesJavaScriptBuild, IndicesAndErrorAreIdentical)
{
    const Case c = GetParam();
    const LodMesh mesh = mesh_named(c.mesh, c.attribute_count);
    ASSERT_GT(mesh.index_count(), 0u);

    // A target the error bound stops short of, and one it reaches, to cover both ways the call ends.
    for (const LodSettings settings : {LodSettings{mesh.index_count() / 5 / 3 * 3, 0.02f, c.options},
             LodSettings{3, 1.0f, c.options}}) {
        SimplifyResult js;
        std::string problem;
        ASSERT_TRUE(qova::testing::simplify_with_js(mesh, settings, js, &problem)) << problem;
        const SimplifyResult native = qova::testing::simplify_in_process(mesh, settings);

        ASSERT_LT(native.indices.size(), mesh.indices.size()) << "nothing was simplified";
        EXPECT_EQ(native.indices, js.indices) << "target " << settings.target_index_count;
        // Bit patterns, so that even a NaN or a negative zero would have to match.
        uint32_t native_bits, js_bits;
        std::memcpy(&native_bits, &native.error, 4);
        std::memcpy(&js_bits, &js.error, 4);
        EXPECT_EQ(native_bits, js_bits) << native.error << " vs " << js.error;
    }
}

std::vector<Case> all_cases()
{
    std::vector<Case> cases;
    for (const char* mesh : {"bunny", "capsule", "grid"})
        for (uint32_t attribute_count : {1u, 8u, 32u})
            for (uint32_t options : {0x00u, 0x01u, 0x40u, 0x41u})
                cases.push_back({mesh, attribute_count, options});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Meshes, MatchesJavaScriptBuild, ::testing::ValuesIn(all_cases()),
    [](const ::testing::TestParamInfo<Case>& info) {
        return std::string(info.param.mesh) + "_" + std::to_string(info.param.attribute_count) + "attr_options" +
            std::to_string(info.param.options);
    });

#if QOVA_BUNDLED_MESHOPTIMIZER

SimplifyResult simplify_hostile_tetrahedron()
{
    // An index far past the vertices makes the module read outside its memory: a trap.
    LodMesh mesh = qova::make_tetrahedron_mesh();
    mesh.indices[4] = 0xFFFFFFF0u;
    return qova::testing::simplify_in_process(mesh, LodSettings{3, 1.0f, 0});
}

TEST(Sandbox, TrapInsideTheModuleComesBackAsFailure)
{
    const SimplifyResult result = simplify_hostile_tetrahedron();
    EXPECT_TRUE(result.indices.empty());
    EXPECT_TRUE(std::isnan(result.error));

    // The process is intact and the next call works.
    const LodMesh mesh = qova::make_grid_mesh(20, 20, 2);
    const SimplifyResult after = qova::testing::simplify_in_process(mesh, LodSettings{300, 1.0f, 0});
    EXPECT_GE(after.indices.size(), 3u);
    EXPECT_FALSE(std::isnan(after.error));
}

void limit_address_space(rlim_t bytes)
{
    const rlimit limit = {bytes, bytes};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        std::_Exit(100);
}

// Leaves this process a few MiB of address space beyond what it uses now: not
// enough for any reservation of the sandbox.
void leave_almost_no_address_space()
{
    unsigned long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1)
        std::_Exit(101);
    std::fclose(statm);
    limit_address_space(rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(4) << 20));
}

const LodMesh& small_grid()
{
    static const LodMesh mesh = qova::make_grid_mesh(20, 20, 2);
    return mesh;
}

TEST(Sandbox, WithoutRoomForGuardPagesTheBoundsCheckedModuleGivesTheSameResult)
{
    SKIP_UNDER_ADDRESS_SPACE_LIMIT();
    const LodMesh mesh = qova::make_capsule_mesh(64, 48, 8);
    const LodSettings settings {mesh.index_count() / 4 / 3 * 3, 0.05f, 0x41};
    const SimplifyResult unlimited = qova::testing::simplify_in_process(mesh, settings);
    ASSERT_GE(unlimited.indices.size(), 3u);
    // 2 GiB of address space cannot hold the 8 GiB guard-page reservation.
    EXPECT_EXIT(
        {
            limit_address_space(rlim_t(2) << 30);
            const SimplifyResult limited = qova::testing::simplify_in_process(mesh, settings);
            const bool same = limited.indices == unlimited.indices &&
                std::memcmp(&limited.error, &unlimited.error, sizeof(float)) == 0;
            std::_Exit(same ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(Sandbox, RefusedReservationComesBackAsFailure)
{
    SKIP_UNDER_ADDRESS_SPACE_LIMIT();
    EXPECT_EXIT(
        {
            leave_almost_no_address_space();
            const SimplifyResult result = qova::testing::simplify_in_process(small_grid(), LodSettings{300, 1.0f, 0});
            std::_Exit(result.indices.empty() && std::isnan(result.error) ? 7 : 1);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(Sandbox, RefusedReservationCallsTheNewHandler)
{
    SKIP_UNDER_ADDRESS_SPACE_LIMIT();
    EXPECT_EXIT(
        {
            leave_almost_no_address_space();
            std::set_new_handler([] { std::_Exit(42); });
            qova::testing::simplify_in_process(small_grid(), LodSettings{300, 1.0f, 0});
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(42), "");
}

#endif

} // namespace
