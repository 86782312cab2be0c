// The PMS link's route handlers and the room logic beneath them. Handlers read the body,
// check the action word, call the logic and answer; the logic knows nothing of HTTP and
// returns an error text ("" on success).
#pragma once

#include <string>
#include <vector>

#include "api/admin/adminModel/bodies.h"
#include "http_server/context.h"

namespace charpmslink {

void pmslinkCheckin(http_server::Context& ctx);
void pmslinkUpdate(http_server::Context& ctx);
void pmslinkMove(http_server::Context& ctx);
void pmslinkCheckout(http_server::Context& ctx);
void pmslinkCos(http_server::Context& ctx);
void pmslinkDND(http_server::Context& ctx);
void pmslinkWMSG(http_server::Context& ctx);
void pmslinkWakeup(http_server::Context& ctx);
void pmslinkGetSMDR(http_server::Context& ctx);

// Binds the extension to the dial plan "DialPlanHotel<cos>", then regenerates the PJSIP
// configuration and reloads Asterisk. Fails, touching nothing, when no such plan exists.
std::string updateDialplan(const std::string& cos, const std::string& exten);

std::string CheckinRoom(const adminModel::TextPmsHmobileRoom& req);  // also UPDATE
std::string CosRoom(const adminModel::TextPmsHmobileRoom& req);
std::string DndRoom(const adminModel::TextPmsHmobileRoom& req);
std::string WmsgRoom(const adminModel::TextPmsHmobileRoom& req);
std::string CheckoutRoom(const adminModel::TextPmsHmobileRoom& req);
std::string MoveRoom(const adminModel::TextPmsHmobileRoom& req);
std::string StoreWakeup(const adminModel::TextPmsWakeup& req);

// Everything news of one hotel, and marked reported within the same transaction; see
// smdr.cpp. Error texts are the answer's message.
std::string CollectSMDR(const std::string& hotel_id, std::vector<adminModel::TextSMDRinfo>* out);

}  // namespace charpmslink
