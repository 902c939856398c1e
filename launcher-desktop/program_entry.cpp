// The launcher's executable: the session supervisor or the desktop application.
#include "start/start.hpp"

int main(int argc, char** argv) { launcher::desktop::main(argc, argv); }
