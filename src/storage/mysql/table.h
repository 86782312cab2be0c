// How a record maps a table: the record declares, once, its table name and the column of
// each field. Fields are texts, booleans (stored as 1/0) or 64-bit integers.
//
//   struct TabCharge {
//     std::string HotelId;
//     static const char* TableName() { return "t_pms_charge"; }
//     static const std::vector<mysql::Column<TabCharge>>& Columns() {
//       static const std::vector<mysql::Column<TabCharge>> cols{{"hotel_id", &TabCharge::HotelId}};
//       return cols;
//     }
//   };
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace mysql {

template <class T>
struct Column {
  const char* name;
  std::variant<std::string T::*, bool T::*, std::int64_t T::*> member;
  // The server fills it when an insert leaves it 0; never written by an update.
  bool auto_increment = false;
};

}  // namespace mysql
