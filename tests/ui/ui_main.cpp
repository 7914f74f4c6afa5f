// GoogleTest main for the Qt shell's tests: one QApplication for the whole run (the tray needs
// Widgets), on the offscreen platform with Qt Quick's software renderer unless the environment
// names others (the test listing at build time runs without ctest's environment).
#include <gmock/gmock.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QtWidgets/QApplication>

Q_IMPORT_QML_PLUGIN(TandemdeskPlugin)

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
        qputenv("QT_QUICK_BACKEND", "software");
    }
    QApplication app(argc, argv);
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
