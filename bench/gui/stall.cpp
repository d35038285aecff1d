// How long the window's interface thread stops answering while a folder of many files is added: a timer
// probe ticks every 5 ms during the scan and the tree rebuild, and the longest gap between two ticks is the
// stall a user would feel. Prints the longest gap, the ten longest, and the time until the files were listed.
//   kelvora_stall_bench FOLDER
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "gui/main_window.h"
#include "gui/theme.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fputs("usage: kelvora_stall_bench FOLDER\n", stderr);
        return 2;
    }
    kelvora::apply_application_theme();
    kelvora::MainWindow window;
    window.show();
    window.wait_for_workers();

    std::vector<qint64> gaps;
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    QTimer probe;
    probe.setInterval(5);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        gaps.push_back(now - last);
        last = now;
    });
    probe.start();
    QApplication::processEvents();
    last = clock.nsecsElapsed();
    const qint64 started = last;
    if (!window.scan({QString::fromLocal8Bit(argv[1])})) return 1;
    window.wait_for_workers(600'000);
    // The tree and the summary follow the scan's result; let everything queued run under the probe too.
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    const qint64 listed = clock.nsecsElapsed() - started;
    probe.stop();
    std::sort(gaps.rbegin(), gaps.rend());
    std::printf("files: %zu\nlongest stall: %.1f ms\nten longest:", window.project().file_count(),
                gaps.empty() ? 0.0 : static_cast<double>(gaps.front()) / 1e6);
    for (std::size_t i = 0; i < std::min<std::size_t>(10, gaps.size()); ++i)
        std::printf(" %.1f", static_cast<double>(gaps[i]) / 1e6);
    std::printf("\nadded and listed in: %.2f s\n", static_cast<double>(listed) / 1e9);
    return 0;
}
