// Side by side on the same requests: the filter end to end as a real process
// fed through a pipe, the simplifier call alone in-process through the same
// build, and the library's JavaScript build under node. Prints a Markdown
// table of wall time, CPU time and peak RSS, and the ratios between them.
//
// The filter's own work is measured directly: the same request with its last
// index bent out of range is read and checked in full and then refused, so
// its run is intake and validation without the library (the response, one
// buffered 4-byte write per kept index, is left out). Two probes split it
// further: the same bytes with a broken magic are read to the end and refused
// before any decoding (intake alone), and dd reading them in the filter's
// 16 KiB blocks into nothing gives the cost of the pipe itself, which no
// filter can go below.
//
// With --peer-filter PATH, another build of the filter (a native library, an
// older commit) runs on the same requests, in turn with ours, first on every
// other repeat so that a change in the machine's load falls on both; each row
// then gives the peer's median wall time, the median and range of the paired
// wall-time ratios (ours over the peer's) and the median of the paired
// CPU-time ratios, which a busy machine disturbs less; the peer's bytes must
// equal ours. --peer-only leaves out everything but those two programs,
// for many repeats in little time.
//
// usage: qova-lod-bench [--max-vertices N] [--repeat R]
//        qova-lod-bench [--min-vertices N] [--attributes A] ...   (A: only that attribute count)
//        qova-lod-bench [--vertices N] ...                        (one mesh size of about N vertices)
//        qova-lod-bench --peer-filter PATH [--peer-only] ...
//        qova-lod-bench --save-request VERTICES ATTRIBUTES OPTIONS PATH
//          writes that benchmark request to PATH, for profiling the filter on it
#include "child_process.h"
#include "js_peer.h"
#include "lod_wire.h"
#include "synthetic_mesh.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Measure {
    double wall = 0.0;
    double cpu = 0.0;
    double rss_mib = 0.0;
};

double mib(uint64_t bytes)
{
    return double(bytes) / (1024.0 * 1024.0);
}

// A closed capsule of about `vertices` vertices: a limb- or torso-like shape.
qova::LodMesh character_mesh(uint32_t vertices, uint32_t attribute_count)
{
    const uint32_t segments = uint32_t(std::lround(std::sqrt(double(vertices))));
    const uint32_t rings = (vertices - 2) / segments;
    return qova::make_capsule_mesh(segments, rings, attribute_count);
}

// The call alone, in a forked child so that its CPU time and peak RSS are its own.
bool measure_in_process(const qova::LodMesh& mesh, const qova::LodSettings& settings, Measure& m)
{
    int timing[2];
    if (pipe(timing) != 0)
        return false;
    const pid_t pid = fork();
    if (pid == 0) {
        close(timing[0]);
        const auto start = std::chrono::steady_clock::now();
        const qova::testing::SimplifyResult result = qova::testing::simplify_in_process(mesh, settings);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const bool written = write(timing[1], &wall, sizeof(wall)) == ssize_t(sizeof(wall));
        _exit(written && result.indices.size() >= 3 ? 0 : 1);
    }
    close(timing[1]);
    double wall = 0.0;
    const bool got = read(timing[0], &wall, sizeof(wall)) == ssize_t(sizeof(wall));
    close(timing[0]);
    int status = 0;
    rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) < 0 || !got || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    m.wall = wall;
    m.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    m.rss_mib = double(usage.ru_maxrss) / 1024.0;
    return true;
}

// One run of `program` fed `input` through a pipe; false unless it exited with `expected_status`.
bool measure_run(const std::string& program, const std::vector<unsigned char>& input, int expected_status,
    const qova::ChildOptions& options, Measure& m)
{
    const qova::ChildResult run = qova::run_child(program, input, options);
    if (!run.started || run.exit_status != expected_status) {
        std::fprintf(stderr, "qova-lod-bench: %s ended with status %d, not %d: %s%s\n", program.c_str(),
            run.exit_status, expected_status, run.error.c_str(), run.err.c_str());
        return false;
    }
    m = {run.wall_seconds, run.cpu_seconds, mib(run.peak_rss_bytes)};
    return true;
}

void keep_best(Measure& best, const Measure& m, bool first)
{
    if (first || m.wall < best.wall)
        best = m;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Our filter and the peer on the same request, back to back; false unless both
// succeed with the same bytes.
bool measure_pair(const std::string& peer, const std::vector<unsigned char>& request, bool peer_first,
    Measure& ours, Measure& theirs)
{
    qova::ChildResult runs[2];
    for (int i = 0; i < 2; ++i) {
        const bool peer_turn = (i == 0) == peer_first;
        runs[peer_turn ? 1 : 0] = qova::run_child(peer_turn ? peer : std::string(QOVA_FILTER_PATH), request);
    }
    for (int i = 0; i < 2; ++i)
        if (!runs[i].started || runs[i].exit_status != 0) {
            std::fprintf(stderr, "qova-lod-bench: %s ended with status %d: %s%s\n", i == 0 ? QOVA_FILTER_PATH : peer.c_str(),
                runs[i].exit_status, runs[i].error.c_str(), runs[i].err.c_str());
            return false;
        }
    if (runs[0].out != runs[1].out) {
        std::fprintf(stderr, "qova-lod-bench: %s and %s gave different responses\n", QOVA_FILTER_PATH, peer.c_str());
        return false;
    }
    ours = {runs[0].wall_seconds, runs[0].cpu_seconds, mib(runs[0].peak_rss_bytes)};
    theirs = {runs[1].wall_seconds, runs[1].cpu_seconds, mib(runs[1].peak_rss_bytes)};
    return true;
}

struct PeerFigures {
    std::vector<double> ours, theirs, ratios, cpu_ratios;
    double our_rss = 0.0, their_rss = 0.0;

    bool add(const std::string& peer, const std::vector<unsigned char>& request, int repeat)
    {
        Measure a, b;
        if (!measure_pair(peer, request, repeat % 2 == 1, a, b))
            return false;
        ours.push_back(a.wall);
        theirs.push_back(b.wall);
        ratios.push_back(a.wall / b.wall);
        cpu_ratios.push_back(a.cpu / b.cpu);
        our_rss = std::max(our_rss, a.rss_mib);
        their_rss = std::max(their_rss, b.rss_mib);
        return true;
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::strcmp(argv[1], "--save-request") == 0) {
        const qova::LodMesh mesh = character_mesh(uint32_t(std::atoi(argv[2])), uint32_t(std::atoi(argv[3])));
        const std::vector<unsigned char> request = qova::encode_request(
            mesh, qova::LodSettings {mesh.index_count() / 4 / 3 * 3, 0.05f, uint32_t(std::strtoul(argv[4], nullptr, 0))});
        return qova::testing::write_file(argv[5], request.data(), request.size()) ? 0 : 1;
    }

    uint32_t min_vertices = 0, max_vertices = 1000000;
    uint32_t only_attributes = 0;
    uint32_t only_vertices = 0;
    int repeat = 3;
    std::string peer;
    bool peer_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--peer-only") == 0) {
            peer_only = true;
            continue;
        }
        if (i + 1 == argc) {
            std::fprintf(stderr, "qova-lod-bench: %s needs a value\n", argv[i]);
            return 2;
        }
        if (std::strcmp(argv[i], "--peer-filter") == 0)
            peer = argv[i + 1];
        else if (std::strcmp(argv[i], "--vertices") == 0)
            only_vertices = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
        else if (std::strcmp(argv[i], "--max-vertices") == 0)
            max_vertices = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
        else if (std::strcmp(argv[i], "--min-vertices") == 0)
            min_vertices = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
        else if (std::strcmp(argv[i], "--attributes") == 0)
            only_attributes = uint32_t(std::strtoul(argv[i + 1], nullptr, 10));
        else if (std::strcmp(argv[i], "--repeat") == 0)
            repeat = std::max(1, std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr, "qova-lod-bench: unknown option %s\n", argv[i]);
            return 2;
        }
        ++i;
    }
    if (peer_only && peer.empty()) {
        std::fprintf(stderr, "qova-lod-bench: --peer-only needs --peer-filter PATH\n");
        return 2;
    }
    std::vector<uint32_t> sizes = {2000u, 10000u, 100000u, 1000000u};
    if (only_vertices != 0)
        sizes = {only_vertices};

    // dd reads standard input in the filter's block size and keeps nothing.
    const std::string drain_program = "/bin/dd";
    qova::ChildOptions drain_options;
    drain_options.arguments = {"bs=16384", "of=/dev/null", "status=none"};

    const char* peer_header = " peer wall ms | peer RSS MiB | filter/peer | filter/peer range | filter/peer CPU |";
    const char* peer_rule = "---:|---:|---:|---:|---:|";
    if (peer_only) {
        std::printf("| vertices | attrs | options | filter wall ms | filter RSS MiB |%s\n", peer_header);
        std::printf("|---:|---:|---:|---:|---:|%s\n", peer_rule);
    } else {
        std::printf("| vertices | attrs | options | filter wall ms | filter CPU ms | filter RSS MiB | call wall ms | "
                    "call CPU ms | call RSS MiB | node wall ms | node call ms | node RSS MiB | pipe drain ms | "
                    "intake ms | filter own ms | own share | drain share | filter/call | filter/node |%s\n",
            peer.empty() ? "" : peer_header);
        std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|%s\n",
            peer.empty() ? "" : peer_rule);
    }
    for (uint32_t vertices : sizes) {
        if (vertices > max_vertices || vertices < min_vertices)
            continue;
        for (uint32_t attribute_count : {3u, 8u, 32u})
            for (uint32_t options : {0x00u, 0x41u}) {
                if (only_attributes != 0 && attribute_count != only_attributes)
                    continue;
                const qova::LodMesh mesh = character_mesh(vertices, attribute_count);
                const qova::LodSettings settings {mesh.index_count() / 4 / 3 * 3, 0.05f, options};  // keep a quarter
                const std::vector<unsigned char> request = qova::encode_request(mesh, settings);

                std::vector<unsigned char> refused = request;
                std::memset(refused.data() + refused.size() - 4, 0xFF, 4);
                std::vector<unsigned char> headless = request;
                headless[0] ^= 0xFF;

                PeerFigures paired;
                if (peer_only) {
                    for (int r = 0; r < repeat; ++r)
                        if (!paired.add(peer, request, r))
                            return 1;
                    std::printf("| %u | %u | 0x%02x | %.1f | %.1f | %.1f | %.1f | %.3f | %.2f-%.2f | %.3f |\n",
                        mesh.vertex_count(), attribute_count, options, 1e3 * median(paired.ours), paired.our_rss,
                        1e3 * median(paired.theirs), paired.their_rss, median(paired.ratios),
                        *std::min_element(paired.ratios.begin(), paired.ratios.end()),
                        *std::max_element(paired.ratios.begin(), paired.ratios.end()), median(paired.cpu_ratios));
                    std::fflush(stdout);
                    continue;
                }

                Measure filter, call, node, own, intake, drain;
                double node_call = 0.0;
                for (int r = 0; r < repeat; ++r) {
                    Measure m;
                    if (!peer.empty() && !paired.add(peer, request, r))
                        return 1;
                    if (!measure_run(QOVA_FILTER_PATH, request, 0, {}, m))
                        return 1;
                    keep_best(filter, m, r == 0);
                    if (!measure_run(QOVA_FILTER_PATH, refused, 2, {}, m))
                        return 1;
                    keep_best(own, m, r == 0);
                    if (!measure_run(QOVA_FILTER_PATH, headless, 2, {}, m))
                        return 1;
                    keep_best(intake, m, r == 0);
                    if (!measure_run(drain_program, request, 0, drain_options, m))
                        return 1;
                    keep_best(drain, m, r == 0);
                    if (!measure_in_process(mesh, settings, m)) {
                        std::fprintf(stderr, "qova-lod-bench: the in-process call failed\n");
                        return 1;
                    }
                    keep_best(call, m, r == 0);
                    qova::testing::SimplifyResult js;
                    std::string problem;
                    if (!qova::testing::simplify_with_js(mesh, settings, js, &problem)) {
                        std::fprintf(stderr, "qova-lod-bench: %s\n", problem.c_str());
                        return 1;
                    }
                    keep_best(node, {js.process_wall_seconds, js.process_cpu_seconds, mib(js.process_peak_rss_bytes)},
                        r == 0);
                    node_call = r == 0 ? js.seconds : std::min(node_call, js.seconds);
                }

                std::printf("| %u | %u | 0x%02x | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f | "
                            "%.1f | %.1f | %.1f | %.1f%% | %.1f%% | %.3f | %.3f |",
                    mesh.vertex_count(), attribute_count, options, 1e3 * filter.wall, 1e3 * filter.cpu,
                    filter.rss_mib, 1e3 * call.wall, 1e3 * call.cpu, call.rss_mib, 1e3 * node.wall, 1e3 * node_call,
                    node.rss_mib, 1e3 * drain.wall, 1e3 * intake.wall, 1e3 * own.wall, 100.0 * own.wall / filter.wall,
                    100.0 * drain.wall / filter.wall, filter.wall / call.wall, filter.wall / node.wall);
                if (!peer.empty())
                    std::printf(" %.1f | %.1f | %.3f | %.2f-%.2f | %.3f |", 1e3 * median(paired.theirs), paired.their_rss,
                        median(paired.ratios), *std::min_element(paired.ratios.begin(), paired.ratios.end()),
                        *std::max_element(paired.ratios.begin(), paired.ratios.end()), median(paired.cpu_ratios));
                std::printf("\n");
                std::fflush(stdout);
            }
    }
    return 0;
}
