#pragma once

#include <string>

namespace reference_server {

/// Why the connection string `text` cannot be taken: the time-out or a registered number option
/// whose value is not a whole number in the C locale's form ("60,5" is not 60, nor is "60x"), or
/// out of its type's range. Empty when every such value reads whole, and for text whose pairs do
/// not parse (the connection string's own parser reports those).
std::string unreadable_number(const std::string& text);

}  // namespace reference_server
