// The shell's managed state is looked up by type. A type that the program never
// registered is a wiring fault: it stops the program at once, naming the type,
// instead of passing for a default.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "shell/application.hpp"

namespace quorvane::shell {
namespace {

struct Registered {
  int value = 7;
};
struct NeverRegistered {};

TEST(ManagedState, ARegisteredTypeIsFoundAndAMissingOneAbortsNamingIt) {
  Builder builder(std::filesystem::temp_directory_path() / "quorvane-unused-webview");
  builder.manage(std::make_shared<Registered>());
  auto app = builder.build(AppContext{});
  ASSERT_TRUE(app) << app.error();
  const AppHandle handle = app->handle();
  EXPECT_EQ(handle.state<Registered>()->value, 7);
  EXPECT_DEATH((void)handle.state<NeverRegistered>(),
               "no state managed for type .*NeverRegistered");
}

}  // namespace
}  // namespace quorvane::shell
