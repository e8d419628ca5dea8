// qeltd's program: qeltd itself, and the tests' qeltd that registers their file system type too.
#pragma once

// after_load (may be null) runs once the module is loaded, before anything is served.
int qeltd_main(int argc, char** argv, void (*after_load)());
