#include "app/app_state.hpp"

#include <memory>
#include <utility>

namespace quorvane::app {

AppState::AppState(core::AppConfig loaded)
    : pollers(std::make_shared<PollerList>()),
      config(std::make_shared<SharedConfig>(std::move(loaded))) {}

}  // namespace quorvane::app
