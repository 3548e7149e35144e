/*
 * Scans /proc/self/smaps afresh on each call, remembering whether the latest mapping header
 * covered the address until that mapping's flags line arrives.
 */
#include "support/host_mapping.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace host_mapping {

std::string flags(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream head(line);
        // Field lines fail this parse and leave inside as it was; "AnonHugePages:" yields hex A,
        // then 'n' instead of a dash.
        if (head >> std::hex >> begin >> dash >> end && dash == '-') {
            inside = begin <= at && at < end;
        } else if (inside && line.rfind("VmFlags:", 0) == 0) {
            // Dropping the eight characters of "VmFlags:" keeps the space before the first flag,
            // which the " hg" search relies on.
            return line.substr(8);
        }
    }
    return {};
}

bool asks_large_pages(const void* address) { return flags(address).find(" hg") != std::string::npos; }

bool has_large_pages() { return std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled"); }

}  // namespace host_mapping
