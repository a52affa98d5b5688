#pragma once

namespace orv::shell {

// The program's entry: start-up, the event loop, and the way out. Gives the exit status.
int runApplication(int argc, char** argv);

}  // namespace orv::shell
