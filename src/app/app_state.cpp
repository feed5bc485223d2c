#include "app/app_state.hpp"

#include <memory>
#include <utility>

namespace quorvane::app {

AppState::AppState(core::AppConfig loaded)
    : pollers(std::make_shared<net::PollerList>()),
      config(std::make_shared<net::SharedConfig>(std::move(loaded))) {}

}  // namespace quorvane::app
