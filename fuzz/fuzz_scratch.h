// A scratch directory for one fuzzing process: the inputs become files there
// (the readers under test read files, not buffers), and it is the current
// directory, so that TVIOERR.OR and TVATTR.SET land there too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Makes the directory (under /dev/shm when there is one) and enters it, once;
// it is removed at the process's normal end.
const std::string& fuzz_scratch_dir();

// Writes the bytes to path, replacing the file; aborts when it cannot.
void fuzz_file_write(const std::string& path, const std::uint8_t* data, std::size_t size);
