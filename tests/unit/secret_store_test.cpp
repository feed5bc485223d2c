/*
 * Tests the store that seals strings with a key held in a private file or in the Secret Service,
 * and the folder and executable-path helpers next to it. The fixture points each key file into a
 * scratch folder and leaves the Secret Service off unless a test turns it on. Sealed values are
 * checked for their layout (a version byte of 1, a 12-byte nonce, the data and a 16-byte tag) and
 * for refusing any changed input. Further tests check that a key outlives its store and that
 * stores started together share it. A Unix socket that never answers, set as the session bus
 * address, counts how often the service is asked. A static initializer lets a spawned copy of this
 * program report its own path.
 */
#include "platform/secret_store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/file_io.hpp"
#include "core/host_name.hpp"
#include "platform/system.hpp"
#include "support/capture_logger.hpp"
#include "support/scratch_folder.hpp"

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;

// A copy of this program started with QUORVANE_EXE_PROBE=<file> waits until <file>.go exists,
// writes executable_path() to <file> and ends, before any test runs.
[[maybe_unused]] const bool kProbed = [] {
  // This runs during static initialization, before main, so a copy started with the variable never
  // reaches the tests.
  const char* out = std::getenv("QUORVANE_EXE_PROBE");
  if (out == nullptr) return false;
  const fs::path go = std::string(out) + ".go";
  while (!fs::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto exe = executable_path();
  // On failure, "error: " and the reason are written instead, so the parent's comparison fails and
  // shows why.
  std::ofstream(out) << (exe ? exe->string() : "error: " + exe.error());
  // _Exit ends the process without atexit handlers or gtest running.
  std::_Exit(0);
}();

class SecretStoreTest : public ::testing::Test {
 protected:
  // Each name gives its own folder and therefore its own key, so options("other") cannot open what
  // options() sealed.
  SecretStoreOptions options(const std::string& name = "cfg") const {
    SecretStoreOptions o;
    o.key_file = root_ / name / "quorvane" / "key";
    o.use_secret_service = false;
    return o;
  }
  testing::ScratchFolder root_{"quorvane-secret-test"};
};

TEST_F(SecretStoreTest, RoundTripsAndCarriesVersionNonceAndTag) {
  SecretStore store(options());
  // The inputs are empty, short ASCII, a few bytes above 0x7F, and 5000 bytes, which is larger
  // than any single block.
  const std::string plains[] = {"", "tok-123", "\xc3\xa4 \xe2\x80\x94", std::string(5000, 'z')};
  for (const std::string& plain : plains) {
    const auto sealed = store.protect(plain);
    ASSERT_TRUE(sealed.has_value());
    // The size is 1 + 12 + n + 16; for "tok-123" that is 1 + 12 + 7 + 16 = 36 bytes.
    EXPECT_EQ(sealed->size(), 1 + 12 + plain.size() + 16);
    EXPECT_EQ(static_cast<unsigned char>((*sealed)[0]), 1);
    if (!plain.empty()) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    EXPECT_EQ(store.unprotect(*sealed), plain);
  }
  // A fresh nonce each time.
  EXPECT_NE(store.protect("same"), store.protect("same"));
}

TEST_F(SecretStoreTest, RejectsAnythingItDidNotProduce) {
  SecretStore store(options());
  const std::string sealed = *store.protect("token");
  // The lowest bit of each byte is flipped in turn, version and nonce bytes included, and every
  // result must be refused.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string bad = sealed;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(store.unprotect(bad).has_value()) << "flipped byte " << i;
  }
  // A value cut by one byte, an empty value, and a plain text long enough to cover header and tag
  // must all be refused.
  EXPECT_FALSE(store.unprotect(sealed.substr(0, sealed.size() - 1)).has_value());
  EXPECT_FALSE(store.unprotect("").has_value());
  EXPECT_FALSE(store.unprotect("plain-token-typed-by-hand-long-enough").has_value());

  SecretStore other(options("other"));
  EXPECT_FALSE(other.unprotect(sealed).has_value());
}

TEST_F(SecretStoreTest, KeyFileIsPrivateAndKeptAcrossInstances) {
  const auto o = options();
  std::string sealed;
  {
    SecretStore first(o);
    sealed = *first.protect("persisted");
  }
  // The key file is checked only after the first store is destroyed: it must be 32 bytes with mode
  // 0600 in a 0700 folder, and a new store must read it back.
  struct stat st {};
  ASSERT_EQ(stat(o.key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat(o.key_file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  SecretStore second(o);
  EXPECT_EQ(second.unprotect(sealed), "persisted");
}

TEST_F(SecretStoreTest, DamagedKeyFileIsNotReplaced) {
  const auto o = options();
  fs::create_directories(o.key_file.parent_path());
  // The 5-byte key is unusable, so sealing fails, and the file must keep "short" rather than gain
  // a new key, under which earlier values could not be opened.
  ASSERT_TRUE(core::write_file_atomic(o.key_file, "short").has_value());
  SecretStore store(o);
  EXPECT_FALSE(store.protect("x").has_value());
  EXPECT_EQ(core::read_file(o.key_file).value_or(""), "short");
}

TEST_F(SecretStoreTest, InstancesStartingTogetherAgreeOnOneKey) {
  const auto o = options();
  // All eight stores exist before any of them seals, then they seal at once. Opening every value
  // with every store only works if all of them ended up with one key.
  constexpr int kStores = 8;
  std::vector<std::unique_ptr<SecretStore>> stores;
  for (int i = 0; i < kStores; ++i) stores.push_back(std::make_unique<SecretStore>(o));
  std::vector<std::string> sealed(kStores);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] { sealed[i] = stores[i]->protect("shared").value_or(""); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStores; ++i) {
    for (int k = 0; k < kStores; ++k)
      EXPECT_EQ(stores[k]->unprotect(sealed[i]), "shared") << i << " by " << k;
  }
}

// A session bus socket that takes connections and never says a word: a session whose bus (or
// Secret Service) hangs. Nobody accepts; the connections wait in the backlog to be counted.
class SilentBus {
 public:
  explicit SilentBus(const fs::path& path) {
    // The socket is nonblocking so connections() can drain the backlog without waiting.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path; bind then fails or binds elsewhere, and
    // listening() reports a failure.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SilentBus() {
    for (int fd : accepted_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  // The connections made so far.
  std::size_t connections() {
    // On the nonblocking socket, accept4 returns -1 once the backlog is empty, which ends the
    // loop. Accepted descriptors are kept, so the count adds up across calls and the descriptors
    // close in the destructor.
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
      accepted_.push_back(fd);
    return accepted_.size();
  }

 private:
  int fd_ = -1;
  std::vector<int> accepted_;
};

TEST_F(SecretStoreTest, ServiceThatDoesNotAnswerIsAskedOnceAndWithinItsBound) {
  SilentBus bus(root_ / "bus");
  ASSERT_TRUE(bus.listening());
  const char* old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved = old_bus ? old_bus : "";
  // The variable is saved first and restored at the end, because other tests in this process read
  // it.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root_ / "bus").string()).c_str(), 1);

  auto o = options();
  o.use_secret_service = true;
  // The timeout bounds each wait on the silent socket at 200 ms.
  o.timeout = std::chrono::milliseconds(200);
  // The key went into the Secret Service in an earlier run.
  fs::create_directories(o.key_file.parent_path());
  // The marker file beside the key path says the key lives in the service, so the store must not
  // fall back to creating a key file.
  ASSERT_TRUE(core::write_file_atomic(o.key_file.parent_path() / "key.in-secret-service", "x\n"));
  const std::string sealed = *SecretStore(options("elsewhere")).protect("token");
  {
    SecretStore store(o);
    for (int token = 0; token < 4; ++token) {
      // Eight failing calls on one store must cause only one connection: a store that got no
      // answer does not ask again within its pause.
      EXPECT_FALSE(store.protect("t").has_value());
      EXPECT_FALSE(store.unprotect(sealed).has_value());
    }
    EXPECT_TRUE(store.could_not_unprotect(sealed));
    EXPECT_FALSE(fs::exists(o.key_file));  // no second key beside the one in the service
  }
  // Counted after the store is destroyed, connections left in the backlog are still included.
  EXPECT_EQ(bus.connections(), 1u);
  // The next run asks again.
  EXPECT_FALSE(SecretStore(o).protect("t").has_value());
  // A new store has no memory of the earlier failure, so it asks again.
  EXPECT_EQ(bus.connections(), 2u);
  // Past its pause the service is asked again: a keyring locked at login may be open by now.
  o.ask_again_after = std::chrono::milliseconds(0);
  SecretStore patient(o);
  EXPECT_FALSE(patient.protect("t").has_value());
  EXPECT_FALSE(patient.protect("t").has_value());
  EXPECT_EQ(bus.connections(), 4u);

  if (old_bus) {
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
}

TEST_F(SecretStoreTest, PrivateTempFolderIsOwnedAndClosed) {
  // The folder is created as "quorvane" inside the given base; lstat is used below so that a link
  // would not pass as the folder.
  const auto folder = private_temp_folder_in(root_ / "run");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, root_ / "run" / "quorvane");
  struct stat st {};
  ASSERT_EQ(lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());
}

// Whatever stands in the temp folder's place, it is a fresh folder of ours afterwards, and
// nothing the planted thing leads to is touched.
TEST_F(SecretStoreTest, TempFolderThatCannotBeTrustedIsReplacedByAFreshOne) {
  const fs::path elsewhere = root_ / "elsewhere";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    PrivateFolder::Kind kind;
    const char* reason;
  };
  // Each case plants something at the folder's place and gives the expected kind and German
  // reason; Ready and Made come with an empty reason.
  const Case cases[] = {
      {"there", [](const fs::path& f) { ASSERT_EQ(mkdir(f.c_str(), 0700), 0); },
       PrivateFolder::Kind::Ready, ""},
      {"deleted", [](const fs::path&) {}, PrivateFolder::Kind::Made, ""},
      {"open to others",
       [](const fs::path& f) {
         ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
         ASSERT_EQ(chmod(f.c_str(), 0755), 0);
         std::ofstream(f / "left") << "x";
       },
       PrivateFolder::Kind::Replaced, "Modus 0755"},
      {"symlink to a folder",
       [&](const fs::path& f) { fs::create_directory_symlink(elsewhere, f); },
       PrivateFolder::Kind::Replaced, "ein symbolischer Link"},
      {"symlink to nothing",
       [&](const fs::path& f) { fs::create_directory_symlink(root_ / "nowhere", f); },
       PrivateFolder::Kind::Replaced, "ein symbolischer Link"},
      {"a file", [](const fs::path& f) { std::ofstream(f) << "x"; }, PrivateFolder::Kind::Replaced,
       "kein Ordner"},
      {"another user's",
       [](const fs::path& f) {
         ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
         // Only root may hand a folder to another user, so this case is skipped below unless the
         // effective user is 0.
         ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
       },
       PrivateFolder::Kind::Replaced, "gehört Benutzer 65534"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "another user's" && geteuid() != 0) continue;
    fs::create_directories(elsewhere);
    std::ofstream(elsewhere / "keep") << "mine";
    // A new base for each case, numbered by n, keeps earlier cases from leaving anything in the
    // way.
    const fs::path base = root_ / fmt::format("base{}", n++);
    fs::create_directories(base);
    const fs::path folder = base / "quorvane";
    c.plant(folder);

    const auto made = ensure_private_folder(folder);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made->kind, c.kind);
    EXPECT_EQ(made->reason, c.reason);
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masking with 07777 also catches setuid, setgid and sticky bits, which 0777 would miss.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    // The folder must be empty, so a replaced folder does not keep the planted "left" file.
    EXPECT_TRUE(fs::is_empty(folder));
    // The file behind the symlink cases must be untouched, so replacement removes the link and
    // does not follow it.
    EXPECT_EQ(*core::read_file(elsewhere / "keep"), "mine");
  }

  // At start too: the planted link does not leave the run without a temp folder.
  fs::create_directories(root_ / "planted");
  // The same planted link, met through private_temp_folder_in, must still give a folder and log
  // why the link was replaced.
  fs::create_directory_symlink(elsewhere, root_ / "planted" / "quorvane");
  const auto log = testing::CaptureLogger::install();
  const auto folder = private_temp_folder_in(root_ / "planted");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_FALSE(fs::is_symlink(*folder));
  EXPECT_TRUE(
      log->contains("war nicht vertrauenswürdig (ein symbolischer Link) und wurde durch "
                    "einen neuen privaten Ordner ersetzt"));
}

TEST_F(SecretStoreTest, KeyFileThatIsALinkIsNotFollowed) {
  // A key the user does not own could be read or chosen by someone else.
  const fs::path target = root_ / "foreign-key";
  ASSERT_TRUE(core::write_file_atomic(target, std::string(32, 'k')).has_value());
  const SecretStoreOptions o = options();
  fs::create_directories(o.key_file.parent_path());
  fs::create_symlink(target, o.key_file);
  const auto log = testing::CaptureLogger::install();
  SecretStore store(o);
  // The store refuses to seal and logs the reason instead of using the linked key, and the link
  // itself is left in place.
  EXPECT_FALSE(store.protect("x").has_value());
  EXPECT_TRUE(log->contains("ist ein symbolischer Link und wird nicht verwendet"));
  EXPECT_TRUE(fs::is_symlink(o.key_file));
}

TEST(System, HostNameAndExecutable) {
  const auto host = core::dns_host_name();
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->empty());
  const auto exe = executable_path();
  ASSERT_TRUE(exe.has_value()) << exe.error();
  // The expected name is this test binary's own file name.
  EXPECT_EQ(exe->filename(), "unit_secret_store_test");
  EXPECT_EQ(data_folder().filename(), "Quorvane");
}

// `make install` or an update replaces the program file while it runs: its path is still the one
// to start next time (the system shows the old file as deleted).
TEST(System, ExecutableReplacedWhileItRunsKeepsItsPath) {
  const testing::ScratchFolder scratch("quorvane-exe-test");
  const fs::path& folder = scratch.path();
  const fs::path program = folder / "quorvane";
  const fs::path out = folder / "exe";
  // A copy is run rather than this binary, so replacing it leaves the running test program alone.
  fs::copy_file("/proc/self/exe", program);
  fs::permissions(program, fs::perms::owner_all);

  std::vector<std::string> env_text{"QUORVANE_EXE_PROBE=" + out.string()};
  // The child gets only the probe variable as its environment.
  std::vector<char*> envp{env_text[0].data(), nullptr};
  std::string arg0 = program.string();
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);

  fs::copy_file("/proc/self/exe", folder / "quorvane.new");
  // The rename swaps the file while the child still runs from the old one, which is now unlinked.
  fs::rename(folder / "quorvane.new", program);
  // Creating the .go file lets the child go on; it was polling for this file since before the
  // swap.
  std::ofstream(out.string() + ".go") << "";
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::ifstream in(out);
  std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The path reported must be the plain path, without any mark that the old file was deleted.
  EXPECT_EQ(said, program.string());
}

}  // namespace
}  // namespace quorvane::platform
