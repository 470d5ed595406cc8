// The meshoptimizer this build links gives exactly what the library's own
// JavaScript build gives, and a sandboxed call that cannot complete comes back
// as a failure, never a crash.
#include "address_space.h"
#include "js_peer.h"
#include "synthetic_mesh.h"

#include <meshoptimizer.h>
#ifdef QOVA_BUNDLED_MESHOPTIMIZER
#include "translation_choice.h"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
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

// The builds of the library this process can run: with the bundled library,
// each build of its translated module that this processor supports.
struct Build {
    const char* name;
    int translation;
};

std::vector<Build> runnable_builds()
{
#ifdef QOVA_BUNDLED_MESHOPTIMIZER
    std::vector<Build> builds;
    for (const Build build : {Build {"x86-64", QOVA_TRANSLATION_BASELINE}, Build {"x86-64-v3", QOVA_TRANSLATION_X86_64_V3}})
        if (qova_force_translation(qova_translation(build.translation)))
            builds.push_back(build);
    qova_force_translation(QOVA_TRANSLATION_BY_PROCESSOR);
    return builds;
#else
    return {{"installed", 0}};
#endif
}

void run_build(const Build& build)
{
#ifdef QOVA_BUNDLED_MESHOPTIMIZER
    ASSERT_TRUE(qova_force_translation(qova_translation(build.translation))) << build.name;
#else
    (void)build;
#endif
}

void run_chosen_build()
{
#ifdef QOVA_BUNDLED_MESHOPTIMIZER
    qova_force_translation(QOVA_TRANSLATION_BY_PROCESSOR);
#endif
}

TEST_P(MatchesJavaScriptBuild, IndicesAndErrorAreIdentical)
{
    const Case c = GetParam();
    const LodMesh mesh = mesh_named(c.mesh, c.attribute_count);
    ASSERT_GT(mesh.index_count(), 0u);
    const std::vector<Build> builds = runnable_builds();
    ASSERT_FALSE(builds.empty());

    // A target the error bound stops short of, and one it reaches, to cover both ways the call ends.
    for (const LodSettings settings : {LodSettings{mesh.index_count() / 5 / 3 * 3, 0.02f, c.options},
             LodSettings{3, 1.0f, c.options}}) {
        SimplifyResult js;
        std::string problem;
        ASSERT_TRUE(qova::testing::simplify_with_js(mesh, settings, js, &problem)) << problem;
        for (const Build& build : builds) {
            run_build(build);
            const SimplifyResult native = qova::testing::simplify_in_process(mesh, settings);
            run_chosen_build();

            ASSERT_LT(native.indices.size(), mesh.indices.size()) << build.name << ": nothing was simplified";
            EXPECT_EQ(native.indices, js.indices) << build.name << ", target " << settings.target_index_count;
            // Bit patterns, so that even a NaN or a negative zero would have to match.
            uint32_t native_bits, js_bits;
            std::memcpy(&native_bits, &native.error, 4);
            std::memcpy(&js_bits, &js.error, 4);
            EXPECT_EQ(native_bits, js_bits) << build.name << ": " << native.error << " vs " << js.error;
        }
    }
}

// Bit patterns, so that even a NaN or a negative zero would have to match.
bool same_bits(float a, float b)
{
    uint32_t a_bits, b_bits;
    std::memcpy(&a_bits, &a, 4);
    std::memcpy(&b_bits, &b, 4);
    return a_bits == b_bits;
}

// The call that moves the vertices it keeps: the same indices, error and
// moved vertices as the JavaScript build; vertices the result does not use
// come back as they went in.
TEST(MatchesJavaScriptBuildWithUpdate, IndicesErrorAndMovedVerticesAreIdentical)
{
    const std::vector<Build> builds = runnable_builds();
    ASSERT_FALSE(builds.empty());
    for (const Case c : {Case {"capsule", 8, 0x00}, Case {"grid", 1, 0x01}, Case {"bunny", 32, 0x40}}) {
        SCOPED_TRACE(::testing::PrintToString(c));
        const LodMesh mesh = mesh_named(c.mesh, c.attribute_count);
        const LodSettings settings {mesh.index_count() / 8 / 3 * 3, 0.05f, c.options};
        SimplifyResult js;
        std::string problem;
        ASSERT_TRUE(qova::testing::simplify_with_update_js(mesh, settings, js, &problem)) << problem;
        for (const Build& build : builds) {
            run_build(build);
            const SimplifyResult native = qova::testing::simplify_with_update_in_process(mesh, settings);
            run_chosen_build();

            ASSERT_GE(native.indices.size(), 3u) << build.name;
            ASSERT_LT(native.indices.size(), mesh.indices.size()) << build.name << ": nothing was simplified";
            EXPECT_EQ(native.indices, js.indices) << build.name;
            EXPECT_TRUE(same_bits(native.error, js.error)) << build.name << ": " << native.error << " vs " << js.error;
            std::vector<char> used(mesh.vertex_count(), 0);
            for (uint32_t index : native.indices)
                used[index] = 1;
            size_t moved = 0, mismatched = 0, touched_unused = 0;
            const uint32_t a = mesh.attribute_count;
            for (uint32_t v = 0; v < mesh.vertex_count(); ++v) {
                const auto vertex_differs = [&](const std::vector<float>& left, const std::vector<float>& right) {
                    for (size_t k = 0; k < 3; ++k)
                        if (!same_bits(left[3 * v + k], right[3 * v + k]))
                            return true;
                    return false;
                };
                const auto attributes_differ = [&](const std::vector<float>& left, const std::vector<float>& right) {
                    for (size_t k = 0; k < a; ++k)
                        if (!same_bits(left[a * v + k], right[a * v + k]))
                            return true;
                    return false;
                };
                if (used[v]) {
                    moved += vertex_differs(native.positions, mesh.positions);
                    mismatched += vertex_differs(native.positions, js.positions) ||
                        attributes_differ(native.attributes, js.attributes);
                } else {
                    touched_unused += vertex_differs(native.positions, mesh.positions) ||
                        attributes_differ(native.attributes, mesh.attributes);
                }
            }
            EXPECT_GT(moved, 0u) << build.name << ": no kept vertex was moved";
            EXPECT_EQ(mismatched, 0u) << build.name;
            EXPECT_EQ(touched_unused, 0u) << build.name;
        }
    }
}

#ifdef QOVA_BUNDLED_MESHOPTIMIZER
// The flags the kernel lists for the first processor.
std::string processor_flags()
{
    std::FILE* cpuinfo = std::fopen("/proc/cpuinfo", "r");
    if (cpuinfo == nullptr)
        return "";
    char line[8192];
    std::string flags;
    while (flags.empty() && std::fgets(line, sizeof(line), cpuinfo) != nullptr)
        if (std::strncmp(line, "flags", 5) == 0)
            flags = std::string(" ") + (std::strchr(line, ':') != nullptr ? std::strchr(line, ':') + 1 : "") + " ";
    std::fclose(cpuinfo);
    for (char& ch : flags)
        if (ch == '\n' || ch == '\t')
            ch = ' ';
    return flags;
}

TEST(Translations, TheV3BuildRunsExactlyWhereTheProcessorHasAvx2AndFma)
{
    const std::string flags = processor_flags();
    if (flags.empty())
        GTEST_SKIP() << "no /proc/cpuinfo flags here";
    const bool v3 = flags.find(" avx2 ") != std::string::npos && flags.find(" fma ") != std::string::npos;
#if defined(QOVA_BUNDLED_V3)
    EXPECT_EQ(qova_chosen_translation(), v3 ? QOVA_TRANSLATION_X86_64_V3 : QOVA_TRANSLATION_BASELINE) << flags;
    EXPECT_EQ(qova_force_translation(QOVA_TRANSLATION_X86_64_V3), v3);
#else
    (void)v3; // this build has the plain translation only
    EXPECT_EQ(qova_chosen_translation(), QOVA_TRANSLATION_BASELINE);
    EXPECT_FALSE(qova_force_translation(QOVA_TRANSLATION_X86_64_V3));
#endif
    EXPECT_TRUE(qova_force_translation(QOVA_TRANSLATION_BASELINE));
    EXPECT_TRUE(qova_force_translation(QOVA_TRANSLATION_BY_PROCESSOR));
}
#endif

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

bool same_result(const SimplifyResult& a, const SimplifyResult& b)
{
    return a.indices == b.indices && std::memcmp(&a.error, &b.error, sizeof(float)) == 0;
}

struct Job {
    LodMesh mesh;
    LodSettings settings;
    SimplifyResult alone;
};

// Calls made at once from several threads each give what the same call gives alone.
void expect_threads_match_lone_calls(std::vector<Job>& jobs)
{
    for (Job& job : jobs)
        job.alone = qova::testing::simplify_in_process(job.mesh, job.settings);

    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    std::atomic<int> mismatches {0};
    std::atomic<int> calls {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const Job& job = jobs[size_t(t + round) % jobs.size()];
                if (!same_result(qova::testing::simplify_in_process(job.mesh, job.settings), job.alone))
                    ++mismatches;
                ++calls;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(calls.load(), kThreads * kRounds);
    EXPECT_EQ(mismatches.load(), 0);
}

std::vector<Job> concurrent_jobs()
{
    std::vector<Job> jobs;
    jobs.push_back({qova::make_capsule_mesh(64, 48, 8), {}, {}});
    jobs.push_back({qova::make_grid_mesh(90, 70, 3), {}, {}});
    jobs.push_back({qova::make_capsule_mesh(40, 30, 32), {}, {}});
    jobs.push_back({qova::make_grid_mesh(50, 50, 1), {}, {}});
    const uint32_t options[] = {0x00, 0x41, 0x40, 0x01};
    for (size_t k = 0; k < jobs.size(); ++k)
        jobs[k].settings = {jobs[k].mesh.index_count() / 4 / 3 * 3, 0.05f, options[k]};
    return jobs;
}

TEST(Library, CallsFromSeveralThreadsGetWhatEachGetsAlone)
{
    std::vector<Job> jobs = concurrent_jobs();
    expect_threads_match_lone_calls(jobs);
    for (const Job& job : jobs)
        EXPECT_GE(job.alone.indices.size(), 3u);
}

#if QOVA_BUNDLED_MESHOPTIMIZER

LodMesh hostile_tetrahedron()
{
    // An index far past the vertices makes the module read outside its memory: a trap.
    LodMesh mesh = qova::make_tetrahedron_mesh();
    mesh.indices[4] = 0xFFFFFFF0u;
    return mesh;
}

SimplifyResult simplify_hostile_tetrahedron()
{
    return qova::testing::simplify_in_process(hostile_tetrahedron(), LodSettings{3, 1.0f, 0});
}

LodMesh small_grid_mesh()
{
    return qova::make_grid_mesh(20, 20, 2);
}

// A thread whose call traps disturbs none of the others.
TEST(Sandbox, TrapsInOneThreadLeaveTheOthersAlone)
{
    std::vector<Job> jobs = concurrent_jobs();
    jobs.push_back({hostile_tetrahedron(), LodSettings{3, 1.0f, 0}, {}});
    expect_threads_match_lone_calls(jobs);
    EXPECT_TRUE(jobs.back().alone.indices.empty());
    EXPECT_TRUE(std::isnan(jobs.back().alone.error));
}

// Every call maps an 8 GiB reservation; one left behind by a trap would show
// at once in the process's size.
TEST(Sandbox, TrappedCallsReleaseTheirMemory)
{
    simplify_hostile_tetrahedron();
    const uint64_t before = mapped_bytes();
    for (int k = 0; k < 16; ++k)
        ASSERT_TRUE(simplify_hostile_tetrahedron().indices.empty());
    const uint64_t after = mapped_bytes();
    EXPECT_LT(after, before + (uint64_t(1) << 30)) << before << " bytes mapped before, " << after << " after";
}

// The caller's own arrays are read inside the guard; a fault there is the
// caller's, as it would be with the native library, and goes to the handler
// the program had before.
TEST(Sandbox, FaultsOutsideItsMemoryGoToThePreviousHandler)
{
    // The handler is installed on the first call; each case needs a process where that is still to come.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const LodMesh mesh = small_grid_mesh();
    void* unreadable = mmap(nullptr, 1 << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(unreadable, MAP_FAILED);
    auto simplify_unreadable_positions = [&] {
        unsigned int destination[4096];
        float error = 0.0f;
        meshopt_simplifyWithAttributes(destination, mesh.indices.data(), mesh.indices.size(),
            static_cast<const float*>(unreadable), mesh.vertex_count(), 3 * sizeof(float), mesh.attributes.data(),
            mesh.attribute_count * sizeof(float), mesh.attribute_weights.data(), mesh.attribute_count, nullptr,
            300, 1.0f, 0, &error);
    };
    ASSERT_LE(mesh.indices.size(), 4096u);

    // The handler the program installed first, of each kind, gets the fault.
    EXPECT_EXIT(
        {
            struct sigaction action {};
            action.sa_flags = SA_SIGINFO;
            action.sa_sigaction = [](int, siginfo_t* info, void*) {
                std::_Exit(info->si_code > 0 ? 42 : 1);
            };
            sigaction(SIGSEGV, &action, nullptr);
            simplify_unreadable_positions();
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(42), "");
    EXPECT_EXIT(
        {
            std::signal(SIGSEGV, [](int) { std::_Exit(43); });
            simplify_unreadable_positions();
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(43), "");
    // Default and ignored dispositions both end the process as the fault would have.
    for (auto disposition : {SIG_DFL, SIG_IGN}) {
        EXPECT_EXIT(
            {
                std::signal(SIGSEGV, disposition);
                simplify_unreadable_positions();
                std::_Exit(1);
            },
            ::testing::KilledBySignal(SIGSEGV), "");
    }
    // A fault after a call, with the sandbox's handler installed, goes the same way.
    EXPECT_EXIT(
        {
            std::signal(SIGSEGV, [](int) { std::_Exit(44); });
            qova::testing::simplify_in_process(mesh, LodSettings{300, 1.0f, 0});
            *static_cast<volatile int*>(unreadable) = 1;
            std::_Exit(1);
        },
        ::testing::ExitedWithCode(44), "");
    munmap(unreadable, 1 << 20);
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
    static const LodMesh mesh = small_grid_mesh();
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
