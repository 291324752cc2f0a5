// A station's factory link and nothing else, for factory_link_test to kill while it forwards:
//   factory_link_child <unit records> <factory URI> <units a batch>
// Runs until it is killed; prints the link's log lines to stderr.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "brennix/records/factory_link.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: factory_link_child <unit records> <factory URI> <batch>\n");
    return 2;
  }
  CFactoryLinkOptions options;
  options.storePath = argv[1];
  options.uri = argv[2];
  options.batch = std::atoi(argv[3]);
  options.firstBackoff = std::chrono::milliseconds(100);
  options.mostBackoff = std::chrono::milliseconds(1000);
  CFactoryLink link(options, [](const std::string& line) {
    std::fprintf(stderr, "factory_link_child: %s\n", line.c_str());
  });
  std::string why;
  if (!link.Start(why)) {
    std::fprintf(stderr, "factory_link_child: %s\n", why.c_str());
    return 1;
  }
  for (;;) pause();
}
