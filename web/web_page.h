// The configurator page (web/), built into impact-cfg for `serve`.
#pragma once

#include <string>

const std::string& web_page();
