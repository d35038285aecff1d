// Rebuilding the project tree after a change: 30,000 project files in nested folders beside a disc that already
// holds some of them, on the model alone and on a model shown in its view (rebuild, column fitting, and
// restoring the user's expanded folders, as the window does after every change).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <string>
#include <vector>

#include "gui/project_tree.h"

namespace {

using kelvora::ProjectItem;

constexpr int FILES = 30000;

std::vector<ProjectItem> project_files() {
    std::vector<ProjectItem> items;
    items.reserve(FILES);
    for (int i = 0; i < FILES; ++i) {
        // 10 top folders, 30 below each, 100 files in each of those.
        const std::string folder = "Archive " + std::to_string(i / 3000) + "/Set " + std::to_string(i / 100 % 30);
        const std::string name = "photo_" + std::to_string(i) + (i % 3 ? ".jpeg" : ".tar.gz");
        items.push_back({"/home/ada/pictures/" + folder + "/" + name, folder + "/" + name, 1000 + i,
                         1'700'000'000'000'000'000LL + i * 1'000'000'000LL});
    }
    return items;
}

std::vector<ProjectItem> disc_files(const std::vector<ProjectItem>& project) {
    std::vector<ProjectItem> items;
    for (std::size_t i = 0; i < project.size(); i += 10) items.push_back({"", project[i].relpath, 900, 1});
    items.push_back({"", "Older/readme.txt", 10, 1});
    return items;
}

void BM_ModelRebuild(benchmark::State& state) {
    const auto project = project_files();
    const auto disc = disc_files(project);
    kelvora::ProjectTreeModel model;
    for (auto _ : state) {
        model.set_items(project, disc);
        benchmark::DoNotOptimize(model.rowCount());
    }
    state.counters["files"] = FILES;
}
BENCHMARK(BM_ModelRebuild)->Unit(benchmark::kMillisecond);

void BM_ShownTreeRebuild(benchmark::State& state) {
    const auto project = project_files();
    const auto disc = disc_files(project);
    kelvora::ProjectTreeModel model;
    kelvora::ProjectTreeView view;
    view.setModel(&model);
    view.resize(1100, 700);
    view.show();
    model.set_items(project, disc);
    view.expandAll();
    const auto expanded = view.expanded_relpaths();
    for (auto _ : state) {
        const auto kept = view.expanded_relpaths();
        model.set_items(project, disc);
        view.restore_expanded_relpaths(kept);
        QApplication::processEvents();
    }
    state.counters["expanded"] = static_cast<double>(expanded.size());
}
BENCHMARK(BM_ShownTreeRebuild)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
