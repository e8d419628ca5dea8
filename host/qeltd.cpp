// qeltd: the loaded module (see host/lib/qeltd_main.cpp).
#include "host/lib/qeltd_main.h"

int main(int argc, char** argv) { return qeltd_main(argc, argv, nullptr); }
