// Our processor engine against upscayl-bin on Mesa's Vulkan processor device (llvmpipe), same
// photo-like image, same model, same cores. Ours is timed from the loaded model to the last output
// row (its plans are built in a warm-up run first); upscayl-bin as a whole process (Vulkan start-up,
// PNG read and write included), as the application runs it, on the processor device named by its
// index (-g), with llvmpipe told to use as many threads as there are cores.
//
//   - times of ours on 320x240 -> 4x, both models, float32 and bfloat16, on two cores;
//   - the same on every core of the process's mask: the scaling;
//   - ours/upscayl-bin in interleaved pairs on two cores. llvmpipe takes minutes for the
//     standard model on 320x240, so the pairs run a smaller image (both sides the same one);
//     QUOREL_BENCH_PAIRS sets how many (default 2 for the lite model, 1 for the standard);
//   - the peak memory of ours alone for 2000x1500 -> 8000x6000 with the standard model, in a
//     fresh process, over the first row of tiles and one more (every later tile reuses them).
//
// `--engine-only MODEL PNG...` runs the engine alone over the files, for bench_ai-job.sh.

#include "BenchSupport.h"

#include "gpu/GpuDetection.h"
#include "inference/Upscaler.h"

#include <vips/vips8>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char **environ;

using namespace quorel::inference;

namespace {

const std::string kRoot = QUOREL_SOURCE_DIR;
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kCores = 2;

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::vector<std::byte> fileBytes(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<char> chars((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::byte> out(chars.size());
    std::memcpy(out.data(), chars.data(), chars.size());
    return out;
}

// The shell benchmarks' photo-like recipe: soft brightness, colour fields, grain.
vips::VImage photoLike(int width, int height)
{
    using vips::VImage;
    auto field = [&](int cell, double sigma, double mean, int seed) {
        return VImage::gaussnoise(width / cell + 4, height / cell + 4,
                                  VImage::option()->set("sigma", sigma)->set("mean", mean)->set("seed", seed))
                .resize(cell, VImage::option()->set("kernel", VIPS_KERNEL_CUBIC))
                .extract_area(0, 0, width, height);
    };
    VImage luma = field(400, 50, 120, 30) + field(30, 18, 0, 31)
                  + VImage::gaussnoise(width, height, VImage::option()->set("sigma", 2.5)->set("seed", 32));
    return (luma + field(600, 28, 0, 33))
            .bandjoin(luma + field(600, 28, 0, 34))
            .bandjoin(luma + field(600, 28, 0, 35))
            .cast(VIPS_FORMAT_UCHAR)
            .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

std::vector<std::uint8_t> pixels(const vips::VImage &image)
{
    std::size_t size = 0;
    void *memory = image.write_to_memory(&size);
    std::vector<std::uint8_t> rgb(static_cast<std::uint8_t *>(memory), static_cast<std::uint8_t *>(memory) + size);
    g_free(memory);
    return rgb;
}

// Every thread of this process, OpenMP's pool included, onto `cpus`: a thread keeps the mask it
// was started with, so pinning only the calling thread would leave the pool where it was.
void pinProcess(const cpu_set_t &cpus)
{
    DIR *tasks = opendir("/proc/self/task");
    if (!tasks)
        return;
    while (dirent *entry = readdir(tasks)) {
        const int tid = std::atoi(entry->d_name);
        if (tid > 0 && sched_setaffinity(tid, sizeof cpus, &cpus) != 0)
            std::perror("sched_setaffinity");
    }
    closedir(tasks);
}

std::string cpuList(const cpu_set_t &cpus)
{
    std::string out;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &cpus))
            out += (out.empty() ? "" : ",") + std::to_string(i);
    }
    return out;
}

struct Child {
    std::vector<std::string> args;
    std::vector<std::string> env; // added to this process's
};

// Runs a child to its end, its output to `out` (or /dev/null); exits the benchmark if it fails.
double runChild(const Child &child, const std::string &out = "/dev/null")
{
    std::vector<std::string> args = child.args;
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = child.env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        const bool replaced = std::any_of(child.env.begin(), child.env.end(), [&](const std::string &c) {
            return entry.compare(0, c.find('=') + 1, c, 0, c.find('=') + 1) == 0;
        });
        if (!replaced)
            env.push_back(entry);
    }
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::fprintf(stderr, "could not start %s\n", args[0].c_str());
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", args[0].c_str());
        std::exit(1);
    }
    return seconds(start);
}

Upscaler loadUpscaler(const std::string &model, UpscaleOptions::Mode mode, int threads)
{
    const std::string base = kRoot + "/Resources/models/" + model;
    UpscaleOptions options;
    options.threads = threads;
    options.precision = mode;
    return Upscaler::fromBytes(fileBytes(base + ".param"), fileBytes(base + ".bin"), options);
}

double runOurs(Upscaler &upscaler, const std::vector<std::uint8_t> &rgb, int width, int height)
{
    const auto start = std::chrono::steady_clock::now();
    upscaler.upscale(rgb.data(), width, height, static_cast<std::size_t>(width) * 3,
                     [](int, int, const std::uint8_t *, std::size_t) {});
    return seconds(start);
}

double bestOf(int runs, const std::function<double()> &once)
{
    double best = once(); // the warm-up builds the plans
    for (int i = 0; i < runs; ++i)
        best = std::min(best, once());
    return best;
}

long peakResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

const char *verdict(bool met)
{
    return met ? "met" : "MISSED";
}

// The child's side of the memory figure: the standard model, automatic precision, every core.
int peakMemoryChild()
{
    const int width = 2000;
    const int height = 1500;
    const auto rgb = pixels(photoLike(width, height));
    Upscaler upscaler = loadUpscaler("upscayl-standard-4x", UpscaleOptions::Mode::Auto, 0);
    const TileGrid grid = upscaler.tileGrid(width, height);
    std::atomic<bool> cancel{false};
    upscaler.upscale(
            rgb.data(), width, height, static_cast<std::size_t>(width) * 3,
            [](int, int, const std::uint8_t *, std::size_t) {},
            [&](int done, int) {
                if (done > grid.columns)
                    cancel = true;
            },
            &cancel);
    std::printf("%ld %d %d %dx%d\n", peakResidentKiB(), grid.columns, grid.rows, grid.windowWidth, grid.windowHeight);
    return 0;
}

// The engine alone, as a whole process, for the whole-job comparison: loads the model once and
// upscales each PNG, automatic precision, every core of the mask; nothing is written.
int engineOnly(const std::string &model, int count, char **paths)
{
    Upscaler upscaler = loadUpscaler(model, UpscaleOptions::Mode::Auto, 0);
    for (int i = 0; i < count; ++i) {
        const vips::VImage image = vips::VImage::new_from_file(paths[i]).colourspace(VIPS_INTERPRETATION_sRGB);
        const auto rgb = pixels(image.extract_band(0, vips::VImage::option()->set("n", 3)));
        runOurs(upscaler, rgb, image.width(), image.height());
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // The engine runs as its worker runs it: OpenMP's barrier spin is read when libgomp loads,
    // before main, so this process starts again with the worker's setting.
    if (!std::getenv("GOMP_SPINCOUNT") && !std::getenv("OMP_WAIT_POLICY")) {
        ::setenv("GOMP_SPINCOUNT", "3000", 1);
        ::execv("/proc/self/exe", argv);
    }
    if (VIPS_INIT(argv[0]))
        return 1;
    if (argc > 1 && std::strcmp(argv[1], "--peak-memory") == 0)
        return peakMemoryChild();
    if (argc > 3 && std::strcmp(argv[1], "--engine-only") == 0)
        return engineOnly(argv[2], argc - 3, argv + 3);

    cpu_set_t all;
    CPU_ZERO(&all);
    sched_getaffinity(0, sizeof all, &all);
    const int allCores = CPU_COUNT(&all);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int i = 0, n = 0; i < CPU_SETSIZE && n < kCores; ++i) {
        if (CPU_ISSET(i, &all)) {
            CPU_SET(i, &two);
            ++n;
        }
    }

    QString cpuDevice;
    const auto devices = quorel::gpu::GpuDetection::vulkanDeviceList();
    for (qsizetype i = 0; i < devices.size(); ++i) {
        if (devices[i].type == quorel::gpu::VulkanDeviceType::Cpu) {
            cpuDevice = QString::number(i);
            break;
        }
    }
    if (cpuDevice.isEmpty()) {
        std::fprintf(stderr, "no Vulkan processor device (install mesa-vulkan-drivers)\n");
        return 1;
    }

    const std::string work = "/tmp/quorel-bench-ai-cpu-" + std::to_string(getpid());
    mkdir(work.c_str(), 0700);
    const auto rgb = pixels(photoLike(kWidth, kHeight));

    std::printf("machine: %d processors in this process's mask; two-core figures on processors %s; bfloat16 %s\n",
                allCores, cpuList(two).c_str(), bfloat16Supported() ? "native" : "not available");
    std::printf("ours:   quorel_inference, RGB in memory -> 4x, from the loaded model to the last row, best of 3 "
                "after a warm-up\n");
    std::printf("theirs: upscayl-bin -s 4 -g %s (llvmpipe, LP_NUM_THREADS=%d), whole process with PNG in and out\n",
                cpuDevice.toUtf8().constData(), kCores);

    struct Model {
        const char *id;
        const char *name;
        double goal32;
        double goal16;
        double ratioGoal;
        int pairSide; // the image the pairs run, a side of 4:3
        int pairs;
    };
    const Model models[] = {{"upscayl-lite-4x", "lite", 0.25, 0.25, 0.05, 160, 2},
                            {"upscayl-standard-4x", "standard", 5.5, 3.0, 0.03, 64, 1}};
    std::vector<UpscaleOptions::Mode> modes{UpscaleOptions::Mode::Float32};
    if (bfloat16Supported())
        modes.push_back(UpscaleOptions::Mode::BFloat16);
    auto modeName = [](UpscaleOptions::Mode m) { return m == UpscaleOptions::Mode::Float32 ? "float32" : "bfloat16"; };

    std::printf("\n-- ours, %dx%d -> 4x\n", kWidth, kHeight);
    struct Timing {
        double two = 0;
        double all = 0;
    };
    std::vector<std::vector<Timing>> timings(std::size(models), std::vector<Timing>(modes.size()));
    // Every core first, so that OpenMP's pool is started on all of them, then pinned to two.
    pinProcess(all);
    for (std::size_t m = 0; m < std::size(models); ++m)
        for (std::size_t k = 0; k < modes.size(); ++k) {
            Upscaler upscaler = loadUpscaler(models[m].id, modes[k], allCores);
            timings[m][k].all = bestOf(3, [&] { return runOurs(upscaler, rgb, kWidth, kHeight); });
        }
    pinProcess(two);
    for (std::size_t m = 0; m < std::size(models); ++m)
        for (std::size_t k = 0; k < modes.size(); ++k) {
            Upscaler upscaler = loadUpscaler(models[m].id, modes[k], kCores);
            timings[m][k].two = bestOf(3, [&] { return runOurs(upscaler, rgb, kWidth, kHeight); });
            const double goal = modes[k] == UpscaleOptions::Mode::Float32 ? models[m].goal32 : models[m].goal16;
            std::printf("%-8s %-8s  %d cores %7.3f s (goal <= %.2f s) %s\n", models[m].name, modeName(modes[k]), kCores,
                        timings[m][k].two, goal, verdict(timings[m][k].two <= goal));
        }
    const double linear = static_cast<double>(allCores) / kCores;
    for (std::size_t m = 0; m < std::size(models); ++m)
        for (std::size_t k = 0; k < modes.size(); ++k) {
            const Timing &t = timings[m][k];
            const double speedup = t.two / t.all;
            std::printf("%-8s %-8s %2d cores %7.3f s: %.2fx two cores, %.2f of linear (goal >= 0.80) %s\n",
                        models[m].name, modeName(modes[k]), allCores, t.all, speedup, speedup / linear,
                        verdict(speedup / linear >= 0.8));
        }

    std::printf("\n-- ours/upscayl-bin, interleaved pairs on %d cores, the same image on both sides\n", kCores);
    for (const Model &model : models) {
        const int w = model.pairSide;
        const int h = model.pairSide * 3 / 4;
        const vips::VImage image = photoLike(w, h);
        const std::string in = work + "/in.png";
        image.pngsave(in.c_str());
        const auto small = pixels(image);
        const Child vulkan{{kRoot + "/Resources/bin/upscayl-bin", "-i", in, "-o", work + "/out.png", "-m",
                            kRoot + "/Resources/models", "-n", model.id, "-s", "4", "-f", "png", "-g",
                            cpuDevice.toStdString()},
                           {"LP_NUM_THREADS=" + std::to_string(kCores)}};
        const int pairs = bench::pairCount(model.pairs);
        std::vector<Upscaler> upscalers;
        for (auto mode : modes) {
            upscalers.push_back(loadUpscaler(model.id, mode, kCores));
            runOurs(upscalers.back(), small, w, h); // warm-up
        }
        std::vector<std::vector<double>> ours(modes.size());
        std::vector<double> theirs;
        for (int i = 0; i < pairs; ++i) {
            auto oursOnce = [&] {
                for (std::size_t k = 0; k < modes.size(); ++k)
                    ours[k].push_back(runOurs(upscalers[k], small, w, h));
            };
            if (i % 2 == 0) {
                oursOnce();
                theirs.push_back(runChild(vulkan));
            } else {
                theirs.push_back(runChild(vulkan));
                oursOnce();
            }
        }
        for (std::size_t k = 0; k < modes.size(); ++k) {
            std::vector<double> ratios;
            for (int i = 0; i < pairs; ++i)
                ratios.push_back(ours[k][i] / theirs[i]);
            const double ratio = bench::median(ratios);
            std::printf("%-8s %-8s %dx%d: ours %.3f s, upscayl-bin %.1f s, ours/upscayl-bin %.4f (goal <= %.2f) %s "
                        "(%d pair%s)\n",
                        model.name, modeName(modes[k]), w, h, bench::median(ours[k]), bench::median(theirs), ratio,
                        model.ratioGoal, verdict(ratio <= model.ratioGoal), pairs, pairs == 1 ? "" : "s");
        }
        std::fflush(stdout);
    }

    std::printf("\n-- peak memory of ours alone, standard model, 2000x1500 -> 8000x6000, every core\n");
    pinProcess(all);
    const std::string report = work + "/memory.txt";
    runChild({{"/proc/self/exe", "--peak-memory"}, {}}, report);
    std::ifstream memory(report);
    long kib = 0;
    int columns = 0;
    int rows = 0;
    std::string windows;
    memory >> kib >> columns >> rows >> windows;
    const double gib = static_cast<double>(kib) / (1 << 20);
    std::printf("standard 2000x1500: peak resident %.2f GiB (goal <= 1.5 GiB) %s; %dx%d tiles of %s, measured over "
                "the first row of tiles and one more\n",
                gib, verdict(gib <= 1.5), columns, rows, windows.c_str());

    std::remove(report.c_str());
    std::remove((work + "/in.png").c_str());
    std::remove((work + "/out.png").c_str());
    rmdir(work.c_str());
    return 0;
}
