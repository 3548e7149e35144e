// Support for tests of how memory is asked of the host: the flags /proc
// gives the mapping that holds an address.
#pragma once

#include <string>

namespace host_mapping {

// The flags of the host's mapping that holds `address`, as /proc tells them
// ("hg": large pages asked for); empty when it is not found.
std::string flags(const void* address);

bool asks_large_pages(const void* address);

// Whether the host has large pages to give at all.
bool has_large_pages();

}  // namespace host_mapping
