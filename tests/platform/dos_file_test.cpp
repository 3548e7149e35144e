/*
 * Runs the DOS-style file calls on real files, most of them in a temporary folder, and compares
 * what the calls return with what the host's own streams find there. Scans hand their bytes to a
 * sink function with a context pointer; gather() collects them in a Gathered, which the test then
 * compares with the bytes it wrote. An asynchronous scan runs from dos_scan_begin to dos_scan_end,
 * and the tests keep names and sinks alive and look at results only after the end. Handles and
 * dos_error outlive a single call, so the tests track what they opened and read the error soon
 * after the call that failed. Cases that set a fault, lower a process limit or kill the process
 * run in a child through EXPECT_EXIT.
 */
#include "platform/dos_file.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/disk_sync.h"
#include "support/db_fixture.h"
#include "support/fresh_process.h"
#include "support/new_handler_probe.h"

namespace {

namespace fs = std::filesystem;

// Reads through a host stream and not through a DOS handle, so it sees only bytes that have
// reached the host; writes still pending in the DOS layer are missing. A file that cannot be
// opened gives an empty string, the same as an empty file.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Handle numbers come from a table the whole process shares, so a handle left open by one test
// would shift the numbers and the free room another test sees. Tests therefore put the handles
// they leave open into opened, and TearDown closes them while dir still exists.
class DosFileTest : public testing::Test {
protected:
    db_fixture::TempDir dir;
    // Returns a temporary string: name(...).c_str() holds only to the end of the full expression.
    // Where a pointer must last longer, as in a DosScanSpan, the test keeps the string in a
    // variable of its own.
    std::string name(const char* file) const { return dir.file(file); }
    std::vector<std::int16_t> opened;

    // A failed create is returned as it is, negative, and not recorded; the test has to check it.
    std::int16_t create(const char* file) {
        const std::int16_t h = dos_file_create(name(file).c_str(), 0);
        if (h >= 0) opened.push_back(h);
        return h;
    }
    void TearDown() override {
        // A test may have closed a handle itself, and a reused number can stand in the list twice,
        // so each is closed only if it is still open at its turn.
        for (const std::int16_t h : opened)
            if (dos_handle_open(h)) dos_file_close(h);
    }
};

// Follows one position through the file: the write leaves it at 11, the seek goes to 6, the read
// takes the 5 bytes left, the seek from the end gives 11 - 5 = 6, and the one from there goes back
// to 0, where "J" replaces the "h".
TEST_F(DosFileTest, CreateWriteSeekReadRoundTrip) {
    const std::int16_t h = create("A.DAT");
    ASSERT_GE(h, 5);   // 0-2 standard files, 3 and 4 the AUX and PRN devices
    EXPECT_EQ(dos_file_write(h, "hello world", 11), 11);
    EXPECT_EQ(dos_file_length(h), 11);
    EXPECT_EQ(dos_file_seek(h, 6, DosSeek::start), 6);
    // Zero-filled, so the 5 bytes read are followed by a terminator for the string comparison.
    char buf[16] = {};
    EXPECT_EQ(dos_file_read(h, buf, 16), 5);   // fewer at the end of the file
    EXPECT_STREQ(buf, "world");
    EXPECT_EQ(dos_file_read(h, buf, 16), 0);
    EXPECT_EQ(dos_file_seek(h, -5, DosSeek::end), 6);
    EXPECT_EQ(dos_file_seek(h, -6, DosSeek::current), 0);
    EXPECT_EQ(dos_file_write(h, "J", 1), 1);
    EXPECT_TRUE(dos_file_commit(h));
    EXPECT_TRUE(dos_file_close(h));
    EXPECT_EQ(contents(name("A.DAT")), "Jello world");
}

// A scan's sink that gathers what it is handed.
struct Gathered {
    std::string bytes;
    int pieces = 0;
    std::string cut_path;   // when set: the file is cut to 10 bytes at the first piece
};

// May run on a helper thread during an asynchronous scan. It takes no lock: each file has a
// Gathered of its own, and the tests read it only once the scan has ended.
void gather(const std::uint8_t* bytes, std::size_t count, void* context) {
    auto& g = *static_cast<Gathered*>(context);
    ++g.pieces;
    if (!g.cut_path.empty()) {
        // Another process cutting the file short under the reader; a page
        // beyond the new end is no longer there.
        ASSERT_EQ(truncate(g.cut_path.c_str(), 10), 0);
        // The last byte is read after the file was cut. It is still there only if the piece is a
        // copy in memory; in a mapping of the file, touching a page beyond the new end would raise
        // SIGBUS. Only this byte is kept, so one piece leaves "x" in a file of x's.
        g.bytes.push_back(static_cast<char>(bytes[count - 1]));
        return;
    }
    g.bytes.append(reinterpret_cast<const char*>(bytes), count);
}

TEST_F(DosFileTest, AScanHandsOverTheRestOfTheFileWithItsPendingWrites) {
    const std::int16_t h = create("S.DAT");
    std::string model;
    // i * 31 alone would repeat every 256 bytes; the slowly growing i / 97 breaks that, so a piece
    // that is lost, doubled or swapped shows in the comparison.
    for (int i = 0; i < 300000; ++i) model.push_back(static_cast<char>(i * 31 + i / 97));
    // The count of a write is 16 bits wide, at most 65535, so the 300000 bytes go in five writes
    // of 60000.
    for (std::size_t at = 0; at < model.size(); at += 60000)
        ASSERT_EQ(dos_file_write(h, model.data() + at, static_cast<std::uint16_t>(std::min<std::size_t>(60000, model.size() - at))),
                  static_cast<std::int32_t>(std::min<std::size_t>(60000, model.size() - at)));
    // From the start, from the middle of a page and from the end.
    for (const std::int64_t from : {std::int64_t{0}, std::int64_t{5000}, static_cast<std::int64_t>(model.size())}) {
        SCOPED_TRACE(from);
        // Starting at the very end is a valid scan: it returns 0, not -1, and hands over no bytes.
        ASSERT_EQ(dos_file_seek(h, from, DosSeek::start), from);
        Gathered g;
        EXPECT_EQ(dos_file_scan(h, gather, &g), static_cast<std::int64_t>(model.size()) - from);
        EXPECT_EQ(g.bytes, model.substr(static_cast<std::size_t>(from)));
        // A seek of 0 from the current position moves nothing and only reports it: the scan leaves
        // the handle at the end of the file, as reading it all would.
        EXPECT_EQ(dos_file_seek(h, 0, DosSeek::current), static_cast<std::int64_t>(model.size()));
    }
    // Nothing written yet reached the host before the scan: it was written first.
    EXPECT_EQ(contents(name("S.DAT")), model);
}

TEST_F(DosFileTest, AScanOfALargeFileComesInPiecesThatJoinUp) {
    // Ten pieces and a bit, not a whole number of pages, scanned from a
    // position inside a page.
    const std::int16_t h = create("BIG.DAT");
    std::string model;
    model.reserve(static_cast<std::size_t>(11 * dos_scan_piece));
    const auto size = static_cast<std::size_t>(10 * dos_scan_piece + 123);
    for (std::size_t i = 0; i < size; ++i) model.push_back(static_cast<char>((i * 2654435761u) >> 13));
    // Steps of 65000 keep the count within its 16 bits; the last write takes whatever is left.
    for (std::size_t at = 0; at < model.size(); at += 65000)
        ASSERT_GT(dos_file_write(h, model.data() + at, static_cast<std::uint16_t>(std::min<std::size_t>(65000, model.size() - at))), 0);
    ASSERT_EQ(dos_file_seek(h, 5000, DosSeek::start), 5000);
    Gathered g;
    EXPECT_EQ(dos_file_scan(h, gather, &g), static_cast<std::int64_t>(model.size()) - 5000);
    // From 5000 there are ten pieces less 4877 bytes, thus nine full ones and a rest. Cut at
    // multiples of the piece size within the file, the same bytes would come in eleven, with 123
    // in the last.
    EXPECT_EQ(g.pieces, 10);   // pieces from 5000: the tenth is the short one
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes on a mismatch.
    EXPECT_TRUE(g.bytes == model.substr(5000)) << "the pieces do not join up to the file";
}

// The handles go in as three good files, then the closed handle, then the file that is cut, so
// results and sinks 0 to 2 belong to the models, 3 to the closed handle and 4 to the cut file. The
// two failures must not disturb the files scanned beside them.
TEST_F(DosFileTest, SeveralFilesAreScannedAtOnceEachToItsOwnSink) {
    // Three files of different sizes, one of them larger than a piece, a
    // handle that is not open among them and one file cut short under its scan.
    std::vector<std::string> models;
    std::vector<std::int16_t> handles;
    for (int i = 0; i < 3; ++i) {
        const std::string file = "M" + std::to_string(i) + ".DAT";
        const std::int16_t h = create(file.c_str());
        std::string model;
        // Gives 70000 bytes, then three pieces and 5 bytes, then 72000, so a result or sink
        // assigned to the wrong file has the wrong size.
        const auto size = i == 1 ? static_cast<std::size_t>(3 * dos_scan_piece + 5) : 70000u + 1000u * i;
        for (std::size_t b = 0; b < size; ++b)
            model.push_back(static_cast<char>(b * (i + 3) + b / 251));
        for (std::size_t at = 0; at < model.size(); at += 60000)
            ASSERT_GT(dos_file_write(h, model.data() + at, static_cast<std::uint16_t>(std::min<std::size_t>(60000, model.size() - at))), 0);
        // The writes left the position at the end, and a scan starts at the position.
        ASSERT_EQ(dos_file_seek(h, 0, DosSeek::start), 0);
        models.push_back(model);
        handles.push_back(h);
    }
    // The highest number in the table, which the layer hands out last because it gives the lowest
    // free one; the assertion makes sure that it really is closed.
    const std::int16_t closed = dos_handle_count - 1;
    ASSERT_FALSE(dos_handle_open(closed));
    handles.push_back(closed);
    const std::int16_t cut = create("CUT2.DAT");
    // 40 writes make 2400000 bytes, more than one piece, so something is still to be read when the
    // sink cuts the file at the first.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(dos_file_write(cut, std::string(60000, 'c').data(), 60000), 60000);
    ASSERT_EQ(dos_file_seek(cut, 0, DosSeek::start), 0);
    handles.push_back(cut);
    // Sized before any address is taken: contexts points into this vector, and growing it would
    // leave those pointers dangling.
    std::vector<Gathered> sinks(handles.size());
    sinks.back().cut_path = name("CUT2.DAT");
    std::vector<void*> contexts;
    for (Gathered& g : sinks) contexts.push_back(&g);
    std::vector<std::int64_t> results(handles.size(), 0);
    dos_files_scan(handles.data(), handles.size(), gather, contexts.data(), results.data());
    for (std::size_t i = 0; i < models.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(results[i], static_cast<std::int64_t>(models[i].size()));
        EXPECT_TRUE(sinks[i].bytes == models[i]);
    }
    EXPECT_EQ(results[3], -1);
    // The sink of a handle that is not open is never called, not even with an empty piece.
    EXPECT_EQ(sinks[3].pieces, 0);
    EXPECT_EQ(results[4], -1);
}

TEST_F(DosFileTest, AScanOfAFileCutShortUnderItIsAReadFault) {
    // Cut to 10 bytes after the first of its three pieces.
    const std::int16_t h = create("CUT.DAT");
    // Fifty writes of 50000 bytes. The file must be longer than one piece, or the scan would be
    // over before the cut could matter.
    const std::string bytes(2500000, 'x');
    for (std::size_t at = 0; at < bytes.size(); at += 50000) ASSERT_EQ(dos_file_write(h, bytes.data() + at, 50000), 50000);
    ASSERT_TRUE(dos_file_commit(h));
    // Without this the scan would begin at the end, hand over nothing and never call the sink that
    // makes the cut.
    ASSERT_EQ(dos_file_seek(h, 0, DosSeek::start), 0);
    Gathered g;
    g.cut_path = name("CUT.DAT");
    EXPECT_EQ(dos_file_scan(h, gather, &g), -1);
    EXPECT_EQ(dos_error, 30);
    // The read after the cut finds less than the file had when the scan began, so the scan stops
    // with an error and does not pass off the short file as complete.
    EXPECT_EQ(g.pieces, 1);
    EXPECT_EQ(g.bytes, "x");   // the first piece was read whole before the cut
}

TEST_F(DosFileTest, AScanReadsAFileWhoseSizeTheHostDoesNotKnow) {
    // A file of the process file system says it is empty and is read to its
    // end all the same.
    const std::string expected = contents("/proc/self/mountinfo");
    // An empty expectation would let a scan pass that trusts the reported size of 0 and reads
    // nothing.
    ASSERT_FALSE(expected.empty());
    const std::int16_t h = dos_file_open("/proc/self/mountinfo", dos_open_read);
    ASSERT_GE(h, 0);
    opened.push_back(h);
    Gathered g;
    const std::int64_t read = dos_file_scan(h, gather, &g);
    EXPECT_EQ(read, static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(g.bytes, expected);
}

// ---- Scans while the caller goes on ------------------------------------------

std::string patterned(std::size_t size, unsigned step) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * step + i / 509);
    return bytes;
}

// The stream is a temporary that is destroyed at the end of the statement, which flushes and
// closes the file: the bytes are with the host when this returns. A failure is not reported here;
// it shows in the test that reads the file.
void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Mixes files that scan whole with ones that cannot be opened, the good LAST.DAT after the bad
// ones, to show that a failure stays with its own entry and the files after it are still scanned.
TEST_F(DosFileTest, AnAsynchronousScanGivesEachNamedFileAsTheSynchronousOneWould) {
    struct Case {
        const char* file;
        std::string bytes;      // written unless the file is made otherwise
        std::uint16_t error;    // 0: scanned whole
    };
    // Opening a FIFO for reading normally blocks until some process opens it for writing. None
    // does here, so a scan that simply opened it would hang the test.
    ASSERT_EQ(mkfifo(name("PIPE").c_str(), 0600), 0);
    fs::create_directory(name("SUB"));
    const Case cases[] = {
        {"EMPTY.DAT", "", 0},
        {"SMALL.DAT", patterned(70000, 7), 0},
        {"PIECES.DAT", patterned(static_cast<std::size_t>(3 * dos_scan_piece + 5), 13), 0},
        {"GONE.DAT", "", dos_file_not_found},
        {"SUB", "", dos_access_denied},
        {"PIPE", "", dos_access_denied},   // refused without waiting for a writer
        {"LAST.DAT", patterned(4097, 3), 0},
    };
    std::vector<std::string> names;
    std::vector<DosScanSpan> files;
    std::vector<Gathered> sinks(std::size(cases));
    for (const Case& c : cases) {
        names.push_back(name(c.file));
        // Only the files expected to scan are written. GONE.DAT has to stay missing, and writing
        // to PIPE would itself wait for a reader.
        if (c.error == 0) put(names.back(), c.bytes);
    }
    // Built in a second loop, once names has stopped growing: a span keeps the bare pointer from
    // c_str(), and a growing vector may move its strings. The range from 0 to -1 means the whole
    // file.
    for (std::size_t i = 0; i < names.size(); ++i) files.push_back(DosScanSpan{names[i].c_str(), 0, -1, &sinks[i]});
    DosScan* scan = dos_scan_begin(files.data(), files.size(), gather);
    ASSERT_NE(scan, nullptr);
    std::vector<std::int64_t> results(files.size(), 0);
    // 99 is a value no case expects, so an entry that dos_scan_end left unwritten fails the
    // comparison, also for the files that should report 0.
    std::vector<std::uint16_t> errors(files.size(), 99);
    dos_error = 0;
    dos_scan_end(scan, results.data(), errors.data());
    // Three files fail, GONE.DAT with another code than SUB and PIPE. The successful LAST.DAT
    // after them does not clear the error.
    EXPECT_EQ(dos_error, dos_access_denied);   // the last file that failed
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.file);
        EXPECT_EQ(errors[i], c.error);
        if (c.error != 0) {
            EXPECT_EQ(results[i], -1);
            EXPECT_EQ(sinks[i].pieces, 0);
            continue;
        }
        EXPECT_EQ(results[i], static_cast<std::int64_t>(c.bytes.size()));
        EXPECT_TRUE(sinks[i].bytes == c.bytes);
        // The scan of an open handle hands over the same pieces.
        const std::int16_t h = dos_file_open(files[i].name, dos_open_read);
        ASSERT_GE(h, 0);
        opened.push_back(h);
        Gathered g;
        EXPECT_EQ(dos_file_scan(h, gather, &g), results[i]);
        EXPECT_EQ(g.pieces, sinks[i].pieces);
    }
}

// The first three spans join up to the whole file, with seams 3 and 1000 bytes past a piece's
// edge. The others are a span running past the end, one starting past it, an empty one and the
// first 100 bytes of a file that reports no size.
TEST_F(DosFileTest, AnAsynchronousScanOfSpansHandsOverTheBytesOfEach) {
    // Spans about the pieces' edges, one running past the end and one past
    // it, and a span of a file whose size the host does not know.
    const std::int64_t w = dos_scan_piece;
    const std::string bytes = patterned(static_cast<std::size_t>(3 * w + 5), 17);
    put(name("SPANS.DAT"), bytes);
    const std::string file = name("SPANS.DAT");
    std::string unsized_bytes;
    {
        FILE* in = std::fopen("/proc/self/mountinfo", "rb");
        ASSERT_NE(in, nullptr);
        for (int c; (c = std::fgetc(in)) != EOF;) unsized_bytes += static_cast<char>(c);
        std::fclose(in);
    }
    // With more than 100 bytes in the file, it is the end of the span that stops the scan and not
    // the end of the file.
    ASSERT_GT(unsized_bytes.size(), 100u);
    struct Span {
        const char* file;
        std::int64_t from;
        std::int64_t until;
        std::string expected;
    };
    // Works out the expected bytes from the copy in memory, until being exclusive and negative for
    // the end of the file. Both bounds are clamped to the size: with 3w + 5 bytes, 3w to 4w gives
    // the last 5, and a start at 4w gives none where substr would throw.
    const auto cut = [&](std::int64_t from, std::int64_t until) {
        const auto end = static_cast<std::size_t>(until < 0 ? std::ssize(bytes) : std::min<std::int64_t>(until, std::ssize(bytes)));
        const auto start = std::min(static_cast<std::size_t>(from), end);
        return bytes.substr(start, end - start);
    };
    const Span spans[] = {
        {file.c_str(), 0, w + 3, cut(0, w + 3)},
        {file.c_str(), w + 3, 2 * w + 1000, cut(w + 3, 2 * w + 1000)},
        {file.c_str(), 2 * w + 1000, -1, cut(2 * w + 1000, -1)},
        {file.c_str(), 3 * w, 4 * w, cut(3 * w, 4 * w)},
        {file.c_str(), 4 * w, -1, ""},
        {file.c_str(), 100, 100, ""},
        {"/proc/self/mountinfo", 0, 100, unsized_bytes.substr(0, 100)},
    };
    std::vector<Gathered> sinks(std::size(spans));
    std::vector<DosScanSpan> parts;
    for (std::size_t i = 0; i < std::size(spans); ++i)
        parts.push_back(DosScanSpan{spans[i].file, spans[i].from, spans[i].until, &sinks[i]});
    std::vector<std::int64_t> results(parts.size(), 0);
    std::vector<std::uint16_t> errors(parts.size(), 99);
    dos_scan_end(dos_scan_begin(parts.data(), parts.size(), gather), results.data(), errors.data());
    for (std::size_t i = 0; i < std::size(spans); ++i) {
        SCOPED_TRACE(std::to_string(spans[i].from) + ".." + std::to_string(spans[i].until));
        EXPECT_EQ(errors[i], 0);
        // A span with no bytes in it is a success with result 0 and error 0; -1 is kept for
        // failures.
        EXPECT_EQ(results[i], std::ssize(spans[i].expected));
        EXPECT_TRUE(sinks[i].bytes == spans[i].expected);
    }
}

// A sink that holds its helper until the caller, back from dos_scan_begin,
// lets it go: only a scan on another thread gets past it.
struct Held {
    // Shared by the sinks of both files and set by the caller. It is atomic because helpers poll
    // it while the caller writes it; the plain fields below are written in the sink and read only
    // after dos_scan_end.
    std::atomic<bool>* released;
    bool waited_out = false;
    bool on_caller = false;
    std::thread::id caller;
};

// If dos_scan_begin ran the sink before returning, the caller could not set released and this
// would wait for good. The limit of 20 seconds turns such a hang into waited_out, which the test
// reports as a failure.
void held(const std::uint8_t*, std::size_t, void* context) {
    auto& h = *static_cast<Held*>(context);
    h.on_caller = std::this_thread::get_id() == h.caller;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!*h.released && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    h.waited_out = !*h.released;
}

TEST_F(DosFileTest, TheCallerGoesOnWhileTheFilesAreScanned) {
    std::atomic<bool> released{false};
    put(name("A.DAT"), patterned(10000, 5));
    put(name("B.DAT"), patterned(20000, 9));
    const std::string a = name("A.DAT");
    const std::string b = name("B.DAT");
    Held sinks[2] = {{&released, false, false, std::this_thread::get_id()},
                     {&released, false, false, std::this_thread::get_id()}};
    const DosScanSpan files[] = {{a.c_str(), 0, -1, &sinks[0]}, {b.c_str(), 0, -1, &sinks[1]}};
    DosScan* scan = dos_scan_begin(files, 2, held);
    // Has to stand between begin and end. Set earlier, it would no longer show that begin returned
    // before the scan was over; set later, dos_scan_end would wait for sinks that are themselves
    // waiting, until their 20 seconds ran out.
    released = true;
    std::int64_t results[2] = {0, 0};
    // The errors array may be null when the caller wants only the results.
    dos_scan_end(scan, results, nullptr);
    EXPECT_EQ(results[0], 10000);
    EXPECT_EQ(results[1], 20000);
    for (const Held& h : sinks) {
        EXPECT_FALSE(h.waited_out) << "dos_scan_begin waited for the scan";
        EXPECT_FALSE(h.on_caller);
    }
}

// Runs the same cut through a scan by handle and through an asynchronous one by name, and expects
// the same outcome of both: -1, error 30 and a single piece. Each round has a file of its own
// because the cut leaves only 10 bytes.
TEST_F(DosFileTest, AFileCutShortUnderAnAsynchronousScanIsTheSameReadFault) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named, asynchronous" : "by handle");
        const std::string file = name(named ? "CUTA.DAT" : "CUTH.DAT");
        put(file, std::string(2500000, 'x'));   // cut after the first of three pieces
        Gathered g;
        g.cut_path = file;
        std::int64_t result = 0;
        std::uint16_t error = 0;
        dos_error = 0;
        if (named) {
            const DosScanSpan span{file.c_str(), 0, -1, &g};
            dos_scan_end(dos_scan_begin(&span, 1, gather), &result, &error);
            EXPECT_EQ(error, 30);
        } else {
            const std::int16_t h = dos_file_open(file.c_str(), dos_open_read);
            ASSERT_GE(h, 0);
            opened.push_back(h);
            result = dos_file_scan(h, gather, &g);
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(dos_error, 30);
        EXPECT_EQ(g.pieces, 1);
        EXPECT_EQ(g.bytes, "x");
    }
}

// A sink whose allocation fails when it runs on a helper.
void fails_off_the_caller(const std::uint8_t*, std::size_t, void* context) {
    if (std::this_thread::get_id() != *static_cast<std::thread::id*>(context)) throw std::bad_alloc();
}

// An exception that escapes a thread ends the process, so the helper's bad_alloc has to be caught
// there and carried over. The caller gets it from dos_scan_end as -1 with dos_not_enough_memory,
// and not as an exception.
TEST_F(DosFileTest, AScanningHelperOutOfMemoryIsTheCallersWhenTheScanEnds) {
    // A file of several pieces and one whose size the host does not know,
    // with and without a handler.
    put(name("PIECES.DAT"), patterned(3 * dos_scan_piece, 11));
    for (const char* file : {"PIECES.DAT", "/proc/self/mountinfo"}) {
        for (const bool handler : {true, false}) {
            SCOPED_TRACE(std::string(file) + (handler ? ", a handler" : ", no handler"));
            const std::string path = file[0] == '/' ? std::string(file) : name(file);
            std::thread::id caller = std::this_thread::get_id();
            const DosScanSpan span{path.c_str(), 0, -1, &caller};
            // Set up before the scan begins and renewed for each combination, so the count starts
            // afresh. The sink throws bad_alloc itself without a failing operator new, so a call
            // the probe counts comes from the way the scan reports the failure.
            const NewHandlerProbe probe(handler);
            DosScan* scan = dos_scan_begin(&span, 1, fails_off_the_caller);
            std::int64_t result = 0;
            std::uint16_t error = 0;
            dos_scan_end(scan, &result, &error);
            EXPECT_EQ(result, -1);
            EXPECT_EQ(error, dos_not_enough_memory);
            EXPECT_EQ(probe.calls(), handler ? 1 : 0);
            if (handler) {
                // The handler runs on the thread that began and ended the scan, not on the helper
                // where the allocation failed.
                EXPECT_EQ(probe.thread(), caller);
            }
        }
    }
}

// ---- Writing out ahead of a commit -----------------------------------------------

TEST_F(DosFileTest, AWriteOutPutsThePendingBytesOnTheHostAndAsksForASync) {
    const std::int16_t h = create("W.DAT");
    ASSERT_GE(h, 0);
    // 3 << 20 is 3145728 bytes, written below in 768 blocks of 4096.
    std::string bytes(3 << 20, '\0');   // more than a background sync waits for
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
    for (std::size_t at = 0; at < bytes.size(); at += 4096) ASSERT_EQ(dos_file_write(h, bytes.data() + at, 4096), 4096);
    // The precondition of the test: if everything were on the host already, the comparison after
    // the write-out would prove nothing.
    ASSERT_LT(contents(name("W.DAT")).size(), bytes.size()) << "the cache holds the last writes";
    // Taken before the write-out, because the sync it asks for could be done before a later
    // reading of the counter.
    const std::uint64_t syncs = disk_syncs_done();
    ASSERT_TRUE(dos_file_write_out(h));
    EXPECT_EQ(contents(name("W.DAT")), bytes);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The sync may finish only after dos_file_write_out has returned, so the counter is polled,
    // for at most 10 seconds so that a missing sync fails and does not hang.
    while (disk_syncs_done() == syncs && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(disk_syncs_done(), syncs);
    // The file goes on as before: more writes, and the commit.
    ASSERT_EQ(dos_file_write(h, "end", 3), 3);
    EXPECT_TRUE(dos_file_commit(h));
    EXPECT_EQ(contents(name("W.DAT")), bytes + "end");
}

// Two handles have nothing to write out, one opened for reading and one already committed, and
// both report success; only a handle that is not open is an error.
TEST_F(DosFileTest, AWriteOutOfAFileNotWrittenDoesNothingAndOfNoFileFails) {
    const std::int16_t w = create("R.DAT");
    ASSERT_EQ(dos_file_write(w, "bytes", 5), 5);
    ASSERT_TRUE(dos_file_commit(w));
    const std::int16_t r = dos_file_open(name("R.DAT").c_str(), dos_open_read);
    ASSERT_GE(r, 0);
    opened.push_back(r);
    EXPECT_TRUE(dos_file_write_out(r));
    EXPECT_TRUE(dos_file_write_out(w));
    EXPECT_EQ(contents(name("R.DAT")), "bytes");
    EXPECT_FALSE(dos_file_write_out(dos_handle_count - 1));
    EXPECT_EQ(dos_error, dos_invalid_handle);
}

// ---- Commit tickets ------------------------------------------------------------

TEST_F(DosFileTest, ACommitWithNothingToSyncStillGetsATicket) {
    const std::int16_t w = create("W.DAT");
    ASSERT_EQ(dos_file_write(w, "bytes", 5), 5);
    const std::int16_t r = dos_file_open(name("W.DAT").c_str(), dos_open_read);   // read only
    const std::int16_t device = dos_file_open("/dev/null", dos_open_write);          // not a disk file
    ASSERT_GE(r, 0);
    ASSERT_GE(device, 0);
    opened.push_back(r);
    opened.push_back(device);
    std::vector<DosCommitTicket> tickets;
    for (const std::int16_t h : {r, w, device, r}) {
        DosCommitTicket ticket = 0;
        ASSERT_TRUE(dos_file_commit_begin(h, ticket));
        EXPECT_NE(ticket, 0u);
        for (const DosCommitTicket earlier : tickets) EXPECT_NE(ticket, earlier);
        tickets.push_back(ticket);
    }
    // Starts at a value other than 0, so the check shows that the call really wrote its answer.
    DosCommitTicket failed = 5;
    EXPECT_TRUE(dos_commits_wait(failed));
    EXPECT_EQ(failed, 0u);
    // A handle that is not open begins nothing and gets no ticket.
    DosCommitTicket none = 5;
    EXPECT_FALSE(dos_file_commit_begin(dos_handle_count - 1, none));
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(dos_error, dos_invalid_handle);
}

// Closing a leaves a gap below b, and the next file takes that gap and not the number after b.
TEST_F(DosFileTest, HandlesAreTheLowestFreeNumbers) {
    const std::int16_t a = create("A.DAT");
    const std::int16_t b = create("B.DAT");
    EXPECT_EQ(b, a + 1);
    ASSERT_TRUE(dos_file_close(a));
    EXPECT_FALSE(dos_handle_open(a));
    EXPECT_EQ(create("C.DAT"), a);
    EXPECT_TRUE(dos_handle_open(0));
    EXPECT_TRUE(dos_handle_open(3));   // reserved
}

// Both handles use one position: the seek to 2 through d makes h read 'c', and that read moves d
// on to 3, where it reads 'd' after h is closed.
TEST_F(DosFileTest, ADuplicateSharesThePosition) {
    const std::int16_t h = create("D.DAT");
    dos_file_write(h, "abcdef", 6);
    const std::int16_t d = dos_file_duplicate(h);
    ASSERT_GE(d, 0);
    opened.push_back(d);
    EXPECT_EQ(dos_file_seek(d, 0, DosSeek::current), 6);
    dos_file_seek(d, 2, DosSeek::start);
    char c = 0;
    EXPECT_EQ(dos_file_read(h, &c, 1), 1);
    EXPECT_EQ(c, 'c');
    EXPECT_TRUE(dos_file_close(h));
    EXPECT_EQ(dos_file_read(d, &c, 1), 1);   // the file stays open through the duplicate
    EXPECT_EQ(c, 'd');
}

TEST_F(DosFileTest, ForceDuplicateClosesWhatTheTargetHad) {
    const std::int16_t a = create("A.DAT");
    const std::int16_t b = create("B.DAT");
    dos_file_write(a, "aaa", 3);
    ASSERT_TRUE(dos_file_force_duplicate(a, b));
    // b now shares a's position, which the write left at 3; without going back to 0 the read would
    // find nothing.
    dos_file_seek(b, 0, DosSeek::start);
    char buf[4] = {};
    EXPECT_EQ(dos_file_read(b, buf, 3), 3);
    EXPECT_STREQ(buf, "aaa");
    // The target need not be open, nor the lowest free number. It did not come from create(), so
    // it is put on the list for TearDown by hand.
    EXPECT_TRUE(dos_file_force_duplicate(a, 200));
    opened.push_back(200);
    EXPECT_FALSE(dos_file_force_duplicate(a, 255));
    EXPECT_EQ(dos_error, dos_invalid_handle);
}

// In DOS a write of no bytes sets the end of the file at the current position: here it cuts 10
// bytes to 4. A caller that passes a count of 0 by accident therefore loses whatever lies after
// the position.
TEST_F(DosFileTest, AZeroByteWriteSetsTheLength) {
    const std::int16_t h = create("Z.DAT");
    dos_file_write(h, "0123456789", 10);
    dos_file_seek(h, 4, DosSeek::start);
    EXPECT_EQ(dos_file_write(h, "", 0), 0);
    EXPECT_EQ(dos_file_length(h), 4);
}

TEST_F(DosFileTest, PositionsBeyondFourGigabytes) {
    const std::int16_t h = create("BIG.DAT");
    // 4294967396, which is 100 when cut to 32 bits. A layer that lost the upper half would put the
    // "X" at 100, so the test also reads there and expects the zero of the unwritten gap.
    const std::int64_t far = (std::int64_t{1} << 32) + 100;
    EXPECT_EQ(dos_file_seek(h, far, DosSeek::start), far);
    EXPECT_EQ(dos_file_write(h, "X", 1), 1);
    EXPECT_EQ(dos_file_length(h), far + 1);
    dos_file_seek(h, 100, DosSeek::start);
    // Not 0 to begin with, so the zero expected below must have come from the file.
    char c = 1;
    EXPECT_EQ(dos_file_read(h, &c, 1), 1);
    EXPECT_EQ(c, 0);
    dos_file_seek(h, far, DosSeek::start);
    EXPECT_EQ(dos_file_read(h, &c, 1), 1);
    EXPECT_EQ(c, 'X');
}

// From 3, a move of -4 would end at -1. The call fails and the position stays where it was, so the
// caller can go on reading.
TEST_F(DosFileTest, ASeekBeforeTheStartIsRefused) {
    const std::int16_t h = create("S.DAT");
    dos_file_seek(h, 3, DosSeek::start);
    EXPECT_EQ(dos_file_seek(h, -4, DosSeek::current), -1);
    EXPECT_EQ(dos_error, dos_seek_error);
    EXPECT_EQ(dos_file_seek(h, 0, DosSeek::current), 3);   // unchanged
}

// Writing through a read handle and reading through a write handle fail with -1 and an access
// error, not with a count of 0, which would look like a full disk or the end of the file. Bits for
// sharing are accepted beside the access mode, while access mode 3 is refused when opening.
TEST_F(DosFileTest, OpenModesAndTheirRefusals) {
    const std::int16_t h = create("M.DAT");
    dos_file_write(h, "data", 4);
    dos_file_close(h);
    const std::int16_t r = dos_file_open(name("M.DAT").c_str(), dos_open_read);
    ASSERT_GE(r, 0);
    EXPECT_EQ(dos_file_write(r, "x", 1), -1);
    EXPECT_EQ(dos_error, dos_access_denied);
    dos_file_close(r);
    const std::int16_t w = dos_file_open(name("M.DAT").c_str(), dos_open_write | 0x40);   // sharing bits
    ASSERT_GE(w, 0);
    char c;
    EXPECT_EQ(dos_file_read(w, &c, 1), -1);
    EXPECT_EQ(dos_error, dos_access_denied);
    dos_file_close(w);
    EXPECT_EQ(dos_file_open(name("M.DAT").c_str(), 3), -1);
    EXPECT_EQ(dos_error, dos_invalid_access);
}

// A missing file and a missing folder on the way to it give different codes. The names also show
// that a backslash separates folders as a slash does, and that a drive the layer does not know
// counts as a missing path.
TEST_F(DosFileTest, HostErrorsBecomeDosCodes) {
    struct Case {
        std::string file;
        std::uint16_t code;
    };
    fs::create_directory(name("SUB"));
    for (const Case& c : {Case{name("NONE.DAT"), dos_file_not_found},
                          Case{name("NODIR") + "\\X.DAT", dos_path_not_found},
                          Case{name("SUB"), dos_access_denied}, Case{"D:\\X.DAT", dos_path_not_found}}) {
        EXPECT_EQ(dos_file_open(c.file.c_str(), dos_open_read_write), -1) << c.file;
        EXPECT_EQ(dos_error, c.code) << c.file;
    }
    EXPECT_EQ(dos_file_create(name("NODIR/X.DAT").c_str(), 0), -1);
    EXPECT_EQ(dos_error, dos_path_not_found);
    EXPECT_EQ(dos_file_create(name("V.DAT").c_str(), dos_attr_volume), -1);
    EXPECT_EQ(dos_error, dos_access_denied);
    EXPECT_FALSE(dos_file_close(-1));
    EXPECT_EQ(dos_error, dos_invalid_handle);
    EXPECT_FALSE(dos_file_close(250));
    // The handle is checked even when no bytes are asked for, so a null buffer with count 0 still
    // fails on a bad handle.
    EXPECT_EQ(dos_file_read(1000, nullptr, 0), -1);
    EXPECT_EQ(dos_error, dos_invalid_handle);
}

// On Linux, writes to /dev/full fail for lack of space. DOS reports a full disk through the count
// alone, so the call returns 0 and leaves dos_error as it was: callers have to compare the count
// with what they asked for.
TEST_F(DosFileTest, AFullDiskIsAShortWrite) {
    const std::int16_t h = dos_file_open("/dev/full", dos_open_write);
    ASSERT_GE(h, 0);
    dos_error = 0;
    EXPECT_EQ(dos_file_write(h, "abc", 3), 0);
    EXPECT_EQ(dos_error, 0);
    dos_file_close(h);
}

TEST_F(DosFileTest, AWriteCutByTheFileSizeLimitIsShort) {
    const std::string file = name("LIM.DAT");
    // Runs in a child, so the lowered limit and the ignored signal do not reach the other tests.
    // SIGXFSZ would by default end the process, and ignoring it lets the write come back. With a
    // limit of 10 bytes, 10 of the 16 are written and the call returns 10.
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 10;
            setrlimit(RLIMIT_FSIZE, &limit);
            const std::int16_t h = dos_file_create(file.c_str(), 0);
            const std::int32_t put = dos_file_write(h, "0123456789ABCDEF", 16);
            std::exit(put == 10 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Opens one file again and again until the layer refuses, recording each handle so that TearDown
// empties the table for the next test.
TEST_F(DosFileTest, TheTableRunsOut) {
    const std::int16_t first = create("T.DAT");
    int more = 0;
    for (;;) {
        const std::int16_t h = dos_file_open(name("T.DAT").c_str(), dos_open_read);
        if (h < 0) break;
        opened.push_back(h);
        ++more;
    }
    EXPECT_EQ(dos_error, dos_too_many_files);
    // Each open takes the lowest free number, so more handles after first reach at least first +
    // more, which has to be within the table. The check for more than 100 makes sure the loop did
    // not stop on its first few opens.
    EXPECT_LE(first + more, dos_handle_count - 1);
    EXPECT_GT(more, 100);
}

TEST_F(DosFileTest, DeleteAndRename) {
    const std::int16_t h = create("OLD.DAT");
    dos_file_write(h, "x", 1);
    dos_file_close(h);
    create("TAKEN.DAT");
    // Renaming onto an existing name is refused as in DOS, where the POSIX rename would silently
    // replace the target.
    EXPECT_FALSE(dos_file_rename(name("OLD.DAT").c_str(), name("TAKEN.DAT").c_str()));
    EXPECT_EQ(dos_error, dos_access_denied);
    EXPECT_TRUE(dos_file_rename(name("OLD.DAT").c_str(), name("NEW.DAT").c_str()));
    EXPECT_FALSE(fs::exists(name("OLD.DAT")));
    EXPECT_EQ(contents(name("NEW.DAT")), "x");
    EXPECT_FALSE(dos_file_rename(name("OLD.DAT").c_str(), name("OTHER.DAT").c_str()));
    EXPECT_EQ(dos_error, dos_file_not_found);

    EXPECT_TRUE(dos_file_delete(name("NEW.DAT").c_str()));
    EXPECT_FALSE(fs::exists(name("NEW.DAT")));
    EXPECT_FALSE(dos_file_delete(name("NEW.DAT").c_str()));
    EXPECT_EQ(dos_error, dos_file_not_found);
    fs::create_directory(name("SUB"));
    // A folder is no file to delete: the call reports access denied and not a missing file.
    EXPECT_FALSE(dos_file_delete(name("SUB").c_str()));
    EXPECT_EQ(dos_error, dos_access_denied);
}

// Host names usually distinguish case and DOS names do not. The file exists only in lower case, so
// opening and deleting it in capitals works only if the layer looks the name up in the folder.
TEST_F(DosFileTest, NamesAreFoundWhateverTheirCase) {
    std::ofstream(name("addres1.dat")) << "lower";
    std::string upper = dir.path() + "/ADDRES1.DAT";
    const std::int16_t h = dos_file_open(upper.c_str(), dos_open_read);
    ASSERT_GE(h, 0);
    char buf[8] = {};
    EXPECT_EQ(dos_file_read(h, buf, 8), 5);
    EXPECT_STREQ(buf, "lower");
    dos_file_close(h);
    EXPECT_TRUE(dos_file_delete(upper.c_str()));
    EXPECT_FALSE(fs::exists(name("addres1.dat")));
}


// The fault seams are read once, at the first call of the DOS layer, so each
// case runs in a fresh process that finds its folder in the environment.
class DosSeamTest : public FreshProcessTest {
protected:
    DosSeamTest() : FreshProcessTest("ADDR_DOS_SEAM_TEST_DIR", "dos_seam_") {}
};

// Writes one byte five times (with a zero-byte write between, which is not
// counted) and returns the counts as digits.
std::string five_writes(const std::string& file) {
    const std::int16_t h = dos_file_create(file.c_str(), 0);
    std::string counts;
    for (int i = 0; i < 5; ++i) {
        // A write that succeeds adds "1" and one cut short by the fault adds "0", so the place of
        // a digit is the number of the write.
        counts += std::to_string(dos_file_write(h, "w", 1));
        dos_file_write(h, "", 0);
    }
    dos_file_close(h);
    return counts;
}

// "3" makes only the third write short and "3+" that one and all after it. If the zero-byte writes
// were counted too, the third call would be the second one-byte write, and "3" would give 10111.
TEST_F(DosSeamTest, TheNthWriteIsShortAndOptionallyEveryLaterOne) {
    struct Case {
        const char* setting;
        const char* counts;
    };
    for (const Case& c : {Case{"3", "11011"}, Case{"3+", "11000"}, Case{"1+", "00000"}}) {
        EXPECT_EXIT(
            {
                setenv(dos_seam_short_write, c.setting, 1);
                std::exit(five_writes(name("SHORT.DAT")) == c.counts ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << c.setting;
    }
    // Runs in the test's own process, which the children's setenv does not touch.
    EXPECT_EQ(five_writes(name("PLAIN.DAT")), "11111");   // unset: no fault
}

// Each child begins six commits, in the order nothing, F0, nothing, F1, nothing, F2. Setting "2"
// has to name F1's ticket, although the second commit begun is F0's. With "2+" both F1 and F2
// fail, and the wait names the earlier one.
TEST_F(DosSeamTest, AFailedCommitIsNamedByItsOwnTicket) {
    struct Case {
        const char* setting;
        int failing;   // of the three commits with something to sync, the one named
    };
    // Commits with nothing to sync come between them, the first before all:
    // counted by place instead of by ticket, the failure would name another.
    for (const Case& c : {Case{"1", 0}, Case{"2", 1}, Case{"3", 2}, Case{"2+", 1}}) {
        // The files are closed before the wait, so a ticket has to outlast its handle. Sorting
        // puts equal tickets side by side for adjacent_find and a 0 in front. The second wait has
        // to succeed with ticket 0, as a failure is reported once and then forgotten.
        EXPECT_EXIT(
            {
                setenv(dos_seam_sync_fail, c.setting, 1);
                std::ofstream(name("R.DAT")) << "read only";
                const std::int16_t r = dos_file_open(name("R.DAT").c_str(), dos_open_read);
                std::vector<DosCommitTicket> syncing;
                std::vector<DosCommitTicket> every;
                bool begun = r >= 0;
                for (int i = 0; i < 3; ++i) {
                    DosCommitTicket nothing = 0;
                    begun = begun && dos_file_commit_begin(r, nothing) && nothing != 0;
                    every.push_back(nothing);
                    const std::string file = name(("F" + std::to_string(i) + ".DAT").c_str());
                    const std::int16_t h = dos_file_create(file.c_str(), 0);
                    DosCommitTicket ticket = 0;
                    begun = begun && dos_file_write(h, "data", 4) == 4 && dos_file_commit_begin(h, ticket) &&
                            dos_file_close(h);
                    syncing.push_back(ticket);
                    every.push_back(ticket);
                }
                std::sort(every.begin(), every.end());
                const bool distinct = std::adjacent_find(every.begin(), every.end()) == every.end() && every[0] != 0;
                DosCommitTicket failed = 0;
                const bool waited = dos_commits_wait(failed);
                const bool named = !waited && failed == syncing[static_cast<std::size_t>(c.failing)] &&
                                   dos_error == dos_general_failure;
                DosCommitTicket again = 7;
                const bool clear = dos_commits_wait(again) && again == 0;
                std::exit(begun && distinct && named && clear ? 0 : 1);
            },
            testing::ExitedWithCode(0), "")
            << c.setting;
    }
}

// dos_file_commit gives the failure as its own return value, with no ticket to wait for. dos_error
// is saved before the third round, whose calls might change it. The setting has no plus, so the
// third commit succeeds again.
TEST_F(DosSeamTest, ACommitMadeAtOnceFailsAtOnce) {
    EXPECT_EXIT(
        {
            setenv(dos_seam_sync_fail, "2", 1);
            const std::int16_t h = dos_file_create(name("C.DAT").c_str(), 0);
            const bool first = dos_file_write(h, "x", 1) == 1 && dos_file_commit(h);
            const bool second = dos_file_write(h, "y", 1) == 1 && dos_file_commit(h);
            const std::uint16_t error = dos_error;
            const bool third = dos_file_write(h, "z", 1) == 1 && dos_file_commit(h);
            std::exit(first && !second && error == dos_general_failure && third ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(DosSeamTest, TheProcessStopsAtTheNthRenameBeforeOrAfterIt) {
    struct Case {
        const char* variable;
        bool second_done;   // the second rename took place before the stop
    };
    for (const Case& c : {Case{dos_seam_kill_before_rename, false}, Case{dos_seam_kill_after_rename, true}}) {
        // Each round starts from A and C alone: files left by the round before would make its
        // renames fail or hide a missing one.
        fs::remove_all(dir + "/R");
        fs::create_directories(dir + "/R");
        std::ofstream(name("R/A.DAT")) << "a";
        std::ofstream(name("R/C.DAT")) << "c";
        // The child has to die of SIGKILL in the second rename. Reaching std::exit(0) means that
        // the fault did not strike, and fails the test.
        EXPECT_EXIT(
            {
                setenv(c.variable, "2", 1);
                dos_file_rename(name("R/A.DAT").c_str(), name("R/B.DAT").c_str());
                dos_file_rename(name("R/C.DAT").c_str(), name("R/D.DAT").c_str());
                std::exit(0);
            },
            testing::KilledBySignal(SIGKILL), "")
            << c.variable;
        EXPECT_TRUE(fs::exists(name("R/B.DAT"))) << c.variable;
        EXPECT_EQ(fs::exists(name("R/D.DAT")), c.second_done) << c.variable;
        // C.DAT has to be there exactly when D.DAT is not: the stop falls before or after the
        // rename and never leaves both names or neither.
        EXPECT_NE(fs::exists(name("R/C.DAT")), c.second_done) << c.variable;
    }
}

}  // namespace
