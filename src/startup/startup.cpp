#include "startup/startup.h"

std::int32_t memo_marker = 0;
void (*startup_trace)(const char* event) = nullptr;

void startup_note(const char* event) {
    if (startup_trace != nullptr) startup_trace(event);
}
