// addrdb: makes, checks and exports ADDRESS databases.
#include <cstdio>

#include "addrdb/command.h"

int main(int argc, char** argv) {
    return addrdb::command_run(argc, argv, stdout, stderr);
}
