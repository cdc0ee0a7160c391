#pragma once
// The exchange's reply shapes for the simulated account (internal to the fake): the fields and
// their order as the exchange's documented examples show them. Called with the sim's lock held.
#include "core/json_util.h"
#include "tests/fakes/exchange/margin_sim_account.h"

#include <optional>
#include <string>

namespace velmora::testing::sim {

Reply error_reply(int code, const std::string& msg, int status = 400);
Reply ok_reply(const Json& body);
std::string mandatory_msg(const std::string& name);
std::string client_id(long long order_id);

class Wire {
public:
    explicit Wire(const Account& account) : _m(account.market()), _a(account) {}

    Json exchange_info(long long now_ms) const;
    Json isolated_account(const std::optional<std::string>& symbols) const;
    Json cross_account() const;

    // An order as the open-order listing shows it.
    Json open_order(const Entry& e, const Leg& l) const;
    // An order's record in that shape with its `status`, standing or gone.
    Json order_record(const Entry& e, const Leg& l, const std::string& status) const;
    // A lone order's reply to a cancel of it alone, or its element in a cancel-all reply (`in_bulk`).
    Json cancel_report(const Entry& e, const Leg& l, bool iso, bool in_bulk) const;
    // An OCO list: the reply to placing it and its element in a cancel-all reply.
    Json list_report(const Entry& e, const char* list_status, const char* order_status, bool iso,
                     long long now_ms) const;
    // An order filled when placed (FULL), standing (FULL, a LIMIT's default) and acknowledged (ACK).
    Json full_fill(long long id, const std::string& side, const std::string& type, Units limit, Units qty,
                   const FillResult& f, bool iso, long long now_ms, Units borrowed,
                   const std::string& borrowed_asset) const;
    Json full_new(const Entry& e, const Leg& l, long long now_ms) const;
    Json ack(long long id, bool iso, long long now_ms) const;

private:
    Json asset_row(const std::string& asset, bool isolated) const;
    Json order_report(const Entry& e, const Leg& l, const char* status, long long now_ms) const;
    void add_order_state(Json& j, const Entry& e, const Leg& l, const char* status) const;

    const Market& _m;
    const Account& _a;
};

}  // namespace velmora::testing::sim
