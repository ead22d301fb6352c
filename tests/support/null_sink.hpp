#pragma once
// A log sink that drops every line, for tests whose logger only has to exist.

#include <string_view>

#include "logging/logging.hpp"

namespace telvaro::testing {

class NullSink final : public logging::Sink {
 public:
  core::Result<void> write(std::string_view) override { return {}; }
};

}  // namespace telvaro::testing
