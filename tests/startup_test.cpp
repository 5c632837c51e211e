// Start-up of both programs: the reader lines and echoes on standard output,
// the memory-saving switch, the refusals of unusable inputs, and the host
// arrays that the start-up leaves behind.
#include "input_checks.h"
#include "input_set.h"
#include "program_under_test.h"
#include "raw_data.h"
#include "runtime_settings.h"
#include "startup.h"
#include "test_support.h"
#include "update_block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// The reader's lines for a file read whole, and for a file that is absent.
std::string read_lines_of(const std::string& file, int bytes)
{
    // A file read whole gives an open line that names the byte size the reader expects, then a
    // closing line; bytes is that expected size, e.g. 4 for a scalar file, not the size of the
    // file on disk.
    return "Reading data from file " + file + " (size: " + std::to_string(bytes) + " bytes)...\nClosing file " + file +
           "...\n";
}

// An absent file gives the open line and the open error, which ends in a period with no newline,
// so whatever is printed next starts on that same line: for an absent nTic.dat, scalar_echo
// appends "nTic=6\n" right after the period.
std::string absent_lines_of(const std::string& file, int bytes)
{
    return "Reading data from file " + file + " (size: " + std::to_string(bytes) + " bytes)...\n" +
           "Error: Could not open file: " + file + "\n.";
}

// The raw bytes of v in host byte order, as the program reads a 4-byte scalar file; the cases
// below write these over what write_input_set wrote, to give a value out of range or of the wrong
// type.
std::string int_bytes(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string float_bytes(float v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// The echo of the scalars of `s`, in the order they are read, each NAME.dat
// echoed as NAME=value: a file that write_input_set wrote is read; nTic.dat
// and modT.dat that it left out are missing, and say so; the count file of an
// empty point list, left out, is probed without a word.
std::string scalar_echo(const input_set& s)
{
    // read gives the open and closing lines, missing gives the open error, and probed gives no
    // reader line at all; every scalar still gets its NAME=value echo.
    enum file_state { read, missing, probed };
    // An empty point list leaves its count file unwritten, so its count is probed without a word;
    // a list with points has its count file read.
    const auto count_file = [](const std::vector<int32_t>& list) { return list.empty() ? probed : read; };
    // Point lists hold x, y pairs, so the echoed count is half the length: outc {20, 10, 21, 10}
    // echoes ncoordsout=2.
    const auto count = [](const std::vector<int32_t>& list) { return std::to_string(list.size() / 2); };
    // Float scalars are echoed in %e form, so dX = 10.0f gives "1.000000e+01", the same form the
    // dY warning uses.
    const auto e = [](float v) {
        char text[32];
        std::snprintf(text, sizeof text, "%e", static_cast<double>(v));
        return std::string(text);
    };
    // The entries stand in the order the program reads and echoes them, because the echo is
    // compared byte for byte. A missing nTic echoes series_length(), and a missing modT echoes 1.
    // ncoordsout is marked read even for an empty outc.
    const struct {
        const char* name;
        file_state file;
        std::string value;
    } scalars[] = {
        {"nX", read, std::to_string(s.nX)},
        {"nY", read, std::to_string(s.nY)},
        {"nT", read, std::to_string(s.nT)},
        {"nTic", s.nTic >= 0 ? read : missing, std::to_string(s.series_length())},
        {"modT", s.modT >= 0 ? read : missing, std::to_string(s.modT >= 0 ? s.modT : 1)},
        {"dX", read, e(s.dX)},
        {"dY", read, e(s.dY)},
        {"dT", read, e(s.dT)},
        {"c0", read, e(s.c0)},
        {"ncoords", count_file(s.icc), count(s.icc)},
        {"ncoordszero", count_file(s.icczero), count(s.icczero)},
        {"ncoordsout", read, count(s.outc)},
        {"ndmap", read, std::to_string(s.ndmap)},
        {"ncoords_add", count_file(s.icc_add), count(s.icc_add)},
        {"ncoords_u", count_file(s.icc_u), count(s.icc_u)},
        {"ncoords_w", count_file(s.icc_w), count(s.icc_w)},
    };
    std::string echo;
    for (const auto& scalar : scalars) {
        const std::string file = std::string(scalar.name) + ".dat";
        if (scalar.file == read)
            echo += read_lines_of(file, 4);
        else if (scalar.file == missing)
            echo += absent_lines_of(file, 4);
        echo += std::string(scalar.name) + "=" + scalar.value + "\n";
    }
    return echo;
}

// The reader's lines for the arrays of `s` that program `p` reads after the
// decomposition: the coefficient tables and maps, the program's own maps, then
// each point list that has points with its time series, and the output points
// whatever their count.
std::string array_reads(const input_set& s, const program_under_test& p)
{
    // d.dat holds 18 floats (72 bytes) whatever ndmap is; dmap.dat holds 18 floats per coefficient
    // set, so 72 bytes for ndmap = 1.
    std::string reads = read_lines_of("d.dat", 4 * 18) + read_lines_of("dmap.dat", 4 * 18 * s.ndmap);
    std::vector<std::string> maps = {"dcmap.dat", "c.dat", "rho.dat", "K.dat", "beta.dat"};
    // The program's own maps, as listed in p.maps, are read after the five common ones and in
    // p.maps order.
    maps.insert(maps.end(), p.maps.begin(), p.maps.end());
    // Each map holds one float per grid point, so a 40 by 20 grid gives 3200 bytes.
    for (const std::string& map : maps)
        reads += read_lines_of(map, 4 * s.nX * s.nY);
    // The reading order differs from the order of the scalar echo: outc comes second and icczero
    // third. series names the time series file read right after its list, or nullptr if there is
    // none.
    const struct {
        const char* list;
        const char* series; // nullptr: none
        const std::vector<int32_t>& points;
    } families[] = {
        {"icc", "divev", s.icc},
        {"outc", nullptr, s.outc},
        {"icczero", nullptr, s.icczero},
        {"icc_add", "divev_add", s.icc_add},
        {"icc_u", "divev_u", s.icc_u},
        {"icc_w", "divev_w", s.icc_w},
    };
    for (const auto& f : families) {
        const int n = static_cast<int>(f.points.size() / 2);
        // Empty families are skipped whole, except outc, which is read even with no points and
        // then shows "(size: 0 bytes)".
        if (n == 0 && f.list != std::string("outc"))
            continue;
        // Each list holds two int32 per point, and its series holds series_length samples per
        // point. One icc point with four samples reads 8 bytes, then 16.
        reads += read_lines_of(std::string(f.list) + ".dat", 4 * 2 * n);
        if (f.series)
            reads += read_lines_of(std::string(f.series) + ".dat", 4 * n * s.series_length());
    }
    return reads;
}

// One GPU takes all 40 columns, both for the updates and for the output. The body region [8, 32)
// leaves 8 columns at each side, 24 wide. "Allocating memory." closes the decomposition block in
// these tests.
const char* const decomposition_40_on_1 = "GPU 0: global range [0, 40), gpu_domain_local_nx = 40\n"
                                          "Output GPU 0: global range [0, 40), gpu_domain_local_nx = 40\n"
                                          "Body region 0: global range [8, 32), body_local_nx = 24\n"
                                          "Allocating memory.\n";

// Every input file present: one point in every family, two output points.
input_set full_set()
{
    // A 40 by 20 grid, as the decomposition lines and the y range [0, 20) in the refusals show.
    input_set s = homogeneous_set(40, 20, 6);
    // Four samples per source point, so each divev series below holds 4 values for its one point.
    s.nTic = 4;
    s.modT = 2;
    s.icc = {10, 5};
    s.divev = {1, 2, 3, 4};
    s.icczero = {11, 6};
    s.icc_add = {12, 7};
    s.divev_add = {1, 2, 3, 4};
    s.icc_u = {13, 8};
    s.divev_u = {1, 2, 3, 4};
    s.icc_w = {14, 9};
    s.divev_w = {1, 2, 3, 4};
    // Two output points side by side in x; the non-finite warnings below name point 0 {20, 10} in
    // slot 0.
    s.outc = {20, 10, 21, 10};
    return s;
}

// Only `icc`: no probed count but "ncoords.dat", no "nTic.dat", no "modT.dat", no output points.
input_set sparse_set()
{
    // nTic and modT are left as homogeneous_set sets them, which per the comment above leaves
    // nTic.dat and modT.dat unwritten. Every family but icc is empty, so their count files are
    // only probed.
    input_set s = homogeneous_set(40, 20, 6);
    s.icc = {10, 5};
    // One sample per step of the series length: six here, since without nTic.dat that length
    // follows nT.
    s.divev = ricker(6, 25.0f, s.dT);
    return s;
}

// Parameterized over programs_under_test, so each test runs once for every program.
class StartUpOutput : public program_test {};

TEST_P(StartUpOutput, EveryFilePresent)
{
    const input_set set = full_set();
    const scratch_dir scratch("startup_full");
    write_input_set(scratch.path, set);
    // TESSARO_HOST_GPUS=1 gives the one-GPU decomposition that decomposition_40_on_1 spells out.
    const program_result r = run_program(program().path, scratch.path, {{"TESSARO_HOST_GPUS", "1"}});
    // The start-up lines are expected as one unbroken run: echo, GPU count, decomposition, then
    // the array reads.
    const std::string expected =
        scalar_echo(set) + "Number of GPUs: 1\n" + decomposition_40_on_1 + array_reads(set, program());
    // Only the start of standard output is compared, because the time stepping writes more after
    // the start-up.
    EXPECT_EQ(r.out.substr(0, expected.size()), expected);
    // A complete set with memory saving off gives neither the notice nor any warning.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0) << r.err;
}

// No reader lines for absent probed counts; the period that ends the open
// error stands in front of the next echo; nothing is read for empty families.
TEST_P(StartUpOutput, ProbedFilesAndNticAbsent)
{
    const input_set set = sparse_set();
    const scratch_dir scratch("startup_sparse");
    write_input_set(scratch.path, set);
    const program_result r = run_program(program().path, scratch.path, {{"TESSARO_HOST_GPUS", "1"}});
    // nTic = nT = 6 samples; outc read with 0 bytes
    const std::string expected = scalar_echo(set) + "Number of GPUs: 1\n" + decomposition_40_on_1 +
                                 array_reads(set, program()) + "Starting time stepping loop...\n";
    // The loop line right after the array reads shows that nothing else is printed between them,
    // and that outc is read with 0 bytes.
    EXPECT_EQ(r.out.substr(0, expected.size()), expected);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_P(StartUpOutput, NoSourceEndsAfterTheEchoes)
{
    input_set set = homogeneous_set(40, 20, 6);
    set.icczero = {10, 5}; // zero points are no source
    const scratch_dir scratch("startup_nosource");
    const std::string& dir = scratch.path;
    write_input_set(dir, set);
    const program_result r = run_program(program().path, dir, {{"TESSARO_HOST_GPUS", "1"}});
    // A set with no source is refused with status 1.
    EXPECT_EQ(r.status, 1);
    // Standard output holds the echo and nothing more: the refusal comes before the GPU count and
    // before any array is read.
    EXPECT_EQ(r.out, scalar_echo(set));
    EXPECT_EQ(r.err, "Error: no source defined (ncoords, ncoords_add, ncoords_u, ncoords_w all zero).\n");
    // The refusal leaves no genout.dat behind.
    EXPECT_FALSE(file_exists(dir + "/genout.dat"));
}

INSTANTIATE_TEST_SUITE_P(Programs, StartUpOutput, ::testing::ValuesIn(programs_under_test), program_test_name);

TEST(MemorySaving, ParsesTheSwitch)
{
    // The cases show how the switch text is read. A decimal integer, allowed leading spaces, a
    // sign and trailing characters, turns the switch on when not zero. Only "yes" or "YES", as the
    // whole text, count as words, so "Yes", "true", "0x1" and "yes " stay off. 4294967296 is 2^32
    // and reads off while one more reads on, so only the low 32 bits count. nullptr stands for the
    // variable being unset.
    const struct {
        const char* text;
        int on;
    } cases[] = {{"1", 1},    {"-1", 1},   {"7abc", 1}, {"  2", 1},  {"yes", 1},        {"YES", 1},
                 {"0", 0},    {"00", 0},   {"no", 0},   {"Yes", 0},  {"true", 0},       {"0x1", 0},
                 {"", 0},     {" ", 0},    {"-0", 0},   {"yes ", 0}, {"4294967296", 0}, {"4294967297", 1},
                 {"+3", 1},   {nullptr, 0}};
    // The text is printed with each failure, so the failing case can be found among the twenty.
    for (const auto& c : cases)
        EXPECT_EQ(parse_memory_saving(c.text), c.on) << "'" << (c.text ? c.text : "(unset)") << "'";
}

// In the tests below this notice comes first on standard error whenever memory saving is on.
const char* const memory_saving_notice = "DIVEV_MEMORY_SAVING enabled: divev stays on CPU, slice transferred per step\n";

// Standard error of a start-up that refuses nothing.
TEST(MemorySaving, NoticeAndDyWarningOnStandardError)
{
    // Each row is a switch value, a dY and the whole standard error expected. The notice depends
    // only on the switch, and the dY warning only on dY differing from dX (1.000000e+01 here).
    // When both appear, the notice comes first.
    const struct {
        const char* value; // nullptr: unset
        float dY;
        std::string err;
    } cases[] = {
        {nullptr, 10.0f, ""},
        {"yes", 10.0f, memory_saving_notice},
        {"Yes", 10.0f, ""},
        {"1", 5.0f,
         std::string(memory_saving_notice) +
             "Warning: dY=5.000000e+00 differs from dX=1.000000e+01; dY is ignored, both derivatives use dX\n"},
        {"0", 5.0f, "Warning: dY=5.000000e+00 differs from dX=1.000000e+01; dY is ignored, both derivatives use dX\n"},
    };
    for (const auto& c : cases) {
        // The trace names the switch value, or "(unset)", so a failure shows which row it came
        // from.
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        input_set set = full_set();
        set.dY = c.dY;
        // Declared in the loop body, so each case gets its own scratch directory.
        const scratch_dir scratch("startup_saving");
        const std::string& dir = scratch.path;
        write_input_set(dir, set);
        environment env = {{"TESSARO_HOST_GPUS", "1"}};
        if (c.value)
            env.push_back({"DIVEV_MEMORY_SAVING", c.value});
        // Only the exponential program runs these cases.
        const program_result r = run_program(TESSARO_EXPONENTIAL_PROGRAM, dir, env);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 0);
    }
}

// A start-up case: the input set, then files written over it or removed.
struct startup_case {
    // Shown by SCOPED_TRACE when a case fails.
    const char* name;
    // Applied to full_set() before it is written; nullptr keeps full_set as it is.
    std::function<void(input_set&)> edit;
    // Written after the set as raw bytes, so each one replaces the file that write_input_set
    // wrote.
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> removed;
    // The value given to TESSARO_HOST_GPUS; 0 drives the no-GPU refusal.
    int gpus;
    std::string err;      // the whole of standard error
    // Text that must appear, showing that the start-up got that far.
    const char* reaches;  // on standard output
    // Text that must not appear, showing that the start-up stopped before it.
    const char* stops_before; // not on standard output
    // Each named file is removed and a directory is made under its name, so the open succeeds but
    // the read fails with "Is a directory".
    std::vector<std::string> directories = {}; // made in place of these files
};

// Runs case `c` of program `p` in `scratch`.
program_result run_case(const startup_case& c, const program_under_test& p, const scratch_dir& scratch)
{
    // The steps run in this order: edit, write the set, overwrite files, remove files, turn files
    // into directories. Each later step works on what the earlier ones left.
    input_set set = full_set();
    if (c.edit)
        c.edit(set);
    const std::string& dir = scratch.path;
    write_input_set(dir, set);
    for (const auto& f : c.files)
        write_bytes(dir + "/" + f.first, f.second);
    // The unlink result is not checked, so naming a file the set did not write does not stop the
    // case.
    for (const auto& f : c.removed)
        unlink((dir + "/" + f).c_str());
    for (const auto& f : c.directories) {
        // The file must go first, because mkdir fails on a name that already exists.
        unlink((dir + "/" + f).c_str());
        EXPECT_EQ(mkdir((dir + "/" + f).c_str(), 0755), 0);
    }
    return run_program(p.path, dir, {{"TESSARO_HOST_GPUS", std::to_string(c.gpus)}});
}

// 2147483647 is the largest int32; each size refusal below names a product just above it.
const char* const too_large = " is too large: an array holds at most 2147483647 elements\n";

class StartUpRefusals : public program_test {};

// Every refusal must end with status 1, give exactly the whole of standard error, reach `reaches`
// but not `stops_before` on standard output, and leave no genout.dat.
TEST_P(StartUpRefusals, EachNamesInputValueAndLimit)
{
    // Worked sizes: nX=33 on 2 GPUs needs 2*17 = 34 columns. 18*119304648 = 2147483664 and
    // 3*715827883 = 2147483649. With two GPUs and nX=131072 the widest window is L=65544, and
    // 2*65544*16383 = 2147614704. One GPU with nX=65536 has L=65536, and 2*65536*16384 =
    // 2147483648.
    const startup_case cases[] = {
        {"required scalars missing", nullptr, {}, {"nX.dat", "ndmap.dat"}, 1,
         "Error: required input missing or incomplete: nX.dat, ndmap.dat (each must hold one 4-byte value)\n",
         "ndmap=0\nReading data from file ncoords_add.dat", "Number of GPUs"},
        {"required scalar short", nullptr, {{"dT.dat", "ab"}}, {"dY.dat", "c0.dat"}, 1,
         "Error: required input missing or incomplete: dT.dat (each must hold one 4-byte value)\n", "ncoords_w=1\n",
         "Number of GPUs"},
        // a count file that is there must hold its count
        {"count short", nullptr, {{"ncoords_add.dat", "abc"}, {"ncoordszero.dat", ""}}, {}, 1,
         "Error: count input incomplete: ncoordszero.dat, ncoords_add.dat (each must hold one 4-byte value, or be "
         "absent for a count of 0)\n",
         "ncoords_add=0\n", "Number of GPUs"},
        // a file that is there but cannot be read ends the run at once
        {"required scalar unreadable", nullptr, {}, {}, 1, "Error: cannot read nY.dat: Is a directory\n",
         "Error: Only read 0 of 1 data elements.Closing file nY.dat...\n", "nY=", {"nY.dat"}},
        {"optional scalar unreadable", nullptr, {}, {}, 1, "Error: cannot read nTic.dat: Is a directory\n",
         "Closing file nTic.dat...\n", "nTic=", {"nTic.dat"}},
        {"count unreadable", nullptr, {}, {}, 1, "Error: cannot read ncoords_add.dat: Is a directory\n",
         "ndmap=1\n", "ncoords_add=", {"ncoords_add.dat"}},
        {"map unreadable", nullptr, {}, {}, 1, "Error: cannot read K.dat: Is a directory\n",
         "Error: Only read 0 of 800 data elements.Closing file K.dat...\n", "beta.dat", {"K.dat"}},
        {"time series unreadable", nullptr, {}, {}, 1, "Error: cannot read divev_u.dat: Is a directory\n",
         "Closing file divev_u.dat...\n", "icc_w.dat", {"divev_u.dat"}},
        {"no GPU", nullptr, {}, {}, 0,
         "Error: no usable GPU: cudaGetDeviceCount failed (no device is available); at least 1 GPU is needed\n",
         "ncoords_w=1\n", "Number of GPUs"},
        {"nX below 17 per GPU", [](input_set& s) { s = homogeneous_set(33, 20, 6), s.icc = {10, 5}; }, {}, {}, 2,
         "Error: nX=33 is too small for 2 GPU(s): every GPU needs at least 17 columns, so nX must be at least 34\n",
         "Number of GPUs: 2\n", "global range"},
        {"nX below 17", nullptr, {{"nX.dat", int_bytes(16)}}, {}, 1,
         "Error: nX=16 is too small for 1 GPU(s): every GPU needs at least 17 columns, so nX must be at least 17\n",
         "Number of GPUs: 1\n", "global range"},
        {"nY 0", nullptr, {{"nY.dat", int_bytes(0)}}, {}, 1,
         "Error: nY=0 is out of range: it must be at least 1\n", "Number of GPUs: 1\n", "global range"},
        {"ndmap 0", nullptr, {{"ndmap.dat", int_bytes(0)}}, {}, 1,
         "Error: ndmap=0 is out of range: it must be at least 1\n", "Number of GPUs: 1\n", "global range"},
        {"modT 0", nullptr, {{"modT.dat", int_bytes(0)}}, {}, 1,
         "Error: modT=0 is out of range: it must be at least 1\n", "Number of GPUs: 1\n", "global range"},
        {"ncoords negative", nullptr, {{"ncoords.dat", int_bytes(-1)}}, {}, 1,
         "Error: ncoords=-1 is out of range: it must be at least 0\n", "Number of GPUs: 1\n", "global range"},
        {"ncoordszero negative", nullptr, {{"ncoordszero.dat", int_bytes(-2)}}, {}, 1,
         "Error: ncoordszero=-2 is out of range: it must be at least 0\n", "Number of GPUs: 1\n", "global range"},
        {"ncoordsout negative", nullptr, {{"ncoordsout.dat", int_bytes(-3)}}, {}, 1,
         "Error: ncoordsout=-3 is out of range: it must be at least 0\n", "Number of GPUs: 1\n", "global range"},
        {"ncoords_add negative", nullptr, {{"ncoords_add.dat", int_bytes(-4)}}, {}, 1,
         "Error: ncoords_add=-4 is out of range: it must be at least 0\n", "Number of GPUs: 1\n", "global range"},
        {"ncoords_u negative", nullptr, {{"ncoords_u.dat", int_bytes(-5)}}, {}, 1,
         "Error: ncoords_u=-5 is out of range: it must be at least 0\n", "Number of GPUs: 1\n", "global range"},
        {"ncoords_w negative", nullptr, {{"ncoords_w.dat", int_bytes(-6)}}, {}, 1,
         "Error: ncoords_w=-6 is out of range: it must be at least 0\n", "Number of GPUs: 1\n", "global range"},
        {"nTic negative", nullptr, {{"nTic.dat", int_bytes(-1)}}, {}, 1,
         "Error: nTic=-1 is out of range: it must be at least 0\n",
         "Number of GPUs: 1\n", "global range"},
        {"nY above the launch limit", nullptr, {{"nY.dat", int_bytes(max_update_nY + 1)}}, {}, 1,
         "Error: nY=" + std::to_string(max_update_nY + 1) + " is out of range: it must be at most " +
             std::to_string(max_update_nY) + " (the update kernels' grid has at most 65535 blocks of " +
             std::to_string(update_block_y) + " rows along y)\n",
         "Number of GPUs: 1\n", "global range"},
        {"dX 0", nullptr, {{"dX.dat", float_bytes(0.0f)}, {"dY.dat", float_bytes(0.0f)}}, {}, 1,
         "Error: dX=0.000000e+00 is out of range: it must be finite and positive\n", "Number of GPUs: 1\n",
         "global range"},
        // the dY warning waits until dX passed its own check
        {"dX NaN", nullptr, {{"dX.dat", float_bytes(std::nanf(""))}, {"dY.dat", float_bytes(std::nanf(""))}}, {}, 1,
         "Error: dX=nan is out of range: it must be finite and positive\n",
         "Number of GPUs: 1\n", "global range"},
        {"dT negative", nullptr, {{"dT.dat", float_bytes(-1.0e-3f)}}, {}, 1,
         "Error: dT=-1.000000e-03 is out of range: it must be finite and positive\n", "Number of GPUs: 1\n",
         "global range"},
        {"dT infinite", nullptr, {{"dT.dat", float_bytes(INFINITY)}}, {}, 1,
         "Error: dT=inf is out of range: it must be finite and positive\n", "Number of GPUs: 1\n", "global range"},
        {"nX*nY", nullptr, {{"nX.dat", int_bytes(65536)}, {"nY.dat", int_bytes(32768)}}, {}, 1,
         std::string("Error: nX*nY = 2147483648 elements (nX=65536, nY=32768)") + too_large, "Number of GPUs: 1\n",
         "global range"},
        {"GPU window, one GPU", nullptr, {{"nX.dat", int_bytes(65536)}, {"nY.dat", int_bytes(16384)}}, {}, 1,
         std::string("Error: 2*L*nY = 2147483648 elements (L=65536 for the widest GPU window, nY=16384)") + too_large,
         "Number of GPUs: 1\n", "global range"},
        {"GPU window, two GPUs", nullptr, {{"nX.dat", int_bytes(131072)}, {"nY.dat", int_bytes(16383)}}, {}, 2,
         std::string("Error: 2*L*nY = 2147614704 elements (L=65544 for the widest GPU window, nY=16383)") + too_large,
         "Number of GPUs: 2\n", "global range"},
        {"coefficient table", nullptr, {{"ndmap.dat", int_bytes(119304648)}}, {}, 1,
         std::string("Error: 18*ndmap = 2147483664 elements (ndmap=119304648)") + too_large, "Number of GPUs: 1\n",
         "global range"},
        // 2^30 has the bytes of the float 2: said first
        {"point list", nullptr, {{"ncoords_u.dat", int_bytes(1073741824)}}, {}, 1,
         std::string("Warning: ncoords_u.dat reads as the int32 1073741824, whose bytes are the float32 2.000000e+00: "
                     "ncoords_u.dat must hold an int32\n"
                     "Error: 2*ncoords_u = 2147483648 elements (ncoords_u=1073741824)") +
             too_large,
         "Number of GPUs: 1\n", "global range"},
        {"time series", nullptr, {{"nTic.dat", int_bytes(1073741824)}, {"ncoords_add.dat", int_bytes(2)}}, {}, 1,
         std::string("Warning: nTic.dat reads as the int32 1073741824, whose bytes are the float32 2.000000e+00: "
                     "nTic.dat must hold an int32\n"
                     "Error: nTic*ncoords_add = 2147483648 elements (nTic=1073741824, ncoords_add=2)") +
             too_large,
         "Number of GPUs: 1\n", "global range"},
        {"output table", nullptr, {{"ncoordsout.dat", int_bytes(715827883)}}, {}, 1,
         std::string("Error: 3*ncoordsout = 2147483649 elements (ncoordsout=715827883)") + too_large,
         "Number of GPUs: 1\n", "global range"},
        {"dcmap index", [](input_set& s) { s.dcmap[3 * 20 + 2] = 1, s.dcmap[5 * 20] = -1; }, {}, {}, 1,
         "Error: dcmap at x=3, y=2 is 1: coefficient set indices must lie in [0, ndmap) = [0, 1)\n",
         "Allocating memory.\n", "Starting time stepping loop"},
        {"dcmap negative", [](input_set& s) { s.dcmap[39 * 20 + 19] = -1; }, {}, {}, 1,
         "Error: dcmap at x=39, y=19 is -1: coefficient set indices must lie in [0, ndmap) = [0, 1)\n",
         "Allocating memory.\n", "Starting time stepping loop"},
        {"icc y", [](input_set& s) { s.icc = {10, 5, 11, -1}, s.divev.resize(8); }, {}, {}, 1,
         "Error: icc point 1 is {11, -1}: y must lie in [0, nY) = [0, 20)\n", "Allocating memory.\n",
         "Starting time stepping loop"},
        {"icc_add y", [](input_set& s) { s.icc_add = {12, 20}; }, {}, {}, 1,
         "Error: icc_add point 0 is {12, 20}: y must lie in [0, nY) = [0, 20)\n", "Allocating memory.\n",
         "Starting time stepping loop"},
        {"icczero y", [](input_set& s) { s.icczero = {1, 0, 2, 25}; }, {}, {}, 1,
         "Error: icczero point 1 is {2, 25}: y must lie in [0, nY) = [0, 20)\n", "Allocating memory.\n",
         "Starting time stepping loop"},
        {"icc_u y", [](input_set& s) { s.icc_u = {13, -8}; }, {}, {}, 1,
         "Error: icc_u point 0 is {13, -8}: y must lie in [0, nY) = [0, 20)\n", "Allocating memory.\n",
         "Starting time stepping loop"},
        {"icc_w y", [](input_set& s) { s.icc_w = {14, 9, 14, 100}, s.divev_w.resize(8); }, {}, {}, 1,
         "Error: icc_w point 1 is {14, 100}: y must lie in [0, nY) = [0, 20)\n", "Allocating memory.\n",
         "Starting time stepping loop"},
        {"icc twice", [](input_set& s) { s.icc = {12, 5, 13, 5, 12, 5}, s.divev.resize(12); }, {}, {}, 1,
         "Error: icc points 0 and 2 are both {12, 5}: a point may be listed only once\n", "Allocating memory.\n",
         "Starting time stepping loop"},
        {"icc_add twice", [](input_set& s) { s.icc_add = {1, 2, 3, 4, 3, 4}, s.divev_add.resize(12); }, {}, {}, 1,
         "Error: icc_add points 1 and 2 are both {3, 4}: a point may be listed only once\n", "Allocating memory.\n",
         "Starting time stepping loop"},
        // the pair named is the first repeat in list order
        {"icc_add two points twice",
         [](input_set& s) { s.icc_add = {5, 6, 3, 4, 3, 4, 5, 6}, s.divev_add.resize(16); }, {}, {}, 1,
         "Error: icc_add points 1 and 2 are both {3, 4}: a point may be listed only once\n", "Allocating memory.\n",
         "Starting time stepping loop"},
        {"icc_u twice", [](input_set& s) { s.icc_u = {50, 3, 50, 3}, s.divev_u.resize(8); }, {}, {}, 1,
         "Error: icc_u points 0 and 1 are both {50, 3}: a point may be listed only once\n", "Allocating memory.\n",
         "Starting time stepping loop"},
        {"icc_w twice", [](input_set& s) { s.icc_w = {-2, 0, 9, 9, -2, 0}, s.divev_w.resize(12); }, {}, {}, 1,
         "Error: icc_w points 0 and 2 are both {-2, 0}: a point may be listed only once\n", "Allocating memory.\n",
         "Starting time stepping loop"},
    };
    for (const startup_case& c : cases) {
        SCOPED_TRACE(c.name);
        const scratch_dir dir("startup_case");
        // run_case applies the case to full_set and runs program() in this case's directory.
        const program_result r = run_case(c, program(), dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_NE(r.out.find(c.reaches), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(c.stops_before), std::string::npos) << r.out;
        // A refusal must come before genout.dat is created.
        EXPECT_FALSE(file_exists(dir.path + "/genout.dat"));
    }
}

// Inputs that look odd but run, with status 0 and the warnings they deserve:
// points off the grid in x, repeated zero points, unchecked output points,
// short or missing bulk files, maps the updates cannot divide by, sources
// where no update reaches.
TEST_P(StartUpRefusals, AcceptedInputsRun)
{
    // A missing rho.dat makes rho 0 everywhere, so all 24 * 4 = 96 points of the updated area x in
    // [8, 32), y in [8, 12) count. The first is its corner x=8, y=8.
    const char* const no_rho = "Warning: rho is zero, negative or not finite at 96 points that the updates reach, the "
                               "first at x=8, y=8 (0.000000e+00): the updates divide by a value that is not finite "
                               "and positive there\n";
    // what those inputs make of genout.dat, with outc {20, 10}, {21, 10} and 3 frames
    const auto non_finite = [](int count, int frame, int step) {
        // 6 samples are 2 output points times 3 frames. count, frame and step locate the first
        // non-finite sample, which these cases place in slot 0, point {20, 10}.
        return "Warning: genout.dat holds " + std::to_string(count) + " NaN or inf samples of 6, the first in frame " +
               std::to_string(frame) + " (after step " + std::to_string(step) + "), slot 0: outc point 0 {20, 10}\n";
    };
    // Worked case: a 1003-byte K.dat holds 250 whole floats, so K is read for x 0 to 11 and for
    // x=12, y 0 to 9. Of the 96 updated points that covers 16 + 2 = 18, leaving 78 at zero, the
    // first at x=12, y=10. With ncoords 3, icc.dat holds 2 of 6 values and divev 4 of 12.
    const startup_case cases[] = {
        {"source x off the grid", [](input_set& s) { s.icc = {-5, 3, 45, 3}, s.divev.resize(8); }, {}, {}, 1,
         "Warning: icc has 2 points outside the updated columns x in [8, 32), never applied; the first is point 0 "
         "{-5, 3}\n",
         "Starting time stepping loop", "Error"},
        {"zero point twice", [](input_set& s) { s.icczero = {11, 6, 11, 6}; }, {}, {}, 1, "",
         "Starting time stepping loop", "Error"},
        {"one point in several lists",
         [](input_set& s) {
             // The same point goes in every list and no warning is expected: a point may repeat
             // across lists, only not within one.
             s.icc = {13, 9};
             s.icc_add = s.icc_u = s.icc_w = s.icc;
         },
         {}, {}, 1, "", "Starting time stepping loop", "Error"},
        // off the grid and in the y margin, taken all the same
        {"output points that no update reaches", [](input_set& s) { s.outc = {1000, 5, 3, 25, 20, 10, 20, 10}; },
         {}, {}, 1,
         "Warning: outc has 2 points outside the updated area x in [8, 32), y in [8, 12), which read 0 in every "
         "frame; the first is point 0 {1000, 5}\n",
         "Starting time stepping loop", "Error"},
        // the two points that the short file leaves unread stay {0, 0}
        {"short point list", nullptr, {{"ncoords.dat", int_bytes(3)}}, {}, 1,
         "Warning: icc.dat holds 2 of 6 values: the rest read as 0\n"
         "Warning: divev.dat holds 4 of 12 values: the rest read as 0\n"
         "Warning: icc has 2 points outside the updated columns x in [8, 32), never applied; the first is point 1 "
         "{0, 0}\n",
         "Error: Only read 2 of 6 data elements.Closing file icc.dat...\n", "Error: Could not"},
        // d.dat is read and never used: no warning of its own
        {"missing maps", nullptr, {}, {"rho.dat", "d.dat", "dcmap.dat", "divev_w.dat"}, 1,
         std::string("Warning: dcmap.dat is missing: dcmap reads as 0 everywhere\n"
                     "Warning: rho.dat is missing: rho reads as 0 everywhere\n"
                     "Warning: divev_w.dat is missing: divev_w reads as 0 everywhere\n") +
             no_rho + non_finite(6, 0, 0),
         "Error: Could not open file: divev_w.dat\n.", "Error: Only"},
        {"c.dat short and d.dat missing", nullptr, {{"c.dat", "abcdef"}}, {"d.dat"}, 1, "",
         "Error: Only read 1 of 800 data elements.Closing file c.dat...\n", "Error: Could not open file: c.dat"},
        {"short map", nullptr, {{"K.dat", std::string(1003, '\x4f')}}, {}, 1,
         "Warning: K.dat holds 250 of 800 values: the rest read as 0\n"
         "Warning: K is zero, negative or not finite at 78 points that the updates reach, the first at x=12, y=10 "
         "(0.000000e+00): the updates divide by a value that is not finite and positive there\n" +
             non_finite(6, 0, 0),
         "Error: Only read 250 of 800 data elements.Closing file K.dat...\n", "Error: Could not"},
        {"missing point list", nullptr, {}, {"icc_u.dat"}, 1,
         "Warning: icc_u.dat is missing: icc_u reads as 0 everywhere\n"
         "Warning: icc_u has 1 point outside the updated columns x in [8, 32), never applied; the first is point 0 "
         "{0, 0}\n",
         "Error: Could not open file: icc_u.dat\n.", "Error: Only"},
        {"one zero density", [](input_set& s) { s.rho[10 * 20 + 9] = 0.0f; }, {}, {}, 1,
         "Warning: rho is zero, negative or not finite at 1 point that the updates reach, the first at x=10, y=9 "
         "(0.000000e+00): the updates divide by a value that is not finite and positive there\n" +
             non_finite(4, 1, 2),
         "Starting time stepping loop", "Error"},
        {"bulk modulus negative and NaN",
         [](input_set& s) { s.K[20 * 20 + 11] = -1.0f, s.K[9 * 20 + 8] = std::nanf(""), s.K[25 * 20 + 9] = INFINITY; },
         {}, {}, 1,
         "Warning: K is zero, negative or not finite at 3 points that the updates reach, the first at x=9, y=8 (nan): "
         "the updates divide by a value that is not finite and positive there\n" +
             non_finite(4, 1, 2),
         "Starting time stepping loop", "Error"},
        // the updates reach neither the first and last 8 columns nor rows
        {"zero density in the margins",
         [](input_set& s) { s.rho[7 * 20 + 9] = s.rho[32 * 20 + 9] = s.rho[10 * 20 + 7] = s.rho[10 * 20 + 12] = 0; },
         {}, {}, 1, "", "Starting time stepping loop", "Error"},
        {"sources in the margins",
         [](input_set& s) { s.icc_add = {3, 12}, s.icczero = {7, 6}, s.icc_u = {31, 8};
             // x=32 is the first column past the updated ones, so icc_w point 1 is named; icc_u
             // {31, 8} lies inside and gets no warning.
             s.icc_w = {20, 9, 32, 9}, s.divev_w.resize(8);
         },
         {}, {}, 1,
         "Warning: icc_add has 1 point outside the updated columns x in [8, 32), never applied; the first is point 0 "
         "{3, 12}\n"
         "Warning: icczero has 1 point outside the updated columns x in [8, 32), never applied; the first is point 0 "
         "{7, 6}\n"
         "Warning: icc_w has 1 point outside the updated columns x in [8, 32), never applied; the first is point 1 "
         "{32, 9}\n",
         "Starting time stepping loop", "Error"},
        // dY is compared with dX only when dY.dat held a value
        {"dY and c0 missing", nullptr, {}, {"dY.dat", "c0.dat"}, 1, "", ".dY=0.000000e+00\n", "Error: Only"},
        {"dY short", nullptr, {{"dY.dat", "ab"}}, {}, 1, "", "dY=0.000000e+00\n", "Error: Could not"},
        {"no steps", nullptr, {{"nT.dat", int_bytes(0)}}, {}, 1, "", "Allocating memory.\n", "Error"},
        // without nTic.dat nTic is nT, and a run of no steps needs no samples
        {"negative nT without nTic.dat", nullptr, {{"nT.dat", int_bytes(-7)}}, {"nTic.dat"}, 1, "",
         "nT=-7\nReading data from file nTic.dat (size: 4 bytes)...\nError: Could not open file: nTic.dat\n.nTic=-7\n",
         "Error: Only"},
    };
    for (const startup_case& c : cases) {
        SCOPED_TRACE(c.name);
        const scratch_dir dir("startup_case");
        const program_result r = run_case(c, program(), dir);
        // These are the same checks as for the refusals but with status 0; genout.dat is not
        // inspected here.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_NE(r.out.find(c.reaches), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(c.stops_before), std::string::npos) << r.out;
    }
}

// Inputs that run but cannot be what was meant, each said once before the
// first step with its sizes or values, status 0: files longer than their
// counts, scalars of the other type, runs that can only write zeros. One
// source that acts is enough for a sample that is not 0.
class StartUpWarnings : public program_test {};

// Besides standard error, each case reads genout.dat and checks whether every sample is 0.
TEST_P(StartUpWarnings, InputsThatCannotBeRight)
{
    // Three ways a source fails to act. icc at x=3 lies outside the updated columns. icc_add at
    // y=0 lies outside the rows [1, 20) that its updates read. icc_u at y=5 lies outside [8, 12).
    // So the row range differs by family.
    const char* const no_source_acts =
        "Warning: icc has 1 point outside the updated columns x in [8, 32), never applied; the first is point 0 {3, 5}\n"
        "Warning: icc_add has 1 point in rows that no update reads, outside y in [1, 20), never acting; the first is "
        "point 0 {12, 0}\n"
        "Warning: icc_u has 1 point in rows that no update reads, outside y in [8, 12), never acting; the first is "
        "point 0 {13, 5}\n";
    // icc_w keeps full_set's {14, 9} inside the updated area, so one source still acts and the
    // samples are not all 0.
    const auto sources_off = [](input_set& s) { s.icc = {3, 5}, s.icc_add = {12, 0}, s.icc_u = {13, 5}; };
    const struct {
        const char* name;
        std::function<void(input_set&)> edit;
        std::vector<std::pair<std::string, std::string>> files;
        std::string err;
        // True when every sample of genout.dat must be 0.
        bool zeros; // genout.dat holds only 0
    } cases[] = {
        {"maps a column longer than the grid",
         [](input_set& s) { s.dcmap.resize(s.dcmap.size() + 20, 0), s.rho.resize(s.rho.size() + 20, 1000.0f); },
         {},
         "Warning: dcmap.dat holds 820 values, the grid takes 800: the rest are not read\n"
         "Warning: rho.dat holds 820 values, the grid takes 800: the rest are not read\n",
         false},
        {"a second coefficient set", [](input_set& s) { s.dmap.resize(36, 0.5f); }, {},
         "Warning: dmap.dat holds 36 values, 18*ndmap takes 18: the rest are not read\n", false},
        {"lists and series longer than their counts",
         [](input_set& s) { s.icc_add = {12, 7, 14, 7}, s.divev_add = {1, 2, 3, 4, 5, 6, 7, 8}; },
         {{"ncoords_add.dat", int_bytes(1)}, {"ncoordsout.dat", int_bytes(1)}},
         "Warning: outc.dat holds 4 values, 2*ncoordsout takes 2: the rest are not read\n"
         "Warning: icc_add.dat holds 4 values, 2*ncoords_add takes 2: the rest are not read\n"
         "Warning: divev_add.dat holds 8 values, nTic*ncoords_add takes 4: the rest are not read\n",
         false},
        // a value and part of another: no second value
        {"three bytes after the values", nullptr, {{"nX.dat", int_bytes(40) + "abc"}}, "", false},
        // one frame, of step 0: an output point next to the u source
        {"an int written as a float", [](input_set& s) { s.outc = {13, 8, 21, 10}; }, {{"modT.dat", float_bytes(2.0f)}},
         "Warning: modT.dat reads as the int32 1073741824, whose bytes are the float32 2.000000e+00: modT.dat must "
         "hold an int32\n",
         false},
        {"floats written as ints", nullptr, {{"dT.dat", int_bytes(1)}, {"c0.dat", int_bytes(-1)}},
         "Warning: dT.dat reads as the float32 1.401298e-45, whose bytes are the int32 1: dT.dat must hold a "
         "float32\n"
         "Warning: c0.dat reads as the float32 -nan, whose bytes are the int32 -1: c0.dat must hold a float32\n",
         true}, // the velocity factor dT/rho is 0
        {"every source where no update reaches", [&](input_set& s) { sources_off(s), s.icc_w = {35, 9}; }, {},
         std::string(no_source_acts) +
             "Warning: icc_w has 1 point outside the updated columns x in [8, 32), never applied; the first is point "
             "0 {35, 9}\n"
             "Warning: the run cannot write a non-zero sample to genout.dat: no source acts where the updates "
             "reach\n",
         true},
        {"one source that acts", sources_off, {}, no_source_acts, false},
        {"every output point outside the updated area", [](input_set& s) { s.outc = {3, 10, 20, 15}; }, {},
         "Warning: outc has 2 points outside the updated area x in [8, 32), y in [8, 12), which read 0 in every "
         "frame; the first is point 0 {3, 10}\n"
         "Warning: the run cannot write a non-zero sample to genout.dat: no output point lies in the updated area\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const scratch_dir dir("startup_warning");
        // Each case runs on one GPU with nothing removed, and must reach the time stepping loop
        // with no "Error" on standard output.
        const startup_case run = {c.name, c.edit, c.files, {}, 1, c.err, "Starting time stepping loop", "Error"};
        const program_result r = run_case(run, program(), dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        // genout.dat must exist and hold samples, so an all-zero verdict never rests on an empty
        // file.
        const std::vector<float> genout = read_floats(dir.path + "/genout.dat");
        ASSERT_FALSE(genout.empty());
        // zeros stays true only while every sample compares equal to 0.0f; a NaN sample makes it
        // false.
        bool zeros = true;
        for (float v : genout)
            zeros = zeros && v == 0.0f;
        EXPECT_EQ(zeros, c.zeros);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, StartUpWarnings, ::testing::ValuesIn(programs_under_test), program_test_name);

// Each host allocation of the start-up made to fail in turn, in the order of
// allocation: the arrays (their row table and block counted), then the slice
// buffers of the memory-saving mode as their series are read, then the sort
// orders of the repeated-point checks and the per-set table of the time step
// check. The run ends with the refusal that
// names it, before genout.dat; one allocation more, and it runs.
TEST_P(StartUpRefusals, EachHostAllocationThatFailsIsNamed)
{
    // Two points in every family, so each list and series has two rows, and every size below is
    // that of a 2-row table.
    input_set set = full_set();
    set.icc = {10, 5, 10, 6}, set.icczero = {11, 6, 11, 7}, set.icc_add = {12, 7, 12, 8};
    set.icc_u = {13, 8, 13, 9}, set.icc_w = {14, 9, 14, 10};
    for (std::vector<float>* series : {&set.divev, &set.divev_add, &set.divev_u, &set.divev_w})
        *series = {1, 2, 3, 4, 5, 6, 7, 8};
    // The refusal for a host allocation of `bytes` bytes that fails.
    const auto host = [](const std::string& name, int bytes) {
        return "Error: cannot allocate host memory for " + name + " (" + std::to_string(bytes) + " bytes)\n";
    };
    // A 40 by 20 map counts its 40 row pointers of 8 bytes and its 800 floats: 320 + 3200 = 3520.
    // A series has 2 rows of 4 samples: 16 + 32 = 48. A list has 2 rows of 2 ints: 16 + 16 = 32.
    const int map = 40 * 8 + 40 * 20 * 4, series = 2 * 8 + 2 * 4 * 4, list = 2 * 8 + 2 * 2 * 4;
    // Vector order is failure order: making the n-th allocation fail must give refusals[n - 1].
    const std::vector<std::string> families = {host("divev", series),    host("icc", list),
                                               host("outc", list),       host("icczero", list),
                                               host("icc_add", list),    host("divev_add", series),
                                               host("icc_u", list),      host("divev_u", series),
                                               host("icc_w", list),      host("divev_w", series)};
    // The four slice buffers come as the series are read in memory-saving mode. The repeated-point
    // checks cover icc, icc_add, icc_u and icc_w, 8 bytes for two points, but not icczero, whose
    // repeats are accepted.
    const std::vector<std::string> read_and_checked = {
        "Failed to allocate divev_slice_host\n", "Failed to allocate divev_add_slice_host\n",
        "Failed to allocate divev_u_slice_host\n", "Failed to allocate divev_w_slice_host\n",
        host("the repeated-point check of icc", 8), host("the repeated-point check of icc_add", 8),
        host("the repeated-point check of icc_u", 8), host("the repeated-point check of icc_w", 8),
        host("the time step check", 8), host("the time step check", 4)};
    const bool exponential = GetParam() == &exponential_program;
    // Both programs share these maps; only the exponential program allocates a_exp, right after
    // beta.
    std::vector<std::string> refusals = {host("c", map), host("rho", map), host("K", map), host("beta", map)};
    if (exponential)
        refusals.push_back(host("a_exp", map));
    // d has 9 row pointers and 18 floats: 72 + 72 = 144 bytes. dmap is 18 floats with no row
    // table, 72 bytes for ndmap = 1.
    for (const std::string& r : {host("d", 9 * 8 + 18 * 4), host("dmap", 72), host("dcmap", map)})
        refusals.push_back(r);
    refusals.insert(refusals.end(), families.begin(), families.end());
    // The relaxation program's ten maps come after the families.
    if (!exponential)
        for (const char* m : {"kappax", "kappau", "apmlx1", "bpmlx1", "apmlu1", "bpmlu1", "apmlx2", "bpmlx2",
                              "apmlu2", "bpmlu2"})
            refusals.push_back(host(m, map));
    refusals.insert(refusals.end(), read_and_checked.begin(), read_and_checked.end());

    const scratch_dir dir("startup_host_alloc");
    write_input_set(dir.path, set);
    // n runs one past the list. Each earlier n makes the n-th host allocation fail. The last n
    // makes none fail, which shows that the list leaves no allocation out.
    for (size_t n = 1; n <= refusals.size() + 1; ++n) {
        SCOPED_TRACE("host_alloc:" + std::to_string(n));
        // DIVEV_MEMORY_SAVING is on, so the slice buffers are allocated and the notice leads
        // standard error.
        const program_result r = run_program(program().path, dir.path,
                                             {{"TESSARO_HOST_GPUS", "1"},
                                              {"DIVEV_MEMORY_SAVING", "1"},
                                              {"TESSARO_HOST_FAIL", "host_alloc:" + std::to_string(n)}});
        const std::string notice = "DIVEV_MEMORY_SAVING enabled: divev stays on CPU, slice transferred per step\n";
        // Past the last allocation the run succeeds with only the notice.
        if (n > refusals.size()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, notice);
            break;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, notice + refusals[n - 1]);
        // Every refusal comes before genout.dat is made.
        EXPECT_FALSE(file_exists(dir.path + "/genout.dat"));
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, StartUpRefusals, ::testing::ValuesIn(programs_under_test), program_test_name);

// 1000 distinct points of icc_add whose sort order (4000 bytes) cannot be
// obtained: the check fails like any other host memory that cannot be obtained.
TEST(StartUpRefusals, RepeatedPointCheckWithoutMemoryIsAHostMemoryError)
{
    host_inputs in = {};
    // Point i is {i / 24, i % 24}, so x runs 0 to 41, y runs 0 to 23 and no pair repeats. The sort
    // order takes 4 bytes per point, 4000 in all.
    const int n = 1000;
    in.s.nX = 40, in.s.nY = 24, in.s.ndmap = 1;
    in.dcmap = allocate_i_2d(40, 24);
    // count and points_read are both n, so the check sees all 1000 points as stored.
    in.count[family_icc_add] = in.points_read[family_icc_add] = n;
    in.coords[family_icc_add] = allocate_i_2d(n, 2);
    for (int i = 0; i < n; ++i)
        in.coords[family_icc_add][i][0] = i / 24, in.coords[family_icc_add][i][1] = i % 24;
    use_environment({{"TESSARO_HOST_FAIL", "host_alloc"}}); // the next host allocation is the sort order
    ::testing::internal::CaptureStderr();
    const int status = check_host_inputs(in);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The failure switch is cleared before any later allocation of the test.
    use_environment({});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, "Error: cannot allocate host memory for the repeated-point check of icc_add (4000 bytes)\n");
    // Each 2-D array is freed as its block, reached through row 0, then its row table.
    for (int** array : {in.dcmap, in.coords[family_icc_add]}) {
        std::free(array[0]);
        std::free(array);
    }
}

// The two-relaxation updates also divide by the stretching maps; the
// exponential program reads none of them.
TEST(StartUpRefusals, StretchingMapsAreDivisorsOfTheRelaxationProgram)
{
    input_set set = full_set();
    // kappax is zero at x=9, y=8, inside the updated area.
    set.kappax[9 * 20 + 8] = 0.0f;
    const scratch_dir scratch("startup_kappa");
    const std::string& dir = scratch.path;
    write_input_set(dir, set);
    // Without kappau.dat, kappau is 0 at all 96 updated points.
    unlink((dir + "/kappau.dat").c_str());
    const program_result relaxation = run_program(relaxation_program.path, dir, {{"TESSARO_HOST_GPUS", "1"}});
    EXPECT_EQ(relaxation.status, 0) << relaxation.err;
    // The missing-file warning comes first, then the divisor warnings map by map, then the
    // genout.dat warning; all 6 samples (2 points, 3 frames) are non-finite.
    EXPECT_EQ(relaxation.err,
              "Warning: kappau.dat is missing: kappau reads as 0 everywhere\n"
              "Warning: kappax is zero, negative or not finite at 1 point that the updates reach, the first at x=9, "
              "y=8 (0.000000e+00): the updates divide by a value that is not finite and positive there\n"
              "Warning: kappau is zero, negative or not finite at 96 points that the updates reach, the first at x=8, "
              "y=8 (0.000000e+00): the updates divide by a value that is not finite and positive there\n"
              "Warning: genout.dat holds 6 NaN or inf samples of 6, the first in frame 0 (after step 0), slot 0: "
              "outc point 0 {20, 10}\n");
    const program_result exponential = run_program(exponential_program.path, dir, {{"TESSARO_HOST_GPUS", "1"}});
    EXPECT_EQ(exponential.status, 0) << exponential.err;
    // The exponential program reads neither stretching map, so the same directory gives no warning
    // at all.
    EXPECT_EQ(exponential.err, "");
}

// In-process start-up in a scratch directory: what the host holds afterwards.
class StartUpInProcess : public ::testing::Test {
protected:
    // Saves the working directory, because start() moves into the scratch directory before it
    // calls start_up.
    void SetUp() override
    {
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        home_ = here;
    }
    void TearDown() override
    {
        // Clears the switch a test may set and returns to the saved directory, so the next test
        // starts as this one did.
        unsetenv("DIVEV_MEMORY_SAVING");
        EXPECT_EQ(chdir(home_.c_str()), 0);
    }
    // Writes the set, then `after` may spoil files, then runs start_up here.
    int start(const input_set& set, const array_id* maps, int nmaps, host_inputs* in, decomposition* d,
              const std::function<void(const std::string&)>& after = nullptr)
    {
        // Writes the set, lets `after` spoil files, moves into the directory, then runs start_up
        // with both streams captured.
        write_input_set(dir_, set);
        if (after)
            after(dir_);
        EXPECT_EQ(chdir(dir_.c_str()), 0);
        // Only the model's maps are set; the rest stays value-initialized.
        solver_model model{};
        model.maps = {maps, nmaps};
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // start_up fills in and d; the captured text is kept in out_ and err_ for the checks.
        const int status = start_up(model, in, d);
        err_ = ::testing::internal::GetCapturedStderr();
        out_ = ::testing::internal::GetCapturedStdout();
        return status;
    }
    // scratch_ is declared before dir_, and members are initialized in declaration order, so dir_
    // refers to a path that is already set.
    const scratch_dir scratch_{"startup_inprocess"};
    const std::string& dir_ = scratch_.path;
    std::string home_, out_, err_;
};

// Distinct values in every map and list, so that any mix-up shows.
input_set marked_set()
{
    // The same 40 by 20 grid, with nTic = 3 samples per point.
    input_set s = homogeneous_set(40, 20, 6);
    s.nTic = 3;
    const size_t n = 40 * 20;
    std::vector<float>* maps[] = {&s.c,      &s.rho,    &s.K,      &s.beta,   &s.a_exp,  &s.kappax, &s.kappau, &s.apmlx1,
                                  &s.bpmlx1, &s.apmlx2, &s.bpmlx2, &s.apmlu1, &s.bpmlu1, &s.apmlu2, &s.bpmlu2};
    // Map m holds m * 10000 + i at index i. With 800 points per map no two maps share a value, so
    // a map read into the wrong place shows.
    for (size_t m = 0; m < sizeof maps / sizeof maps[0]; ++m)
        for (size_t i = 0; i < n; ++i)
            (*maps[m])[i] = static_cast<float>(m * 10000 + i);
    for (int i = 0; i < 18; ++i)
        s.d[static_cast<size_t>(i)] = 100.0f + i;
    // Marks one entry of the coefficient table, so a displaced entry shows in the dmap comparison.
    s.dmap[5] = 7.0f;
    s.icc = {10, 1};
    s.divev = {1, 2, 3};
    s.icc_add = {11, 2, 12, 3};
    s.divev_add = {4, 5, 6, 7, 8, 9};
    // icczero repeats {13, 4} as points 0 and 2. Repeats in icczero are accepted and counted, so
    // its count is 3.
    s.icczero = {13, 4, 14, 5, 13, 4};
    s.icc_w = {15, 9};
    s.divev_w = {10, 11, 12};
    return s;
}

TEST_F(StartUpInProcess, ExponentialHostArraysFollowTheCounts)
{
    const input_set set = marked_set();
    const array_id maps[] = {arr_a_exp};
    setenv("DIVEV_MEMORY_SAVING", "1", 1);
    // Objects with static storage start zero-initialized; start_up fills them.
    static host_inputs in;
    static decomposition d;
    ASSERT_EQ(start(set, maps, 1, &in, &d), 0) << out_;

    // The host copy of the GPU count matches the decomposition.
    EXPECT_EQ(in.ngpus, d.ngpus);
    EXPECT_EQ(in.memory_saving, 1);
    EXPECT_EQ(err_, memory_saving_notice);
    EXPECT_EQ(in.s.nTic, 3);
    // icczero counts its repeated point; icc_u, with no points, counts 0.
    const int expected_count[family_count] = {1, 2, 3, 0, 1}; // icc, icc_add, icczero, icc_u, icc_w
    const std::vector<int32_t>* lists[family_count] = {&set.icc, &set.icc_add, &set.icczero, &set.icc_u, &set.icc_w};
    const std::vector<float>* series[family_count] = {&set.divev, &set.divev_add, nullptr, &set.divev_u,
                                                      &set.divev_w};
    for (int f = 0; f < family_count; ++f) {
        SCOPED_TRACE(source_families[f].list_name);
        ASSERT_EQ(in.count[f], expected_count[f]);
        // A family with no points has no list, no series and no slice buffer.
        if (in.count[f] == 0) {
            EXPECT_EQ(in.coords[f], nullptr);
            EXPECT_EQ(in.series[f], nullptr);
            EXPECT_EQ(in.slice_host[f], nullptr);
            continue;
        }
        // With the list file whole, every counted point is stored.
        EXPECT_EQ(in.points_read[f], in.count[f]);
        EXPECT_EQ(std::vector<int32_t>(in.coords[f][0], in.coords[f][0] + 2 * in.count[f]), *lists[f]);
        // icczero has no series, and so no slice buffer either.
        if (series[f] == nullptr) {
            EXPECT_EQ(in.series[f], nullptr);
            EXPECT_EQ(in.slice_host[f], nullptr);
        } else {
            // 3 samples per point (nTic = 3), stored point after point.
            EXPECT_EQ(std::vector<float>(in.series[f][0], in.series[f][0] + 3 * in.count[f]), *series[f]);
            // Memory saving is on, so each family with a series has its slice buffer.
            EXPECT_NE(in.slice_host[f], nullptr);
        }
    }
    ASSERT_NE(in.outc, nullptr); // no output points, still readable
    EXPECT_NE(in.outc[0], nullptr);

    // The maps are compared whole, so a value in the wrong place shows through marked_set's
    // distinct values.
    const size_t n = 40 * 20;
    EXPECT_EQ(std::vector<float>(in.c[0], in.c[0] + n), set.c);
    EXPECT_EQ(std::vector<float>(in.maps[arr_rho][0], in.maps[arr_rho][0] + n), set.rho);
    EXPECT_EQ(std::vector<float>(in.maps[arr_K][0], in.maps[arr_K][0] + n), set.K);
    EXPECT_EQ(std::vector<float>(in.maps[arr_beta][0], in.maps[arr_beta][0] + n), set.beta);
    EXPECT_EQ(std::vector<float>(in.maps[arr_a_exp][0], in.maps[arr_a_exp][0] + n), set.a_exp);
    // The rows lie in one block: row 39 starts 39 * 20 floats after row 0.
    EXPECT_EQ(in.maps[arr_a_exp][39], in.maps[arr_a_exp][0] + 39 * 20);
    // kappax is not among the model's maps, so it is not allocated.
    EXPECT_EQ(in.maps[arr_kappax], nullptr);
    EXPECT_EQ(std::vector<float>(in.d_values[0], in.d_values[0] + 18), set.d);
    EXPECT_EQ(std::vector<float>(in.dmap, in.dmap + 18), set.dmap);
    EXPECT_EQ(std::vector<int32_t>(in.dcmap[0], in.dcmap[0] + n), set.dcmap);
}

TEST_F(StartUpInProcess, RelaxationMapsByName)
{
    const input_set set = marked_set();
    // The maps are passed in an order unlike the expected table below, and each is checked by its
    // id, so a map read into the wrong slot shows the wrong marked values.
    const array_id maps[] = {arr_kappax, arr_kappau, arr_apmlu1, arr_bpmlu1, arr_apmlx1,
                             arr_bpmlx1, arr_apmlu2, arr_bpmlu2, arr_apmlx2, arr_bpmlx2};
    static host_inputs in;
    static decomposition d;
    ASSERT_EQ(start(set, maps, 10, &in, &d), 0) << out_;
    // DIVEV_MEMORY_SAVING is not set here (TearDown unsets it), so memory saving is off and no
    // slice buffer exists.
    EXPECT_EQ(in.memory_saving, 0);
    for (int f = 0; f < family_count; ++f)
        EXPECT_EQ(in.slice_host[f], nullptr);
    EXPECT_EQ(in.maps[arr_a_exp], nullptr);
    // a_exp.dat is not even opened, since the model does not list it.
    EXPECT_EQ(out_.find("a_exp.dat"), std::string::npos);
    const struct {
        array_id id;
        const std::vector<float>& values;
    } expected[] = {{arr_kappax, set.kappax}, {arr_kappau, set.kappau}, {arr_apmlx1, set.apmlx1},
                    {arr_bpmlx1, set.bpmlx1}, {arr_apmlx2, set.apmlx2}, {arr_bpmlx2, set.bpmlx2},
                    {arr_apmlu1, set.apmlu1}, {arr_bpmlu1, set.bpmlu1}, {arr_apmlu2, set.apmlu2},
                    {arr_bpmlu2, set.bpmlu2}, {arr_rho, set.rho},       {arr_K, set.K},
                    {arr_beta, set.beta}};
    for (const auto& e : expected) {
        // array_name labels the trace with the map that failed.
        SCOPED_TRACE(array_name(e.id));
        ASSERT_NE(in.maps[e.id], nullptr);
        EXPECT_EQ(std::vector<float>(in.maps[e.id][0], in.maps[e.id][0] + 40 * 20), e.values);
    }
}

// A short point list: the stored points are counted, the rest stay cleared.
TEST_F(StartUpInProcess, ShortPointListCountsTheStoredPoints)
{
    input_set set = marked_set();
    set.icc_add = {11, 2, 12}; // one whole point and half of the next
    set.divev_add = {4, 5, 6, 7, 8, 9};
    const array_id maps[] = {arr_a_exp};
    static host_inputs in;
    static decomposition d;
    // Runs after write_input_set, so the count file claims 2 points while icc_add.dat holds only 3
    // ints.
    const auto two_points = [](const std::string& dir) { write_ints(dir + "/ncoords_add.dat", {2}); };
    ASSERT_EQ(start(set, maps, 1, &in, &d, two_points), 0) << out_;
    // count keeps the claimed 2, while points_read counts only the whole points read: 1.
    EXPECT_EQ(in.count[family_icc_add], 2);
    EXPECT_EQ(in.points_read[family_icc_add], 1);
    // The half-read point keeps x = 12, and its missing y stays 0.
    EXPECT_EQ(std::vector<int32_t>(in.coords[family_icc_add][0], in.coords[family_icc_add][0] + 4),
              (std::vector<int32_t>{11, 2, 12, 0}));
    // The reader reports 3 of the 4 ints it expected for 2 points, then closes the file on the
    // same line.
    EXPECT_NE(out_.find("Error: Only read 3 of 4 data elements.Closing file icc_add.dat...\n"), std::string::npos)
        << out_;
}

} // namespace
