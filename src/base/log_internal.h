// The log's record format, apart from its public header: callers log through
// a Logger; the unit and its tests format records with this.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/log.h"

namespace brelt::log {

// The record text without the trailing line feed.
std::string FormatRecord(std::string_view time, Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs);

}  // namespace brelt::log
