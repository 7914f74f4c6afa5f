// Qt Quick Test runner for tests/qml/tst_*.qml, with the program's own QML module linked in.
#include <QtQml/qqmlextensionplugin.h>
#include <QtQuickTest/quicktest.h>

Q_IMPORT_QML_PLUGIN(TandemdeskPlugin)

QUICK_TEST_MAIN(tandemdesk)
