/*
 * Builds a throwaway certificate set by running the openssl program. make_test_pki first makes a
 * self-signed CA whose key lands in ca.key, then issue makes a key and signing request for each
 * leaf and signs it with that key. exit_status_of spawns each program and waits for it; must_run
 * turns a nonzero status into an exception.
 */
#include "support/test_pki.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quorvane::testing {
namespace {

void must_run(const std::vector<std::string>& argv) {
  // Needs at least two arguments; the message names only the program and its first argument, e.g.
  // "failed: openssl req".
  if (exit_status_of(argv) != 0) throw std::runtime_error("failed: " + argv[0] + " " + argv[1]);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

// Writes the leaf's extensions to name.ext, then a new P-256 key and a request with CN=name, then
// signs the request with the CA; the CA files must already exist, and each leaf needs its own
// serial.
void issue(const std::filesystem::path& folder, const std::string& name, const std::string& san,
           const TestPki& pki, int serial) {
  const auto key = folder / (name + ".key");
  const auto csr = folder / (name + ".csr");
  const auto cert = folder / (name + ".pem");
  const auto ext = folder / (name + ".ext");
  write_text(ext, "subjectAltName=" + san +
                      "\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature"
                      "\nextendedKeyUsage=serverAuth\n");
  must_run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-nodes", "-keyout", key.string(), "-out", csr.string(), "-subj", "/CN=" + name});
  must_run({"openssl", "x509", "-req", "-in", csr.string(), "-CA", pki.ca_cert.string(), "-CAkey",
            (folder / "ca.key").string(), "-set_serial", std::to_string(serial), "-days", "2",
            "-sha256", "-extfile", ext.string(), "-out", cert.string()});
}

}  // namespace

std::string TestPki::ca_pem() const {
  std::ifstream in(ca_cert);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TestPki make_test_pki(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  TestPki pki;
  pki.ca_cert = folder / "ca.pem";
  must_run({"openssl",
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:P-256",
            "-nodes",
            "-keyout",
            (folder / "ca.key").string(),
            "-out",
            pki.ca_cert.string(),
            "-days",
            "2",
            "-sha256",
            "-subj",
            "/CN=Quorvane Test CA",
            "-addext",
            "basicConstraints=critical,CA:TRUE",
            "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"});
  // Must follow the CA step, which writes the ca.key that issue signs with; serials 2 and 3 keep
  // the two leaves apart.
  issue(folder, "server", "IP:127.0.0.1,DNS:localhost", pki, 2);
  issue(folder, "other-host", "DNS:other-host.invalid", pki, 3);
  pki.server_cert = folder / "server.pem";
  pki.server_key = folder / "server.key";
  pki.other_host_cert = folder / "other-host.pem";
  pki.other_host_key = folder / "other-host.key";
  return pki;
}

int exit_status_of(const std::vector<std::string>& argv) {
  // Copied because the spawn call takes mutable char pointers; the list must end with the null
  // pointer it expects.
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (auto& arg : args) raw.push_back(arg.data());
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both standard input and standard output go to /dev/null; standard error stays shared with the
  // test.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // waitpid is retried when a signal interrupts it; any other failure, or a child ended by a
  // signal, gives -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quorvane::testing
