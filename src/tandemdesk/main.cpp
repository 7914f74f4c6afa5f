// The program's main: the shared program entry, with the desktop front end from its module.
#include "app/shell/program_entry.hpp"
#include "app/shell/ui_module.hpp"

int main(int argc, char** argv) {
    return tandemdesk::app::program_entry(argc, argv, tandemdesk::app::desktop_ui_module());
}
