#pragma once
// The outcome of an index operation behind an API route: the reply code, its message and the
// data of a success. The route's handler wraps it in the response envelope.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/replycodes.h"

namespace orv::index {

struct Reply {
    std::string code;
    std::string message;
    std::optional<nlohmann::json> data;
};

}  // namespace orv::index
