// The bundled library refuses every answer of the module that the caller must
// not see, with the library's own failure: no indices and a NaN error. The
// module's answers are bent by the test-only build this links.
#include "synthetic_mesh.h"

#include <meshoptimizer.h>

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

struct Outcome {
    size_t count = 0;
    float error = 0.0f;
    std::vector<unsigned int> indices;
};

Outcome simplify_with_fault(const char* fault)
{
    if (fault != nullptr)
        setenv("QOVA_INJECT_FAULT", fault, 1);
    else
        unsetenv("QOVA_INJECT_FAULT");
    const qova::LodMesh mesh = qova::make_grid_mesh(30, 20, 2);
    Outcome outcome;
    // Room for one triangle past the input's, so that a count past it shows as a wrong count, not a broken heap.
    outcome.indices.assign(mesh.indices.size() + 3, 0u);
    outcome.count = meshopt_simplifyWithAttributes(outcome.indices.data(), mesh.indices.data(), mesh.indices.size(),
        mesh.positions.data(), mesh.vertex_count(), 3 * sizeof(float), mesh.attributes.data(),
        mesh.attribute_count * sizeof(float), mesh.attribute_weights.data(), mesh.attribute_count, nullptr,
        mesh.index_count() / 4 / 3 * 3, 0.05f, 0, &outcome.error);
    unsetenv("QOVA_INJECT_FAULT");
    outcome.indices.resize(outcome.count);
    for (unsigned int index : outcome.indices)
        EXPECT_LT(index, mesh.vertex_count());
    return outcome;
}

TEST(SandboxResult, AnswersTheCallerMustNotSeeAreTheLibrarysFailure)
{
    // The build's plain answer, so that each refusal below is the fault's doing.
    const Outcome plain = simplify_with_fault(nullptr);
    ASSERT_GE(plain.count, 3u);
    ASSERT_EQ(plain.count % 3, 0u);
    ASSERT_FALSE(std::isnan(plain.error));

    for (const char* fault :
        {"module_count_past_index_count", "module_count_not_whole_triangles", "module_index_past_vertex_count"}) {
        SCOPED_TRACE(fault);
        const Outcome bent = simplify_with_fault(fault);
        EXPECT_EQ(bent.count, 0u);
        EXPECT_TRUE(std::isnan(bent.error)) << bent.error;
    }
}

// The call that moves vertices refuses the same bent answers, and a kept
// vertex that is not finite, leaving the caller's arrays as they were.
TEST(SandboxResult, BentUpdateAnswersLeaveTheCallersArraysAlone)
{
    const qova::LodMesh mesh = qova::make_grid_mesh(30, 20, 2);
    auto run = [&](const char* fault, std::vector<unsigned int>& indices, std::vector<float>& positions,
                   std::vector<float>& attributes, float& error) {
        if (fault != nullptr)
            setenv("QOVA_INJECT_FAULT", fault, 1);
        else
            unsetenv("QOVA_INJECT_FAULT");
        indices = mesh.indices;
        indices.resize(mesh.indices.size() + 3, 0u); // room past the input's, as above
        positions = mesh.positions;
        attributes = mesh.attributes;
        const size_t count = meshopt_simplifyWithUpdate(indices.data(), mesh.indices.size(), positions.data(),
            mesh.vertex_count(), 3 * sizeof(float), attributes.data(), mesh.attribute_count * sizeof(float),
            mesh.attribute_weights.data(), mesh.attribute_count, nullptr, mesh.index_count() / 4 / 3 * 3, 0.05f, 0,
            &error);
        unsetenv("QOVA_INJECT_FAULT");
        return count;
    };
    std::vector<unsigned int> indices;
    std::vector<float> positions, attributes;
    float error = 0.0f;
    const size_t plain = run(nullptr, indices, positions, attributes, error);
    ASSERT_GE(plain, 3u);
    ASSERT_FALSE(std::isnan(error));
    ASSERT_NE(positions, mesh.positions) << "the plain answer moved no vertex, so the faults below show nothing";

    for (const char* fault : {"module_count_past_index_count", "module_count_not_whole_triangles",
             "module_index_past_vertex_count", "module_moved_position_not_finite",
             "module_moved_attribute_not_finite"}) {
        SCOPED_TRACE(fault);
        EXPECT_EQ(run(fault, indices, positions, attributes, error), 0u);
        EXPECT_TRUE(std::isnan(error)) << error;
        EXPECT_TRUE(std::equal(mesh.indices.begin(), mesh.indices.end(), indices.begin()));
        EXPECT_EQ(positions, mesh.positions);
        EXPECT_EQ(attributes, mesh.attributes);
    }
}

} // namespace
