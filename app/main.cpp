// The program's entry point: no command line, no environment of its own.
#include "app/entry.h"

#include <cstdio>
#include <cstdlib>

int main(int, char** argv) {
    const int status = velmora::run_program(velmora::AppConfig{}, argv[0]);
    // Background threads are still running: leave without destroying anything under them.
    std::fflush(nullptr);
    std::quick_exit(status);
}
