#pragma once

namespace common {
namespace logging {

// Switches the library's records on or off where it may not switch a logging core shared with the
// host (see logger_group.cpp); on until switched off. Defined with the global loggers.
void set_records_enabled(bool enabled);

}  // namespace logging
}  // namespace common
