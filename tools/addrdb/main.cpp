// addrdb: makes, checks and exports ADDRESS databases.
#include <cstdio>

int main() {
    std::puts("addrdb: not built yet");
    return 2;
}
