#include "tallywick/shell/cli.h"

int main(int argc, char** argv) { return tallywick::cli::run(argc, argv); }
