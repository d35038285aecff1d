// Widget tests need one QApplication for the whole run; the offscreen platform needs no display server. It is
// the program's own application object, so that failures escaping event handlers take the program's path.
#include <gmock/gmock.h>

#include "gui/incident_presenter.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleMock(&argc, argv);
    kelvora::KelvoraApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
