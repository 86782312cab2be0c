// Records of the PBX tables (see storage/mysql/table.h for how a record maps its table).
// Header-only, so that any subsystem linking the database engine can use them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "storage/mysql/table.h"

namespace adminModel {

// One row per guest-room extension; found by extension_id.
struct TabPmsHmobileRoom {
  std::string Action;
  std::string HotelId;
  std::string ExtensionId;
  std::string ExtensionName;
  std::string GuestName;
  std::string GuestSurname;
  std::string Language;
  std::string VipLevel;
  std::string ArrivalDate;
  std::string DepartureDate;
  std::string Cos;
  bool WaitingMessage = false;
  bool Dnd = false;
  std::string SmdrStatus;
  std::string ActionDate;

  static const char* TableName() { return "t_pms_hmobile_room"; }
  static const std::vector<mysql::Column<TabPmsHmobileRoom>>& Columns() {
    using T = TabPmsHmobileRoom;
    static const std::vector<mysql::Column<T>> cols{
        {"action", &T::Action},
        {"hotel_id", &T::HotelId},
        {"extension_id", &T::ExtensionId},
        {"extension_name", &T::ExtensionName},
        {"guest_name", &T::GuestName},
        {"guest_surname", &T::GuestSurname},
        {"language", &T::Language},
        {"vip_level", &T::VipLevel},
        {"arrival_date", &T::ArrivalDate},
        {"departure_date", &T::DepartureDate},
        {"cos", &T::Cos},
        {"waiting_message", &T::WaitingMessage},
        {"dnd", &T::Dnd},
        {"smdr_status", &T::SmdrStatus},
        {"action_date", &T::ActionDate},
    };
    return cols;
  }
};

// One row per wake-up call, identified by exten and wake_uid.
struct TabPmsWakeup {
  std::string HotelId;
  std::string ExtensionId;
  std::string CallDateTime;
  std::string WakeAction;
  std::string WakeUid;
  std::string WakeTime;
  std::string SmdrStatus;
  std::string ActionDate;

  static const char* TableName() { return "t_wake_up_call"; }
  static const std::vector<mysql::Column<TabPmsWakeup>>& Columns() {
    using T = TabPmsWakeup;
    static const std::vector<mysql::Column<T>> cols{
        {"hotel_id", &T::HotelId},         {"exten", &T::ExtensionId},     {"call_date_time", &T::CallDateTime},
        {"wake_action", &T::WakeAction},   {"wake_uid", &T::WakeUid},      {"wake_time", &T::WakeTime},
        {"smdr_status", &T::SmdrStatus},   {"action_date", &T::ActionDate},
    };
    return cols;
  }
};

// Charges posted from a room (written by the PBX).
struct TabCharge {
  std::string HotelId;
  std::string ExtensionId;
  std::string ChargeType;
  std::string ChargeArticle;
  std::string SmdrStatus;
  std::string ActionDate;

  static const char* TableName() { return "t_pms_charge"; }
  static const std::vector<mysql::Column<TabCharge>>& Columns() {
    using T = TabCharge;
    static const std::vector<mysql::Column<T>> cols{
        {"hotel_id", &T::HotelId},           {"extension_id", &T::ExtensionId}, {"charge_type", &T::ChargeType},
        {"charge_article", &T::ChargeArticle}, {"smdr_status", &T::SmdrStatus},   {"action_date", &T::ActionDate},
    };
    return cols;
  }
};

// Room-status reports with the maid who made them (written by the PBX).
struct TabPmsRoomStatus {
  std::string HotelId;
  std::string ExtensionId;
  std::string RoomStatus;
  std::string WorkerMaidId;
  std::string SmdrStatus;
  std::string ActionDate;

  static const char* TableName() { return "t_pms_room_status"; }
  static const std::vector<mysql::Column<TabPmsRoomStatus>>& Columns() {
    using T = TabPmsRoomStatus;
    static const std::vector<mysql::Column<T>> cols{
        {"hotel_id", &T::HotelId},         {"extension_id", &T::ExtensionId}, {"room_status", &T::RoomStatus},
        {"worker_maid_id", &T::WorkerMaidId}, {"smdr_status", &T::SmdrStatus},   {"action_date", &T::ActionDate},
    };
    return cols;
  }
};

// A table of the PBX's firewall, read only to see that the database answers.
struct GeoipRule {
  std::int64_t ID = 0;
  std::string CountryName;

  static const char* TableName() { return "t_firewall_geoip"; }
  static const std::vector<mysql::Column<GeoipRule>>& Columns() {
    static const std::vector<mysql::Column<GeoipRule>> cols{
        {"id", &GeoipRule::ID, true},
        {"country_name", &GeoipRule::CountryName},
    };
    return cols;
  }
};

}  // namespace adminModel
