// quorvane-check-manifest FILE: exit 0 when the program reads FILE as an update manifest,
// else 1 with the program's reason on standard error.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "update/update_manifest.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: quorvane-check-manifest FILE\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const auto manifest = quorvane::update::UpdateManifest::parse(text.str());
  if (!manifest) {
    std::fprintf(stderr, "%s\n", manifest.error().c_str());
    return 1;
  }
  return 0;
}
