// The tests' qeltd: qeltd with the tests' file system type registered beside qelt, so that
// "mount -t qelt.qelt_testfs" reaches it through the real helper.
#include "host/lib/qeltd_main.h"
#include "tests/host_bridge/testfs.h"

int main(int argc, char** argv) { return qeltd_main(argc, argv, testfs_register); }
