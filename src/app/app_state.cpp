#include "app/app_state.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace quorvane::app {

AppState::AppState(core::AppConfig loaded)
    : pollers(std::make_shared<PollerList>()),
      config(std::make_shared<SharedConfig>(std::move(loaded))) {}

// The generation is compared under the troubles' own lock, which every replacement takes after
// raising it: a task that has been overtaken can never put back a row that was cleared.
void PollerList::note_trouble(std::uint64_t of_generation, TokenTrouble trouble) {
  const std::lock_guard lock(troubles_mutex_);
  if (generation.load() != of_generation) return;
  const auto it = std::ranges::find(troubles_, trouble.token_id, &TokenTrouble::token_id);
  if (it == troubles_.end()) {
    troubles_.push_back(std::move(trouble));
  } else {
    *it = std::move(trouble);
  }
}

void PollerList::clear_trouble(std::uint64_t of_generation, const std::string& token_id) {
  const std::lock_guard lock(troubles_mutex_);
  if (generation.load() != of_generation) return;
  std::erase_if(troubles_, [&](const TokenTrouble& t) { return t.token_id == token_id; });
}

void PollerList::replace_troubles(std::vector<TokenTrouble> troubles) {
  const std::lock_guard lock(troubles_mutex_);
  troubles_ = std::move(troubles);
}

std::vector<TokenTrouble> PollerList::troubles() const {
  const std::lock_guard lock(troubles_mutex_);
  return troubles_;
}

}  // namespace quorvane::app
