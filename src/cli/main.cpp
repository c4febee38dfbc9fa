/*
 * Hands argc and argv to cli_main and exits with its result.
 */
#include "cli/cli_main.h"

int main(int argc, char** argv) { return korvo::cli_main(argc, argv); }
