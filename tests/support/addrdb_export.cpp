// The test programs link the system's library only: the addrdb tool's
// modules are compiled into them here, one file each, so that every test
// program can make, check and export databases in-process.
#include "addrdb/export.cpp"
