// A database refusal of a value is told to the PMS in its own words: the request field,
// not the column, and that the value cannot be stored.
#include <map>
#include <string_view>

#include "api/admin/charpmslink/handlers.h"

namespace charpmslink {

namespace {

// Columns of the PMS link's tables by the request field that fills them.
const std::map<std::string_view, std::string_view> kFieldOfColumn = {
    {"action", "action"},          {"hotel_id", "hotel_id"},       {"extension_id", "extension_id"},
    {"exten", "extension_id"},     {"extension_name", "extension_name"}, {"guest_name", "name"},
    {"guest_surname", "surname"},  {"language", "language"},       {"vip_level", "level"},
    {"arrival_date", "arrival"},   {"departure_date", "departure"}, {"cos", "cos"},
    {"wake_action", "wake_action"}, {"wake_uid", "wake_uid"},       {"wake_time", "wake_time"},
    {"call_date_time", "wake_time"},
};

// The column a MariaDB error names ("... for column `db`.`t`.`guest_name` at row 1" or
// "... for column 'guest_name' at row 1"), or "".
std::string_view ColumnOf(std::string_view err) {
  auto at = err.find("for column ");
  if (at == std::string_view::npos) return {};
  std::string_view rest = err.substr(at + 11);
  rest = rest.substr(0, rest.find(' '));
  if (auto dot = rest.rfind('.'); dot != std::string_view::npos) rest = rest.substr(dot + 1);
  while (!rest.empty() && (rest.front() == '`' || rest.front() == '\'')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '`' || rest.back() == '\'')) rest.remove_suffix(1);
  return rest;
}

}  // namespace

std::string FieldError(const std::string& err) {
  auto it = kFieldOfColumn.find(ColumnOf(err));
  if (it == kFieldOfColumn.end()) return err;
  return "field \"" + std::string(it->second) + "\": value cannot be stored (" + err + ")";
}

}  // namespace charpmslink
