// Rebuilding the project tree after a change: 30,000 project files in nested folders beside a disc that already
// holds some of them. The window builds the tree on a worker (BM_Build) and swaps it in on the interface thread
// (BM_SetTree: the swap, restoring the user's expanded folders, column fitting, layout and painting of a shown
// view), which must stay well under 50 ms. BM_ModelRebuild and BM_ShownTreeRebuild do both on one thread.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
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

void BM_Build(benchmark::State& state) {
    const auto project = project_files();
    const auto disc = disc_files(project);
    for (auto _ : state) benchmark::DoNotOptimize(kelvora::ProjectTreeModel::build(project, disc));
    state.counters["files"] = FILES;
}
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);

void BM_SetTree(benchmark::State& state) {
    const auto project = project_files();
    const auto disc = disc_files(project);
    kelvora::ProjectTreeModel model;
    kelvora::ProjectTreeView view;
    view.setModel(&model);
    view.resize(1100, 700);
    view.show();
    model.set_tree(kelvora::ProjectTreeModel::build(project, disc));
    view.expandAll();
    QApplication::processEvents();
    const auto expanded = view.expanded_relpaths();
    double longest_ms = 0;
    for (auto _ : state) {
        // A fresh tree each time, as from the worker; the swap also frees the tree shown before.
        auto tree = kelvora::ProjectTreeModel::build(project, disc);
        const auto start = std::chrono::steady_clock::now();
        const auto kept = view.expanded_relpaths();
        model.set_tree(std::move(tree));
        view.restore_expanded_relpaths(kept);
        QApplication::processEvents();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        longest_ms = std::max(longest_ms, took.count() * 1000);
    }
    // The interface thread's longest stall, which the mean hides.
    state.counters["longest_ms"] = longest_ms;
    state.counters["expanded"] = static_cast<double>(expanded.size());
}
BENCHMARK(BM_SetTree)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
