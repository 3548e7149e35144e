// addrfix: the file recovery program of the ADDRESS database.
#include "platform/cmdline.h"

int main(int argc, char** argv) {
    cmdline_set(argc, argv);
    return 0;
}
