// quorel_server: the dedicated server, or with --query a one-shot status
// client of a running one.
#include "server/command_line.h"
#include "server/server_loop.h"

int main(int argc, char** argv) { return qz::server::run_main(argc, argv, qz::server::serve); }
