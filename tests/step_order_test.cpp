// The order of a time step and of the teardown through the host runtime's
// trace: one step (an output step) of each program on 3 GPUs, call by call
// from the first velocity update to the last stream destroyed. Arrays and
// streams are named from the set-up's allocation and creation order, so a
// failure reads "fd_u<<<1x2x1, 16x16x1, halo_stream@1>>>(rho, K, ...)".
#include "program_cases.h"
#include "program_under_test.h"
#include "trace.h"
#include "update_block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace {

// The decomposition of nX = 100 over 3 GPUs.
const int ngpus = 3, nX = 100, nY = 20;
const int gpu_start[] = {0, 26, 59}, L[] = {42, 49, 41};
// The 100 owned columns split 34, 33 and 33 between the three GPUs.
const int output_start[] = {0, 34, 67}, output_end[] = {34, 67, 100};
// The bodies lie between the halo regions and stay 8 columns inside both outer edges of the
// domain. For example, GPU 1's body is 42..59, between the region 34..42 and the region 59..67.
const int body_start[] = {8, 42, 75}, body_end[] = {26, 59, 92};
// Regions 2k - 1 and 2k belong to GPU k. Each interior boundary (34 and 67) has one region on
// either side of it, and that region is what the neighbour copies.
const int halo_start[] = {26, 34, 59, 67}; // 8 wide each

// Every family but icc_u, and no output point on GPU 1.
input_set step_set()
{
    // Every source and output list below is read as (x, y) pairs. Each pair's x falls in one GPU's
    // owned range.
    input_set s = homogeneous_set(nX, nY, 1);
    s.icc = {30, 10};
    s.divev = {1.0f};
    s.icczero = {40, 10};
    s.icc_add = {45, 10};
    s.divev_add = {1.0f};
    s.icc_w = {70, 10};
    s.divev_w = {1.0f};
    // The output points x = 20 (GPU 0) and x = 80 and 85 (GPU 2) give out_count = {1, 0, 2}.
    s.outc = {20, 10, 80, 10, 85, 12};
    return s;
}
// These counts must agree with s.outc by hand. GPU 1's zero makes it skip its launch and its
// gather, and free null output pointers.
const int out_count[] = {1, 0, 2};
// The source tables that step_set() creates, in allocation and release order.
const std::vector<std::string> source_tables = {"divev", "icc", "icczero", "divev_add", "icc_add", "divev_w", "icc_w"};

// This is the per-device creation order. name_ids gives these names to the first five
// cudaStreamCreateWithPriority calls on each device, in this order.
const char* const stream_names[] = {"compute_stream", "halo_stream", "memvar_x_stream", "memvar_y_stream",
                                    "output_stream"};

// field_on_stream pairs an array name with the stream that its peer copy or its proceed_time
// launch is expected on.
struct field_on_stream {
    std::string field, stream;
};

// program_order is the expected call order of one program. It holds its cudaMallocAsync order, the
// array arguments of fd_u and fd_p, the peer copies after each half step, the time-shift launches
// and its cudaFree order. The shared source tables follow the allocations and the releases.
struct program_order {
    const program_under_test* program;
    std::vector<std::string> allocations; // stream-ordered, before the source tables
    std::vector<std::string> fd_u_arrays, fd_p_arrays;
    std::vector<field_on_stream> exchange_after_u, exchange_after_p, time_shift;
    std::vector<std::string> releases; // before the source tables
};

// Each entry becomes one instance of the StepOrder test.
const program_order programs[] = {
    {&exponential_program,
     {"p", "u", "w", "rho", "K", "beta", "a_exp", "dmap", "dcmap"},
     {"rho", "K", "dmap", "dcmap", "a_exp", "p", "u", "w"},
     {"K", "beta", "dmap", "dcmap", "a_exp", "p", "u", "w"},
     {{"u", "halo_stream"}, {"w", "halo_stream"}},
     {{"p", "halo_stream"}},
     {{"p", "compute_stream"}, {"u", "compute_stream"}, {"w", "compute_stream"}},
     {"p", "u", "w", "rho", "K", "beta", "dmap", "dcmap", "a_exp"}},
    {&relaxation_program,
     {"p", "u", "w", "kappax", "kappau", "apmlu1", "bpmlu1", "apmlx1", "bpmlx1", "apmlu2", "bpmlu2", "apmlx2",
      "bpmlx2", "psi_dudx_1", "psi_dudx_2", "psi_dwdy_1", "psi_dwdy_2", "psi_dpdx_1", "psi_dpdx_2", "psi_dpdy_1",
      "psi_dpdy_2", "rho", "K", "beta", "dmap", "dcmap"},
     {"rho", "K", "dmap", "dcmap", "kappax", "apmlx1", "bpmlx1", "apmlx2", "bpmlx2", "p", "u", "w", "psi_dpdx_1",
      "psi_dpdy_1", "psi_dpdx_2", "psi_dpdy_2"},
     {"K", "beta", "dmap", "dcmap", "kappau", "apmlu1", "bpmlu1", "apmlu2", "bpmlu2", "p", "u", "w", "psi_dudx_1",
      "psi_dwdy_1", "psi_dudx_2", "psi_dwdy_2"},
     {{"u", "halo_stream"},
      {"w", "halo_stream"},
      {"psi_dpdx_1", "memvar_x_stream"},
      {"psi_dpdx_2", "memvar_x_stream"},
      {"psi_dpdy_1", "memvar_y_stream"},
      {"psi_dpdy_2", "memvar_y_stream"}},
     {{"p", "halo_stream"},
      {"psi_dudx_1", "memvar_x_stream"},
      {"psi_dudx_2", "memvar_x_stream"},
      {"psi_dwdy_1", "memvar_y_stream"},
      {"psi_dwdy_2", "memvar_y_stream"}},
     {{"p", "compute_stream"},
      {"u", "compute_stream"},
      {"w", "compute_stream"},
      {"psi_dpdx_1", "halo_stream"},
      {"psi_dpdy_1", "halo_stream"},
      {"psi_dpdx_2", "halo_stream"},
      {"psi_dpdy_2", "memvar_x_stream"},
      {"psi_dudx_1", "memvar_x_stream"},
      {"psi_dwdy_1", "memvar_x_stream"},
      {"psi_dudx_2", "memvar_y_stream"},
      {"psi_dwdy_2", "memvar_y_stream"}},
     {"p", "u", "w", "psi_dpdx_1", "psi_dpdy_1", "psi_dpdx_2", "psi_dpdy_2", "psi_dudx_1", "psi_dwdy_1",
      "psi_dudx_2", "psi_dwdy_2", "kappax", "apmlx1", "bpmlx1", "apmlx2", "bpmlx2", "kappau", "apmlu1", "bpmlu1",
      "apmlu2", "bpmlu2", "rho", "K", "beta", "dmap", "dcmap"}},
};

// Names a per-device object: at("u", 1) gives "u@1".
std::string at(const std::string& name, int k) { return name + "@" + std::to_string(k); }

// "%a" prints the exact binary value, so dX and dT compare as text with no rounding.
std::string hex_float(float v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%a", static_cast<double>(v));
    return text;
}

// Items are joined with ", " and there is no leading separator. An empty list gives "".
std::string join(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

// Trace ids ("a12", stream serial "7") to names ("u@1", "halo_stream@1").
struct trace_names {
    // arrays maps a trace pointer id to "name@dev". streams maps the part of a stream field before
    // '/' to "stream_name@dev".
    std::map<std::string, std::string> arrays, streams;

    // Only the part before '+' is looked up, and ids not found (such as scalar arguments) come
    // back unchanged. A known offset is kept, so "a12+3360" becomes "u@1+3360", and "+0" is
    // dropped. With launch_dev set, an array on that same device loses its "@dev", so kernel
    // arguments read "u", not "u@1".
    std::string pointer(const std::string& text, int launch_dev = -1) const
    {
        const size_t plus = text.find('+');
        auto found = arrays.find(text.substr(0, plus));
        if (found == arrays.end())
            return text;
        std::string name = found->second;
        if (launch_dev >= 0 && name == at(name.substr(0, name.find('@')), launch_dev))
            name = name.substr(0, name.find('@'));
        return plus == std::string::npos || text.substr(plus) == "+0" ? name : name + text.substr(plus);
    }
    // A stream that was never named shows as "stream <field>" and cannot match an expected call.
    std::string stream(const std::string& field) const
    {
        auto found = streams.find(field.substr(0, field.find('/')));
        return found == streams.end() ? "stream " + field : found->second;
    }
};

// Counters are kept per device, so calls from different devices may interleave in the trace. On
// each device, the nth cudaMallocAsync takes the nth name of the allocations followed by the
// source tables. The nth cudaMalloc takes out_values, out_desc, out_index, and the first five
// stream creations take stream_names. Calls past the end of a list stay unnamed.
trace_names name_ids(const std::vector<std::string>& lines, const program_order& prog)
{
    std::vector<std::string> staged = prog.allocations;
    staged.insert(staged.end(), source_tables.begin(), source_tables.end());
    const std::vector<std::string> plain = {"out_values", "out_desc", "out_index"};
    trace_names names;
    std::map<int, size_t> staged_seen, plain_seen, streams_seen;
    for (const std::string& line : lines) {
        const std::string call = line.substr(0, line.find(' '));
        const int dev = std::atoi(trace_field(line, "dev").c_str());
        if (call == "cudaMallocAsync" && staged_seen[dev] < staged.size())
            names.arrays[trace_field(line, "ptr")] = at(staged[staged_seen[dev]++], dev);
        else if (call == "cudaMalloc" && plain_seen[dev] < plain.size())
            names.arrays[trace_field(line, "ptr")] = at(plain[plain_seen[dev]++], dev);
        else if (call == "cudaStreamCreateWithPriority" && streams_seen[dev] < 5) {
            const std::string serial = trace_field(line, "stream");
            // The key is cut at '/' in the same way stream() cuts it for lookup.
            names.streams[serial.substr(0, serial.find('/'))] = at(stream_names[streams_seen[dev]++], dev);
        }
    }
    return names;
}

// One trace line as a call with names: cudaFree(u@1), fd_u<<<...>>>(...).
std::string render(const std::string& line, const trace_names& names)
{
    // The call name is the first space-separated token of the trace line.
    const std::string call = line.substr(0, line.find(' '));
    std::string out;
    if (call == "cudaSetDevice") {
        out = call + "(" + trace_field(line, "dev") + ")";
    } else if (call == "cudaDeviceSynchronize") {
        out = call + "() on " + trace_field(line, "dev");
    } else if (call == "launch") {
        const int dev = std::atoi(trace_field(line, "dev").c_str());
        std::string kernel = trace_field(line, "kernel");
        // A qualified kernel name keeps only its last component, so "ns::fd_u" becomes "fd_u".
        if (kernel.rfind("::") != std::string::npos)
            kernel = kernel.substr(kernel.rfind("::") + 2);
        std::vector<std::string> args;
        std::stringstream list(trace_field(line, "args"));
        for (std::string arg; std::getline(list, arg, ',');)
            args.push_back(names.pointer(arg, dev));
        out = kernel + "<<<" + trace_field(line, "grid") + ", " + trace_field(line, "block") + ", " +
              names.stream(trace_field(line, "stream")) + ">>>(" + join(args) + ")";
    } else if (call == "cudaStreamSynchronize" || call == "cudaStreamDestroy") {
        out = call + "(" + names.stream(trace_field(line, "stream")) + ")";
    } else if (call == "cudaMemcpyPeerAsync") {
        out = call + "(" + join({names.pointer(trace_field(line, "dst")), trace_field(line, "dst_dev"),
                                 names.pointer(trace_field(line, "src")), trace_field(line, "src_dev"),
                                 trace_field(line, "bytes"), names.stream(trace_field(line, "stream"))}) +
              ")";
    } else if (call == "cudaMemcpyAsync") {
        out = call + "(" + join({names.pointer(trace_field(line, "dst")), names.pointer(trace_field(line, "src")),
                                 trace_field(line, "bytes"), trace_field(line, "kind"),
                                 names.stream(trace_field(line, "stream"))}) +
              ")";
    } else if (call == "cudaFree") {
        out = call + "(" + names.pointer(trace_field(line, "ptr")) + ")";
    } else if (call == "cudaFreeHost") {
        // Pinned host frees carry no identity in the rendering, so only their number and position
        // are compared.
        out = call + "(pinned)";
    } else {
        // Other calls are returned as raw trace text, so an unexpected call shows verbatim as a
        // '+' row in the diff.
        return line;
    }
    // Any text from " -> " onward is kept. An expected call never contains it, so such a line
    // never matches.
    const size_t failed = line.find(" -> ");
    return failed == std::string::npos ? out : out + line.substr(failed);
}

// The phase is used only to label '-' rows in the diff.
struct expected_call {
    std::string phase, call;
};

// This builds the whole expected section in order: the fd_u half step, the fd_p half step, output
// sampling and gather, the waits, the time shift, device synchronisation and the teardown. A
// cudaSetDevice comes before each device's calls.
std::vector<expected_call> expected_step_and_teardown(const program_order& prog, const input_set& s)
{
    std::vector<expected_call> e;
    std::string phase;
    auto add = [&](const std::string& call) { e.push_back({phase, call}); };
    auto select = [&](int k) { add("cudaSetDevice(" + std::to_string(k) + ")"); };
    auto wait = [&](const char* stream, int k) { add("cudaStreamSynchronize(" + at(stream, k) + ")"); };
    // grid_width: a halo launch covers twice the region's 8 columns
    auto update = [&](const std::string& kernel, const std::vector<std::string>& arrays, int k, const char* stream,
                      int start, int end, int grid_width) {
        // The arguments are the arrays, then 8, L[k], nX, nY, dX, dT, 1, the global start and end,
        // and the local start. For example, GPU 1 updating region 59..67 passes 59, 67, 33.
        std::vector<std::string> args = arrays;
        for (int v : {8, L[k], nX, nY})
            args.push_back(std::to_string(v));
        args.insert(args.end(), {hex_float(s.dX), hex_float(s.dT), "1", std::to_string(start),
                                 std::to_string(end), std::to_string(start - gpu_start[k])});
        const int bx = update_block_x, by = update_block_y; // 16 x 16 unless the build sets another
        // A halo region has grid_width 16, which gives (16 + 15) / 16 = 1 by (20 + 15) / 16 = 2,
        // i.e. "1x2x1". GPU 1's 17-wide body gives 2x2.
        add(kernel + "<<<" + std::to_string((grid_width + bx - 1) / bx) + "x" + std::to_string((nY + by - 1) / by) +
            "x1, " + std::to_string(bx) + "x" + std::to_string(by) + "x1, " + at(stream, k) + ">>>(" + join(args) +
            ")");
    };
    // Per half step, each GPU first launches its halo regions on halo_stream, then every body on
    // compute_stream. Each halo_stream is awaited before the peer copies. After the copies, all
    // four work streams are awaited on every GPU.
    auto half_step = [&](const std::string& kernel, const std::vector<std::string>& arrays, bool right_first,
                         const std::vector<field_on_stream>& exchanges) {
        phase = kernel + " on the halo regions";
        for (int k = 0; k < ngpus; ++k) {
            select(k);
            std::vector<int> regions;
            // GPU 0 has only its right region and the last GPU only its left. The middle GPU
            // launches left then right for fd_u, and right then left for fd_p.
            if (k == 0)
                regions = {0};
            else if (k == ngpus - 1)
                regions = {2 * k - 1};
            else
                regions = right_first ? std::vector<int>{2 * k, 2 * k - 1} : std::vector<int>{2 * k - 1, 2 * k};
            for (int h : regions)
                update(kernel, arrays, k, "halo_stream", halo_start[h], halo_start[h] + 8, 16);
        }
        phase = kernel + " on the bodies";
        for (int k = 0; k < ngpus; ++k) {
            select(k);
            update(kernel, arrays, k, "compute_stream", body_start[k], body_end[k], body_end[k] - body_start[k]);
        }
        phase = "exchange after " + kernel;
        for (int k = 0; k < ngpus; ++k) {
            select(k);
            wait("halo_stream", k);
        }
        // One copy moves 8 columns of nY floats: 4 * 8 * 20 = 640 bytes. Column c begins at byte 4
        // * c * nY.
        const int bytes = 4 * 8 * nY;
        for (const field_on_stream& x : exchanges)
            for (int g = 0; g < ngpus; ++g) {
                // Slice numbers past L[k] land in the second block of nY * L values, the same
                // block proceed_time reads at offset 4 * n.
                auto copy = [&](int to, int dst_slice, int src_slice) {
                    add("cudaMemcpyPeerAsync(" +
                        join({at(x.field, to) + "+" + std::to_string(4 * dst_slice * nY), std::to_string(to),
                              at(x.field, g) + "+" + std::to_string(4 * src_slice * nY), std::to_string(g),
                              std::to_string(bytes), at(x.stream, g)}) +
                        ")");
                };
                // The left copy sends local columns 8..16 of g's second block into the last 8 of
                // its neighbour's. For example, GPU 1 to GPU 0 uses slices 49 + 8 = 57 and 42 + 34
                // = 76, which are byte offsets 4560 and 6080.
                if (g > 0)
                    copy(g - 1, 2 * L[g - 1] - 8, L[g] + 8);
                // The right copy sends local columns L - 16..L - 8 of the second block into the
                // neighbour's columns 0..8. For GPU 0 that is global 26..34, which is region 0.
                if (g < ngpus - 1)
                    copy(g + 1, L[g + 1], 2 * L[g] - 16);
            }
        phase = "waits after " + kernel;
        for (int k = 0; k < ngpus; ++k) {
            select(k);
            for (const char* stream : {"compute_stream", "halo_stream", "memvar_x_stream", "memvar_y_stream"})
                wait(stream, k);
        }
    };

    half_step("fd_u", prog.fd_u_arrays, false, prog.exchange_after_u);
    half_step("fd_p", prog.fd_p_arrays, true, prog.exchange_after_p);

    phase = "output sampling";
    // Every GPU is selected here, even one with no output points. The gather below skips GPU 1
    // before selecting it.
    for (int k = 0; k < ngpus; ++k) {
        select(k);
        if (out_count[k] == 0)
            continue;
        add("compute_genout_frame_multi<<<1x1x1, 16x1x1, " + at("output_stream", k) + ">>>(" +
            join({"out_index", "out_values", "p", "out_desc", std::to_string(out_count[k]), std::to_string(L[k]),
                  std::to_string(nY), std::to_string(output_start[k]), std::to_string(output_end[k]), "8",
                  std::to_string(output_start[k] - gpu_start[k])}) +
            ")");
    }
    phase = "output gather";
    for (int k = 0; k < ngpus; ++k) {
        if (out_count[k] == 0)
            continue;
        select(k);
        // GPU 2 copies 4 * 2 = 8 bytes of sampled values to the host.
        add("cudaMemcpyAsync(host, " + at("out_values", k) + ", " + std::to_string(4 * out_count[k]) + ", D2H, " +
            at("output_stream", k) + ")");
    }
    phase = "waits before the hand-off";
    for (int k = 0; k < ngpus; ++k) {
        select(k);
        wait("output_stream", k);
    }
    phase = "waits after the hand-off";
    for (int k = 0; k < ngpus; ++k) {
        select(k);
        wait("compute_stream", k);
        wait("output_stream", k);
    }

    phase = "time shift";
    for (int k = 0; k < ngpus; ++k) {
        select(k);
        // For example, GPU 1 has n = 20 * 49 = 980 values, so (980 + 31) / 32 = 31 blocks of 32.
        // The second argument is offset 3920 bytes.
        const int n = nY * L[k];
        for (const field_on_stream& f : prog.time_shift)
            add("proceed_time<<<" + std::to_string((n + 31) / 32) + "x1x1, 32x1x1, " + at(f.stream, k) + ">>>(" +
                join({f.field, f.field + "+" + std::to_string(4 * n), std::to_string(n)}) + ")");
    }
    phase = "device synchronisation";
    for (int k = 0; k < ngpus; ++k) {
        select(k);
        add("cudaDeviceSynchronize() on " + std::to_string(k));
    }

    phase = "teardown: frame buffer and writer slots";
    // Exactly three pinned-host frees come before any device's releases.
    for (int i = 0; i < 3; ++i)
        add("cudaFreeHost(pinned)");
    for (int k = 0; k < ngpus; ++k) {
        phase = "teardown of GPU " + std::to_string(k);
        select(k);
        // Per GPU, the program's releases come first, then the source tables, then out_desc,
        // out_values and out_index (null where out_count is 0), then the five streams in creation
        // order.
        std::vector<std::string> releases = prog.releases;
        releases.insert(releases.end(), source_tables.begin(), source_tables.end());
        for (const std::string& r : releases)
            add("cudaFree(" + at(r, k) + ")");
        // A GPU without output points has no output arrays: their pointers are null.
        for (const char* r : {"out_desc", "out_values", "out_index"})
            add("cudaFree(" + (out_count[k] > 0 ? at(r, k) : std::string("null")) + ")");
        for (const char* stream : stream_names)
            add("cudaStreamDestroy(" + at(stream, k) + ")");
    }
    return e;
}

// A diff of the expected and the traced calls (- expected only, + traced
// only), each change with 3 calls of context and the phase it belongs to.
std::string diff(const std::vector<expected_call>& expected, const std::vector<std::string>& actual)
{
    // common[i][j] is the length of the longest common subsequence of expected[i..] and
    // actual[j..], filled from the ends backwards.
    const size_t n = expected.size(), m = actual.size();
    std::vector<std::vector<int>> common(n + 1, std::vector<int>(m + 1, 0));
    for (size_t i = n; i-- > 0;)
        for (size_t j = m; j-- > 0;)
            common[i][j] = expected[i].call == actual[j]
                               ? common[i + 1][j + 1] + 1
                               : std::max(common[i + 1][j], common[i][j + 1]);
    struct row {
        char mark;
        std::string text;
    };
    std::vector<row> rows;
    size_t i = 0, j = 0;
    // The walk emits matches as ' ' rows. When the table gives both choices equal worth, the '-'
    // (expected only) row comes before the '+' row.
    while (i < n || j < m) {
        if (i < n && j < m && expected[i].call == actual[j])
            rows.push_back({' ', actual[j]}), ++i, ++j;
        else if (i < n && (j == m || common[i + 1][j] >= common[i][j + 1]))
            rows.push_back({'-', expected[i].call + "    [" + expected[i].phase + "]"}), ++i;
        else
            rows.push_back({'+', actual[j]}), ++j;
    }
    std::ostringstream out;
    size_t shown = 0, last = 0;
    // Only rows within 3 of a change are printed, at most 60 of them. Skipped rows between printed
    // ones show as "  ...".
    for (size_t r = 0; r < rows.size() && shown < 60; ++r) {
        bool near = false;
        for (size_t q = r >= 3 ? r - 3 : 0; q < rows.size() && q <= r + 3; ++q)
            near = near || rows[q].mark != ' ';
        if (!near)
            continue;
        if (shown > 0 && r > last + 1)
            out << "  ...\n";
        out << rows[r].mark << ' ' << rows[r].text << '\n';
        last = r, ++shown;
    }
    return out.str();
}

// gtest prints a parameter by the program's name instead of its bytes.
void PrintTo(const program_order& prog, std::ostream* os) { *os << prog.program->name; }

class StepOrder : public ::testing::TestWithParam<program_order> {};

TEST_P(StepOrder, OneOutputStepAndTeardownOnThreeGpus)
{
    const program_order& prog = GetParam();
    const input_set set = step_set();
    const scratch_dir scratch("step_order");
    const std::string& dir = scratch.path;
    write_input_set(dir, set);
    // The host environment for 3 GPUs gets TESSARO_HOST_TRACE added, so the run writes its call
    // trace into the scratch directory.
    environment env = host_environment(ngpus);
    env.push_back({"TESSARO_HOST_TRACE", dir + "/trace"});
    const program_result r = run_program(prog.program->path, dir, env);
    // A failed run stops the test here and shows its error output.
    ASSERT_EQ(r.status, 0) << r.err;

    const std::vector<std::string> lines = read_lines(dir + "/trace");
    const trace_names names = name_ids(lines, prog);
    // The step's section begins with the selection before the first fd_u.
    size_t begin = 0;
    while (begin < lines.size() && (lines[begin].rfind("launch ", 0) != 0 ||
                                    trace_field(lines[begin], "kernel").find("fd_u") == std::string::npos))
        ++begin;
    ASSERT_LT(begin, lines.size()) << "no fd_u launch in the trace";
    if (begin > 0 && lines[begin - 1].rfind("cudaSetDevice ", 0) == 0)
        --begin;
    // Every line from there to the end of the trace is compared, so the teardown must be the last
    // thing traced.
    std::vector<std::string> actual;
    for (size_t i = begin; i < lines.size(); ++i)
        actual.push_back(render(lines[i], names));

    const std::vector<expected_call> expected = expected_step_and_teardown(prog, set);
    // Both the length and each call must match. The diff only explains a mismatch.
    const bool same = actual.size() == expected.size() &&
                      std::equal(actual.begin(), actual.end(), expected.begin(),
                                 [](const std::string& a, const expected_call& e) { return a == e.call; });
    EXPECT_TRUE(same) << "the step and teardown differ from the expected order (- expected, + traced):\n"
                      << diff(expected, actual);
}

// Each instance is named after its program, so a failure names the program.
INSTANTIATE_TEST_SUITE_P(Programs, StepOrder, ::testing::ValuesIn(programs),
                         [](const ::testing::TestParamInfo<program_order>& info) { return info.param.program->name; });

} // namespace
