// The program as the end-to-end tests run it: the same start-up, window and threads, with
// the peers and the trusted CA given on the command line, and Tk's `send` kept so a test
// can read the window. It prints its Tk application name once Tk is up.
#include "app/entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    velmora::AppConfig config;
    config.allow_send = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "missing value after %s\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--exchange-url")
            config.exchange_url = value();
        else if (arg == "--site-url")
            config.site_url = value();
        else if (arg == "--ca-file")
            config.ca_file = value();
        else if (arg == "--no-plot")
            config.plot_allowed = false;
        else {
            std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    const int status = velmora::run_program(config, argv[0], [](velmora::tk::Interp& tk) {
        std::printf("appname: %s\n", tk.call_text({"tk", "appname"}).c_str());
        std::fflush(stdout);
    });
    std::fflush(nullptr);
    std::quick_exit(status);
}
