#pragma once
// The file form of config.json, shared by AppConfig::save and its tests.

#include <string>
#include <vector>

#include "core/config.hpp"

namespace quorvane::core {

// The pretty text that save writes, with stored_tokens[i] written as the token of tokens[i].
std::string config_file_text(const AppConfig& config,
                             const std::vector<std::string>& stored_tokens);

}  // namespace quorvane::core
