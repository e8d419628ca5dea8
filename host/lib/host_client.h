// A client object that qeltd runs from mount options, built and torn down as the file system
// type's mount and unmount will: allocate, parse the options, client_init and client_start; on
// stop, flush, client_stop, client_uninit and free.
#pragma once

struct app;

// The running client, or null with *state set to the failed start state (2, 3 or 5; 1 for
// options that do not parse). The partial object is already taken down then.
struct app* qelt_host_client_start(const char* options, int* state);
// Unmount's order: retry off and unmounting on, flush, stop, uninit, free.
void qelt_host_client_stop(struct app* app);
