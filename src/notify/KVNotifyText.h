// Small text helpers of the notify library.
#pragma once

#include <ctime>
#include <string>
#include <vector>

namespace kv {

// "2027-03-01 12:00:00 UTC"; "-" for 0.
std::string FormatUtcTime(std::time_t ATime);
std::string JoinText(const std::vector<std::string>& AItems, const std::string& ASeparator);

}  // namespace kv
