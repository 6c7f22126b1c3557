/*
 * Takes argv from index 1 two at a time and refuses a trailing name with no value.
 */
#include "support/options.h"

namespace bench {

bool read_options(int argc, char** argv,
                  const std::function<bool(const std::string& name, const std::string& value)>& take) {
  for (int i = 1; i < argc; i += 2)
    if (i + 1 >= argc || !take(argv[i], argv[i + 1])) return false;
  return true;
}

}  // namespace bench
