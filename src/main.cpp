/*
 * Passes the command line on; runApplication's result becomes the exit status.
 */
#include "shell/startup.h"

int main(int argc, char** argv) { return orv::shell::runApplication(argc, argv); }
