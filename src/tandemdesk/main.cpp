#include <QtQml/qqmlextensionplugin.h>

#include "app/shell/program_entry.hpp"
#include "ui_start.hpp"

Q_IMPORT_QML_PLUGIN(TandemdeskPlugin)

int main(int argc, char** argv) { return tandemdesk::app::program_entry(argc, argv, tandemdesk::ui::desktop_ui()); }
