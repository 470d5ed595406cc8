// The bundled library refuses every answer of the module that the caller must
// not see, with the library's own failure: no indices and a NaN error. The
// module's answers are bent by the test-only build this links.
#include "synthetic_mesh.h"

#include <meshoptimizer.h>

#include <gtest/gtest.h>

#include <cmath>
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

} // namespace
