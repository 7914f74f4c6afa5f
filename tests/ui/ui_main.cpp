// GoogleTest main for the Qt shell's tests: one QApplication for the whole run (the tray needs
// Widgets), on the offscreen platform with Qt Quick's software renderer unless the environment
// names others (the test listing at build time runs without ctest's environment).
#include <gmock/gmock.h>

#include <QtQml/qqmlextensionplugin.h>
#include <QtWidgets/QApplication>

Q_IMPORT_QML_PLUGIN(TandemdeskPlugin)

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TD_UI_TESTS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TD_UI_TESTS_ASAN 1
#endif

#if defined(TD_UI_TESTS_ASAN)
// Under AddressSanitizer, the stacks of allocations are walked in full: Qt's libraries keep no
// frame pointers, so a fast walk ends inside Qt, and a leak that is Qt's own (see
// tests/sanitizers/lsan.supp) could then be told from one of ours only by frames every
// picture's allocation shares. Costs this program about a fifth more time.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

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
