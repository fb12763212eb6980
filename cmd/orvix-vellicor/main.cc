// Entry point of the single executable.
#include <cstdio>
#include <string_view>

#include "product/product.h"

int main(int argc, char** argv) {
  vellicor::product::Init();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-version" || arg == "version") {
      std::printf("%.*s %.*s\n", static_cast<int>(vellicor::product::ProductName().size()),
                  vellicor::product::ProductName().data(),
                  static_cast<int>(vellicor::product::Version().size()),
                  vellicor::product::Version().data());
      return 0;
    }
  }
  std::fprintf(stderr, "usage: %s --version\n", argv[0]);
  return 1;
}
