// Runs the filter once on a generated character-sized mesh and says what it
// did: a quick way to see the program work end to end.
//
// usage: qova-lod-demo [PATH_TO_FILTER]
#include "child_process.h"
#include "lod_wire.h"
#include "synthetic_mesh.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    const std::string filter = argc > 1 ? argv[1] : QOVA_FILTER_PATH;

    // A capsule of about 20k vertices with normals and UVs, kept to a quarter of its triangles.
    qova::LodMesh mesh = qova::make_capsule_mesh(160, 128, 5);
    mesh.attribute_weights = {0.5f, 0.5f, 0.5f, 1.0f, 1.0f};
    qova::LodSettings settings;
    settings.target_index_count = mesh.index_count() / 4 / 3 * 3;
    settings.target_error = 0.01f;
    settings.options = qova::kOptionRegularizeLight;

    const std::vector<unsigned char> request = qova::encode_request(mesh, settings);
    const qova::ChildResult run = qova::run_child(filter, request);
    if (!run.started) {
        std::fprintf(stderr, "qova-lod-demo: cannot run %s: %s\n", filter.c_str(), run.error.c_str());
        return 1;
    }
    if (!run.succeeded()) {
        std::fprintf(stderr, "qova-lod-demo: %s\n", qova::describe_child_end(run, "the filter").c_str());
        return 1;
    }
    qova::LodResponse response;
    std::string problem;
    if (!qova::decode_response(run.out.data(), run.out.size(), response, &problem, mesh.vertex_count())) {
        std::fprintf(stderr, "qova-lod-demo: the filter's response is malformed: %s\n", problem.c_str());
        return 1;
    }

    std::printf("filter:     %s\n", filter.c_str());
    std::printf("mesh:       generated capsule, %u vertices, %u triangles, 5 attributes (normal, uv)\n",
        mesh.vertex_count(), mesh.index_count() / 3);
    std::printf("request:    %zu bytes, target %u triangles, target error %.3g, light regularization\n",
        request.size(), settings.target_index_count / 3, double(settings.target_error));
    std::printf("response:   %zu bytes, %zu triangles (%.1f%% kept), reported error %.6g\n", run.out.size(),
        response.indices.size() / 3, 100.0 * double(response.indices.size()) / double(mesh.index_count()),
        double(response.result_error));
    std::printf("time:       %.1f ms wall, %.1f ms CPU, peak RSS %.1f MiB\n", 1e3 * run.wall_seconds,
        1e3 * run.cpu_seconds, double(run.peak_rss_bytes) / (1024.0 * 1024.0));
    return 0;
}
