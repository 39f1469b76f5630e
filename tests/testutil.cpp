/*
 * Gives each test process a board directory that is made on first use and passed to the program
 * through PLATFORM_BOARD_DIR, and removed by a global googletest environment once all tests end. A
 * listener resets the log origin budgets before every test. The remaining helpers run shell
 * commands and parse what ffmpeg and ffprobe print into frame hashes, SPS timing and frame rate.
 * Others read files and the log ring, count substrings, split Annex B streams into access units
 * and capture what a file descriptor receives.
 */
#include "testutil.h"
#include "streams/annexb.h"

#include "core/log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

// Empty until test_board_dir first runs; from then on it holds the "board" path beneath the
// mkdtemp directory.
std::string board;

class BoardEnvironment : public ::testing::Environment {
public:
    // Runs before any test, so PLATFORM_BOARD_DIR is set even for tests that never call
    // test_board_dir.
    void SetUp() override { test_board_dir(); }
    void TearDown() override
    {
        // Removal is skipped when K7160_KEEP_BOARD is set, so a run's files can be looked at
        // afterwards; the path is single-quoted for the shell.
        if (!board.empty() && getenv("K7160_KEEP_BOARD") == nullptr) {
            std::string cmd = "rm -rf '" + board + "'";
            if (system(cmd.c_str()) != 0) {
                // leaving a temporary folder behind is harmless
            }
        }
    }
};

// Registered during static initialisation, before main, so googletest runs it without any call
// from main; googletest owns the environment from then on.
const ::testing::Environment *const board_env = ::testing::AddGlobalTestEnvironment(new BoardEnvironment);

// The log budget of clients without credentials is one for the whole process: each test starts
// with every budget full, whatever the tests before it wrote.
class FreshLogBudgets : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { log_origins_reset(); }
};

// The comma expression runs Append during static initialisation; the bool exists only to hold that
// call.
const bool budgets_listened = (::testing::UnitTest::GetInstance()->listeners().Append(new FreshLogBudgets), true);

} // namespace

const std::string &test_board_dir()
{
    if (board.empty()) {
        char tmpl[] = "/tmp/k7160-test-XXXXXX";
        char *dir = mkdtemp(tmpl);
        if (!dir)
            abort();
        board = std::string(dir) + "/board";
        setenv("PLATFORM_BOARD_DIR", board.c_str(), 1);
    }
    return board;
}

std::string test_board_path(const std::string &rel)
{
    // Adds a slash only when rel is relative and not empty: "cfg/a" gives "<board>/cfg/a", "/x"
    // gives "<board>/x", "" gives "<board>".
    return test_board_dir() + (rel.empty() || rel[0] == '/' ? "" : "/") + rel;
}

std::string test_run(const std::string &cmd, int *status)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        if (status)
            *status = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    // Only standard output goes through the pipe, read until end of file; callers that want errors
    // too add 2>&1 to the command.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status)
        *status = st;
    return out;
}

std::vector<uint8_t> test_read_file(const std::string &path)
{
    std::vector<uint8_t> d;
    FILE *f = fopen(path.c_str(), "rb");
    // A missing or unreadable file gives an empty vector, the same as an empty file.
    if (!f)
        return d;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        d.insert(d.end(), buf, buf + n);
    fclose(f);
    return d;
}

std::vector<std::string> ffmpeg_frame_hashes(const std::string &path, const char *format)
{
    int status;
    // -xerror makes ffmpeg stop at its first error, and 2>&1 brings its complaints into out, where
    // the comma count below catches them.
    std::string out = test_run(std::string("ffmpeg -nostdin -v error -xerror -f ") + format + " -i " + path +
                                   " -fps_mode passthrough -f framemd5 - 2>&1",
                               &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> hashes;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        // "stream, dts, pts, duration, size, hash"; anything else is ffmpeg complaining
        if (std::count(line.begin(), line.end(), ',') != 5) {
            ADD_FAILURE() << "ffmpeg: " << line;
            continue;
        }
        // The hash is the text after the last comma of a frame line.
        hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return hashes;
}

std::string h264_sps_timing(const std::string &path, const char *format)
{
    // The exit status is not looked at; an absent field simply yields "-".
    std::string out = test_run(std::string("ffmpeg -nostdin -v trace -f ") + format + " -i " + path +
                               " -c copy -bsf:v trace_headers -frames:v 1 -f null - 2>&1");
    // Finds " name " surrounded by spaces, then the first "= " after it, and returns the rest of
    // that line; a line "num_units_in_tick = 1001" gives "1001".
    auto value = [&](const char *name) -> std::string {
        size_t p = out.find(std::string(" ") + name + " ");
        if (p == std::string::npos)
            return "-";
        size_t eq = out.find("= ", p);
        size_t nl = out.find('\n', eq);
        return eq == std::string::npos ? "-" : out.substr(eq + 2, nl - eq - 2);
    };
    return value("num_units_in_tick") + "/" + value("time_scale");
}

std::string ffprobe_frame_rate(const std::string &path, const char *format)
{
    int status;
    // csv=p=0 prints the bare value with no key; trailing newlines are stripped below.
    std::string out = test_run(std::string("ffprobe -v error -f ") + format +
                                   " -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 " + path,
                               &status);
    EXPECT_EQ(status, 0) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::string test_log_text()
{
    // Tests poll the log in tight loops: no fresh half-megabyte buffer per call.
    static std::mutex lock;
    static char buf[LOG_RING_SIZE];
    std::lock_guard<std::mutex> hold(lock);
    uint32_t n = log_ring_read(log_ring_tail(), buf, sizeof buf);
    return std::string(buf, n);
}

size_t test_count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // Each search restarts one byte after the last hit, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

std::vector<std::vector<uint8_t>> test_split_access_units(const std::vector<uint8_t> &d)
{
    std::vector<std::vector<uint8_t>> units;
    size_t start = 0;
    bool have_slice = false;
    for (size_t i = annexb_find_start_code(d.data(), d.size(), 0); i + 3 < d.size();
         i = annexb_find_start_code(d.data(), d.size(), i + 3)) {
        size_t code = annexb_code_begin(d.data(), 0, i);
        // The NAL type is the low five bits of the header byte after the three-byte start code; 1
        // and 5 are slices.
        int type = d[i + 3] & 0x1F;
        // A unit ends where the first start code after a slice begins; the check code > start
        // keeps an empty unit from being added.
        if (have_slice && code > start) {
            units.emplace_back(d.begin() + start, d.begin() + code);
            start = code;
            have_slice = false;
        }
        if (type == 1 || type == 5)
            have_slice = true;
    }
    // Whatever follows the last boundary becomes the final unit, and that is the whole input when
    // no slice comes before a start code.
    units.emplace_back(d.begin() + start, d.end());
    return units;
}

std::string test_capture_fd(int fd, const std::function<void()> &write)
{
    // Flushes every stdio stream, so earlier buffered output does not land in the capture.
    fflush(nullptr);
    char path[] = "/tmp/k7160-capture-XXXXXX";
    int file = mkstemp(path);
    if (file < 0)
        return "";
    // Unlinked at once, so the file goes away when it is closed and nothing is left in /tmp.
    unlink(path);
    int saved = dup(fd);
    dup2(file, fd);
    write();
    // Flushes again before the descriptor is restored, so output still buffered from write()
    // reaches the file and not the real fd.
    fflush(nullptr);
    dup2(saved, fd);
    close(saved);
    std::string out;
    char buf[4096];
    ssize_t n;
    // The shared offset sits at the end after writing; it is rewound so the read starts at the
    // beginning.
    lseek(file, 0, SEEK_SET);
    while ((n = read(file, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)n);
    close(file);
    return out;
}
