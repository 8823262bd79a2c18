/*
 * Renders times as UTC text and string lists as one joined text for messages and records.
 */
#include "KVNotifyText.h"

namespace kv {

std::string FormatUtcTime(std::time_t ATime) {
  // 0 stands for an unknown time, not for 1970.
  if (ATime == 0) return "-";
  std::tm tm{};
  ::gmtime_r(&ATime, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

std::string JoinText(const std::vector<std::string>& AItems, const std::string& ASeparator) {
  std::string text;
  for (const std::string& item : AItems) text += (text.empty() ? "" : ASeparator) + item;
  return text;
}

}  // namespace kv
