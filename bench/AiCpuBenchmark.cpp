// Our processor engine against upscayl-bin on Mesa's Vulkan processor device (llvmpipe), on the
// same 320x240 photo-like image and the same model, on two cores (the whole benchmark, children
// included, is pinned to two processors; llvmpipe is told to use two threads). Ours is timed from
// the loaded model to the last output row, in float32 and in bfloat16; upscayl-bin as a whole
// process (Vulkan start-up, PNG read and write included), as the application runs it. Pairs run
// interleaved; ratios are medians of per-pair ratios. QUOREL_BENCH_PAIRS sets the pairs (default
// 3 for the lite model, 1 for the standard one, whose Vulkan run takes minutes).

#include "BenchSupport.h"

#include "inference/Upscaler.h"

#include <vips/vips8>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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

double runVulkan(const std::string &model, const std::string &in, const std::string &out)
{
    const std::string bin = kRoot + "/Resources/bin/upscayl-bin";
    const std::string models = kRoot + "/Resources/models";
    std::vector<std::string> args{bin,   "-i", in,  "-o", out,   "-m", models, "-n",
                                  model, "-s", "4", "-f", "png", "-g", "0"};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env{"VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json",
                                 "LP_NUM_THREADS=" + std::to_string(kCores)};
    for (char **e = environ; *e; ++e) {
        if (std::strncmp(*e, "VK_ICD_FILENAMES=", 17) && std::strncmp(*e, "LP_NUM_THREADS=", 15))
            env.emplace_back(*e);
    }
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::fprintf(stderr, "could not start %s\n", bin.c_str());
        std::exit(1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "upscayl-bin failed\n");
        std::exit(1);
    }
    return seconds(start);
}

} // namespace

int main(int, char **argv)
{
    if (VIPS_INIT(argv[0]))
        return 1;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int i = 0; i < kCores; ++i)
        CPU_SET(i, &cpus);
    if (sched_setaffinity(0, sizeof cpus, &cpus) != 0)
        std::perror("sched_setaffinity");

    const std::string work = "/tmp/quorel-bench-ai-cpu-" + std::to_string(getpid());
    mkdir(work.c_str(), 0700);
    const std::string in = work + "/in.png";
    vips::VImage image = photoLike(kWidth, kHeight);
    image.pngsave(in.c_str());
    std::size_t size = 0;
    void *memory = image.write_to_memory(&size);
    std::vector<std::uint8_t> rgb(static_cast<std::uint8_t *>(memory), static_cast<std::uint8_t *>(memory) + size);
    g_free(memory);

    std::printf("machine: %d cores pinned, bfloat16 %s\n", kCores, bfloat16Supported() ? "native" : "not available");
    std::printf("ours:   quorel_inference on %dx%d RGB -> 4x, %d threads, from loaded model to last row\n", kWidth,
                kHeight, kCores);
    std::printf("theirs: upscayl-bin -s 4 -g 0 on llvmpipe (LP_NUM_THREADS=%d), whole process with PNG in/out\n",
                kCores);
    struct Goal {
        const char *model;
        double fp32;
        double bf16;
        int pairs;
    };
    const Goal goals[] = {{"upscayl-lite-4x", 0.25, 0.25, 3}, {"upscayl-standard-4x", 5.5, 3.0, 1}};
    int status = 0;
    for (const Goal &goal : goals) {
        const std::string base = kRoot + "/Resources/models/" + goal.model;
        const auto param = fileBytes(base + ".param");
        const auto bin = fileBytes(base + ".bin");
        std::vector<Upscaler> ours;
        for (auto mode : {UpscaleOptions::Mode::Float32, UpscaleOptions::Mode::BFloat16}) {
            if (mode == UpscaleOptions::Mode::BFloat16 && !bfloat16Supported())
                continue;
            UpscaleOptions options;
            options.threads = kCores;
            options.precision = mode;
            ours.push_back(Upscaler::fromBytes(param, bin, options));
        }
        std::vector<std::uint8_t> out(static_cast<std::size_t>(kWidth) * 4 * kHeight * 4 * 3);
        auto runOurs = [&](Upscaler &upscaler) {
            const auto start = std::chrono::steady_clock::now();
            upscaler.upscale(rgb.data(), kWidth, kHeight, kWidth * 3,
                             [&](int first, int count, const std::uint8_t *rows, std::size_t stride) {
                                 for (int y = 0; y < count; ++y)
                                     std::memcpy(&out[(static_cast<std::size_t>(first) + y) * kWidth * 4 * 3],
                                                 rows + y * stride, static_cast<std::size_t>(kWidth) * 4 * 3);
                             });
            return seconds(start);
        };
        for (auto &u : ours)
            runOurs(u); // warm-up: builds the plan for this tile size
        const int pairs = bench::pairCount(goal.pairs);
        std::vector<double> fp32, bf16, vulkan;
        for (int i = 0; i < pairs; ++i) {
            auto oursOnce = [&] {
                fp32.push_back(runOurs(ours[0]));
                if (ours.size() > 1)
                    bf16.push_back(runOurs(ours[1]));
            };
            if (i % 2 == 0) {
                oursOnce();
                vulkan.push_back(runVulkan(goal.model, in, work + "/out.png"));
            } else {
                vulkan.push_back(runVulkan(goal.model, in, work + "/out.png"));
                oursOnce();
            }
        }
        std::vector<double> ratio32, ratio16;
        for (int i = 0; i < pairs; ++i) {
            ratio32.push_back(vulkan[i] / fp32[i]);
            if (!bf16.empty())
                ratio16.push_back(vulkan[i] / bf16[i]);
        }
        const double m32 = bench::median(fp32);
        std::printf("%-20s float32   %7.3f s (goal <= %.2f s) %s  upscayl-bin/ours = %.1f\n", goal.model, m32,
                    goal.fp32, m32 <= goal.fp32 ? "met" : "MISSED", bench::median(ratio32));
        if (!bf16.empty()) {
            const double m16 = bench::median(bf16);
            std::printf("%-20s bfloat16  %7.3f s (goal <= %.2f s) %s  upscayl-bin/ours = %.1f\n", goal.model, m16,
                        goal.bf16, m16 <= goal.bf16 ? "met" : "MISSED", bench::median(ratio16));
        }
        std::printf("%-20s upscayl-bin %7.3f s (llvmpipe, %d pair%s)\n", goal.model, bench::median(vulkan), pairs,
                    pairs == 1 ? "" : "s");
        std::fflush(stdout);
    }
    std::remove(in.c_str());
    std::remove((work + "/out.png").c_str());
    rmdir(work.c_str());
    return status;
}
