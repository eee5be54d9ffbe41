// The command line `tallywick`: each layer registers the commands it implements.
#pragma once

namespace tallywick::cli {

inline constexpr const char* VERSION = "0.5.1";

int run(int argc, char** argv);

}  // namespace tallywick::cli
