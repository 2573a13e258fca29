/*
 * Hands the arguments to runCli and returns its exit status.
 */
#include "run_cli.h"

int main(int argc, char *argv[])
{
    return runCli(argc, argv);
}
