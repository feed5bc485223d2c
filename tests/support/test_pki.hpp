#pragma once
// Certificates made for one test run with the openssl program: a CA, a server certificate for
// 127.0.0.1 and localhost, and one for another host name, both issued by that CA. Keys are
// P-256, certificates valid for two days.

#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::testing {

struct TestPki {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;  // subjectAltName IP:127.0.0.1, DNS:localhost
  std::filesystem::path server_key;
  std::filesystem::path other_host_cert;  // subjectAltName DNS:other-host.invalid only
  std::filesystem::path other_host_key;

  std::string ca_pem() const;
};

// Writes the files into `folder` (created if missing); throws std::runtime_error when openssl
// fails.
TestPki make_test_pki(const std::filesystem::path& folder);

// Runs a program (looked up on PATH) with these arguments, standard input from /dev/null, and
// waits for it. Returns its exit status, or -1 when it could not start or was killed.
int exit_status_of(const std::vector<std::string>& argv);

}  // namespace quorvane::testing
