// A document far larger than the client's working memory, printed by the real program under a
// cap on its address space: dev service -> client -> the private cupsd's queue file, byte for
// byte, and the client still running afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/base64.hpp"
#include "support/client_process.hpp"
#include "support/e2e_fixture.hpp"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::kE2eToken;
using testing::kLabelQueue;

constexpr std::uint64_t kMiB = 1 << 20;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 150 MB fetched by its job: under the old way of holding it (reply, parsed reply, copy,
// decoded bytes) the client needed well over 600 MB for it; now the document streams through
// a file, so a quarter of that is more than enough.
TEST(LargeJob, A150MegabyteJobPrintsWithinAnAddressSpaceCap) {
  constexpr std::size_t kSize = 150'000'000;
  constexpr std::uint64_t kHeadroom = 160 * kMiB;
  testing::E2eFixture e2e;
  if (!e2e.ready()) GTEST_SKIP() << e2e.reason();
  auto& cups = e2e.cups();
  cups.reset(kLabelQueue);

  testing::ClientProcess client(e2e.service().base_url(), kE2eToken);
  ASSERT_TRUE(client.start()) << client.error();
  ASSERT_TRUE(client.wait_for_log(testing::kFirstPollAfterHeartbeat, 30s)) << client.error() << "\n"
                                                                           << client.log_text();
  ASSERT_TRUE(e2e.service().wait_for_waiting_polls(1, 30s)) << client.log_text();
  ASSERT_TRUE(client.limit_address_space(kHeadroom)) << client.error();

  const std::string document = testing::incompressible_bytes(kSize);
  testing::JobDraft draft;
  draft.title = "Grosser Auftrag";
  draft.printer = std::string(kLabelQueue);
  draft.content_type = "raw";
  const std::string id = e2e.service().enqueue_job(
      kE2eToken, testing::job_json(draft),
      testing::EnqueueOptions::with_content(core::base64_encode(document)));

  // The queue's file first: while the service sends the content it answers no admin call.
  const auto output = cups.output_path(kLabelQueue);
  ASSERT_TRUE(e2e.wait_until([&] { return testing::file_size_or_zero(output) == kSize; }, 5min))
      << testing::file_size_or_zero(output) << " bytes in the queue's file\n"
      << client.error() << "\n"
      << client.log_text();
  const auto status = e2e.wait_for_status(id, 2min);
  ASSERT_TRUE(status) << client.error() << "\n" << client.log_text();
  EXPECT_EQ(status->status, "completed") << status->message;
  EXPECT_TRUE(client.running()) << client.error();
  ASSERT_TRUE(cups.wait_idle(kLabelQueue, 2min));
  EXPECT_TRUE(read_file(output) == document) << "the queue's file differs from the document";
}

}  // namespace
}  // namespace quorvane
