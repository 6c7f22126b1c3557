// morvish-tray: the status-bar application. It takes no arguments.
#include "ui/startup.h"

int main(int argc, char**) { return tray::ui::main(argc); }
