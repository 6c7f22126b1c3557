// morvish-tray: the status-bar application. It takes no arguments.
#include "ui/startup.h"

int main() { return tray::ui::main(); }
