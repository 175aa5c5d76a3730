// The version both PC programs report with --version.
#pragma once

namespace impact {

constexpr const char* kToolsVersion = "1.0";

}  // namespace impact
