#pragma once
// Where the App's peers are and what it may bring up. The program passes the built-in
// constants; the test host points the peers at local fakes.
#include "app/site_config.h"
#include "exchange/binance_margin.h"

#include <string>

namespace velmora {

struct AppConfig {
    std::string exchange_url = BASE_URL;    // REST root for the engine and the chart
    std::string site_url = SITE_BASE_URL;   // signal site root
    std::string ca_file;                    // replaces the system's roots for every TLS peer
    bool plot_allowed = true;               // false keeps the chart's plotting layer down
    bool allow_send = false;                // Tk's `send`: only the test host keeps it
};

}  // namespace velmora
