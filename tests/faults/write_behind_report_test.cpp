// The report of a full disk met after the write: the file layer writes
// behind, so the disk can be found full only at a later seek, read, commit
// or close, as DOS's "disk full" code. The report still names a disk write
// error; every other code is reported as it came.
#include <gtest/gtest.h>

#include "engine/engine_error.h"
#include "support/engine_support.h"

namespace {

class WriteBehindReport : public engine_test::EngineScratch {};

TEST_F(WriteBehindReport, AFullDiskFoundLaterIsADiskWriteError) {
    struct Case {
        std::uint16_t error;
        std::uint16_t reported;
        const char* line;
    };
    const Case cases[] = {
        {dos_disk_full, error_short_write, "Error 101 Disk write error\r\n"},
        {dos_access_denied, dos_access_denied, "Error 5 File access denied\r\n"},
        {error_short_write, error_short_write, "Error 101 Disk write error\r\n"},
        {dos_general_failure, dos_general_failure, "Error 31 UnRecognized\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        engine_clear_error();
        engine_error = c.error;
        check_io("C:\\DATA\\TVFIX.A-_", 0);
        EXPECT_EQ(engine_fatal, c.reported);
        const std::string report = engine_test::file_text(path("TVIOERR.OR"));
        EXPECT_NE(report.find(c.line), std::string::npos) << report;
        EXPECT_NE(report.find("File: C:\\DATA\\TVFIX.A-_\r\nRecord: 0\r\n"), std::string::npos) << report;
    }
    engine_clear_error();
}

}  // namespace
