// A logger writing into memory, and its records without the time stamp.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"

namespace brelt::heal::testing {

class LogCapture {
 public:
  LogCapture() : logger_(log::Logger::ToStream(out_, log::Level::Debug)) {}

  const log::Logger& logger() const { return logger_; }

  // "level=… msg=… attrs…" of every record, in order.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
      size_t afterTime = line.find(' ');
      out.push_back(afterTime == std::string::npos ? line : line.substr(afterTime + 1));
    }
    return out;
  }

 private:
  std::ostringstream out_;
  log::Logger logger_;
};

}  // namespace brelt::heal::testing
