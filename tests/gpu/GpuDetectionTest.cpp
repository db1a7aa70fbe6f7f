/*
 * Checks how a list of Vulkan devices becomes a label and a processor-or-GPU answer, and how
 * GpuDetection reads that list once and delivers the label later on the GUI thread. The detector
 * tests, apart from the one with the real loader, hand in a CountingEnumerator's listing, so the
 * number of enumerations can be checked against fixed devices. Completions write into a shared
 * Delivery. waitUntil runs until the first has come, and drainEvents lets a surplus one land
 * before the counts are compared.
 */
#include "gpu/GpuDetection.h"
#include "gpu/ProcessorInfo.h"

#include "support/QtPrinters.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QThread>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <memory>

using namespace quorel;

using quorel::gpu::GpuDetection;
using quorel::gpu::VulkanDevice;
using quorel::gpu::VulkanDeviceList;
using quorel::gpu::VulkanDeviceType;
using quorel::test::waitUntil;

namespace {

// The name already ends in a parenthesis, and the label still puts its own after it: "llvmpipe
// (LLVM 15.0.6, 256 bits) (Vulkan CPU)".
const QString kLlvmpipe = QStringLiteral("llvmpipe (LLVM 15.0.6, 256 bits)");

VulkanDevice device(const char *name, VulkanDeviceType type)
{
    return {QString::fromUtf8(name), type};
}

// What one detectGPU call delivered, filled in on the GUI thread.
struct Delivery {
    // A count and not a flag, so that a completion delivered twice shows as 2.
    int calls = 0;
    QString label;
    // The thread the completion ran on; null until the first delivery.
    QThread *thread = nullptr;
};

// The callback holds its own reference to the record, so it can still be called when the detector,
// or the scope that started the detection, is gone.
std::function<void(const QString &)> recordInto(const std::shared_ptr<Delivery> &delivery)
{
    return [delivery](const QString &label) {
        ++delivery->calls;
        delivery->label = label;
        delivery->thread = QThread::currentThread();
    };
}

// Returns without waiting: the record is still empty then, and the caller has to wait for calls to
// rise before it reads the label.
std::shared_ptr<Delivery> detect(GpuDetection &detection)
{
    auto delivery = std::make_shared<Delivery>();
    detection.detect(recordInto(delivery));
    return delivery;
}

// Lets every enumeration finish and every delivery it posted run, so a duplicate completion
// would have shown up by now.
void drainEvents()
{
    // The pool comes first: an enumeration still running would post its completion after the
    // events had been handled, and the counts would be read too early.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// Counts enumerations and remembers the thread they ran on.
struct CountingEnumerator {
    // Atomic because the enumeration writes them on a pool thread while the test reads them on its
    // own.
    std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<QThread *>> thread = std::make_shared<std::atomic<QThread *>>(nullptr);

    GpuDetection::Enumerator listing(const VulkanDeviceList &devices) const
    {
        // Captures copies of the two pointers and of the list, not this object, so the enumeration
        // can run after both the CountingEnumerator and the detector have ended.
        return [runs = runs, thread = thread, devices] {
            ++*runs;
            *thread = QThread::currentThread();
            return devices;
        };
    }
};

} // namespace

// The cases fix that a discrete device beats the rest, that integrated and virtual ones beat a
// CPU, and that a CPU beats Other. Only a CPU gets the "(Vulkan CPU)" suffix; Other counts as a
// GPU.
TEST(GpuDetectionChoice, LabelFollowsTheUpscalerDevicePreference)
{
    const VulkanDevice discrete = device("NVIDIA GeForce RTX 3060", VulkanDeviceType::DiscreteGpu);
    const VulkanDevice secondDiscrete = device("AMD Radeon RX 6600", VulkanDeviceType::DiscreteGpu);
    const VulkanDevice integrated = device("Intel(R) UHD Graphics 620", VulkanDeviceType::IntegratedGpu);
    const VulkanDevice virtualGpu = device("Virtio-GPU Venus", VulkanDeviceType::VirtualGpu);
    const VulkanDevice cpu = {kLlvmpipe, VulkanDeviceType::Cpu};
    const VulkanDevice other = device("Mystery Accelerator", VulkanDeviceType::Other);

    struct Case {
        const char *name;
        VulkanDeviceList devices;
        QString expected;
    };
    // Position decides only between devices of the same type: the Radeon wins as the first of two
    // discretes, while the GeForce wins from the last place against four devices of other types.
    const Case cases[] = {
            {"discrete listed after integrated", {integrated, discrete}, "NVIDIA GeForce RTX 3060 (Vulkan GPU)"},
            {"integrated beats CPU", {cpu, integrated}, "Intel(R) UHD Graphics 620 (Vulkan GPU)"},
            {"only llvmpipe", {cpu}, "llvmpipe (LLVM 15.0.6, 256 bits) (Vulkan CPU)"},
            {"no devices", {}, "Vulkan GPU Accelerated"},
            {"virtual beats CPU", {cpu, virtualGpu}, "Virtio-GPU Venus (Vulkan GPU)"},
            {"two discretes take the first", {secondDiscrete, integrated, discrete}, "AMD Radeon RX 6600 (Vulkan GPU)"},
            {"CPU beats other", {other, cpu}, "llvmpipe (LLVM 15.0.6, 256 bits) (Vulkan CPU)"},
            {"other alone is a GPU", {other}, "Mystery Accelerator (Vulkan GPU)"},
            {"everything, discrete last", {other, cpu, virtualGpu, integrated, discrete},
             "NVIDIA GeForce RTX 3060 (Vulkan GPU)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GpuDetection::label(c.devices), c.expected);
    }
    EXPECT_EQ(GpuDetection::fallbackLabel(), "Vulkan GPU Accelerated");
    // With nothing to choose from there is no device at all, and label turns the same empty list
    // into the fallback text.
    EXPECT_EQ(GpuDetection::chooseDevice({}), std::nullopt);
    EXPECT_EQ(GpuDetection::chooseDevice({cpu, integrated, integrated}), integrated);
}

// Whether the upscaler would compute on the processor, the fact Automatic chooses our own engine by:
// by the device it picks itself, or by the devices its -g id names.
TEST(GpuDetectionChoice, UpscalerOnTheProcessorByItsDeviceOrTheOneItsIdNames)
{
    const VulkanDevice cpu = {kLlvmpipe, VulkanDeviceType::Cpu};
    const VulkanDevice discrete = device("NVIDIA GeForce RTX 3060", VulkanDeviceType::DiscreteGpu);
    const VulkanDevice integrated = device("Intel(R) UHD Graphics 620", VulkanDeviceType::IntegratedGpu);
    // An id is a position in the list, counted from zero: "1" names llvmpipe in {discrete, cpu}
    // but the GPU in {cpu, discrete}. With several ids the answer is true only when each device
    // named is a CPU, as with "0,2" in {cpu, discrete, cpu}. An id past the end or one that is no
    // number gives false, but an empty list gives true even for "0".
    const struct {
        const char *name;
        VulkanDeviceList devices;
        const char *gpuId;
        bool onProcessor;
    } cases[] = {
            {"no device at all", {}, "auto", true},
            {"no device, whatever the id", {}, "0", true},
            {"llvmpipe only", {cpu}, "auto", true},
            {"discrete and llvmpipe", {cpu, discrete}, "auto", false},
            {"integrated only", {integrated}, "auto", false},
            {"an empty id is auto", {cpu}, "", true},
            {"the id names llvmpipe beside a GPU", {discrete, cpu}, "1", true},
            {"the id names the GPU beside llvmpipe", {cpu, discrete}, "1", false},
            {"-1 is the processor itself", {discrete}, "-1", true},
            {"every device named is a CPU", {cpu, discrete, cpu}, "0,2", true},
            {"one of those named is a GPU", {cpu, discrete}, "0, 1", false},
            {"an id past the list is the upscaler's to refuse", {cpu}, "3", false},
            {"an id that is no number", {cpu}, "first", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GpuDetection::upscalerComputesOnProcessor(c.devices, QString::fromUtf8(c.gpuId)), c.onProcessor);
    }
}

// The list is read once, however it is asked for and from however many threads; those that ask
// while it is read get the same list.
TEST(GpuDetectionTest, DeviceListIsReadOnceForEveryCaller)
{
    // The CPU stands first, so the label expected below also shows that the device is chosen by
    // type and not by its place in the list.
    const VulkanDeviceList listed{{kLlvmpipe, VulkanDeviceType::Cpu},
                                  device("NVIDIA GeForce RTX 3060", VulkanDeviceType::DiscreteGpu)};
    CountingEnumerator enumerator;
    GpuDetection detection(enumerator.listing(listed));
    std::atomic<int> matching = 0;
    // These tasks hold references to detection and matching, so drainEvents has to wait for the
    // pool before the test reads the count or leaves the scope.
    for (int i = 0; i < 4; ++i)
        QThreadPool::globalInstance()->start([&] { matching += detection.devices() == listed ? 1 : 0; });
    VulkanDeviceList delivered;
    // Both asynchronous routes are asked while the pool's calls may still be waiting for the list,
    // and all of them have to share one reading.
    detection.detectDevices([&](const VulkanDeviceList &devices) { delivered = devices; });
    const std::shared_ptr<Delivery> label = detect(detection);
    drainEvents();
    EXPECT_EQ(matching, 4);
    EXPECT_EQ(delivered, listed);
    EXPECT_EQ(label->label, "NVIDIA GeForce RTX 3060 (Vulkan GPU)");
    // Asked again when everything is done: the kept list answers, and the run count below stays at
    // 1.
    EXPECT_EQ(detection.devices(), listed);
    EXPECT_EQ(*enumerator.runs, 1);
}

// One core takes the singular, and an empty vector unit name leaves out its comma as well.
TEST(ProcessorInfo, LabelNamesTheCoresAndTheWidestVectorUnit)
{
    const struct {
        quorel::gpu::ProcessorInfo info;
        const char *label;
    } cases[] = {
            {{15, QStringLiteral("AVX-512"), true}, "Processor, 15 cores, AVX-512"},
            {{2, QStringLiteral("AVX2"), false}, "Processor, 2 cores, AVX2"},
            {{1, QString(), false}, "Processor, 1 core"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.info.label(), QString::fromUtf8(c.label));
    }
    // This process's: the cores of its affinity mask.
    cpu_set_t set;
    CPU_ZERO(&set);
    // A pid of 0 asks for the mask of the calling thread.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // The mask counts, not the machine: a process held to 2 of 16 cores has to report 2.
    EXPECT_EQ(quorel::gpu::ProcessorInfo::thisProcess().cores, CPU_COUNT(&set));
}

TEST(GpuDetectionTest, CompletionArrivesLaterOnTheGuiThreadExactlyOnce)
{
    CountingEnumerator enumerator;
    GpuDetection detection(enumerator.listing({{kLlvmpipe, VulkanDeviceType::Cpu}}));

    const auto delivery = detect(detection);
    // Holds even if the pool has already finished the enumeration, since the completion needs this
    // thread's event loop, which has not run since the call.
    EXPECT_EQ(delivery->calls, 0) << "completion must not run inside detectGPU";

    ASSERT_TRUE(waitUntil([&] { return delivery->calls > 0; }));
    // waitUntil stops at the first delivery; a second one would only show up after this.
    drainEvents();
    EXPECT_EQ(delivery->calls, 1);
    EXPECT_EQ(delivery->label, kLlvmpipe + " (Vulkan CPU)");
    EXPECT_EQ(delivery->thread, QCoreApplication::instance()->thread());
    EXPECT_EQ(*enumerator.runs, 1);
    // Checked apart from the next line, which a thread that was never recorded would satisfy as
    // well.
    EXPECT_NE(enumerator.thread->load(), nullptr);
    EXPECT_NE(enumerator.thread->load(), QCoreApplication::instance()->thread());
}

TEST(GpuDetectionTest, SecondCallAnswersFromTheCacheStillAsynchronously)
{
    struct Case {
        const char *name;
        VulkanDeviceList devices;
        QString expected;
    };
    // An empty list is a result too: the fallback case shows that it is cached and not taken for a
    // list still to be read.
    const Case cases[] = {
            {"device found", {device("Intel(R) Arc(tm) A770", VulkanDeviceType::DiscreteGpu)},
             "Intel(R) Arc(tm) A770 (Vulkan GPU)"},
            {"fallback", {}, "Vulkan GPU Accelerated"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a new detector, as the cache of the previous one would answer with the
        // previous case's devices.
        CountingEnumerator enumerator;
        GpuDetection detection(enumerator.listing(c.devices));

        const auto first = detect(detection);
        ASSERT_TRUE(waitUntil([&] { return first->calls > 0; }));
        EXPECT_EQ(first->label, c.expected);

        const auto second = detect(detection);
        EXPECT_EQ(second->calls, 0) << "a cached answer is still delivered later";
        ASSERT_TRUE(waitUntil([&] { return second->calls > 0; }));
        drainEvents();
        EXPECT_EQ(second->calls, 1);
        EXPECT_EQ(second->label, c.expected);
        EXPECT_EQ(second->thread, QCoreApplication::instance()->thread());
        EXPECT_EQ(*enumerator.runs, 1) << "the cache must spare a second enumeration";
        // The second request must not call the first one's callback again.
        EXPECT_EQ(first->calls, 1);
    }
}

TEST(GpuDetectionTest, OverlappingFirstCallsAgreeAndFillTheCache)
{
    CountingEnumerator enumerator;
    GpuDetection detection(enumerator.listing({device("Intel(R) UHD Graphics 620", VulkanDeviceType::IntegratedGpu)}));

    // Neither call has been answered when the next is made, because no events are handled between
    // them.
    const auto first = detect(detection);
    const auto second = detect(detection);
    ASSERT_TRUE(waitUntil([&] { return first->calls > 0 && second->calls > 0; }));
    // Taken as the baseline so that this test asks only that a later call adds no enumeration,
    // however many the overlapping calls needed.
    const int runsBeforeCachedCall = *enumerator.runs;

    const auto third = detect(detection);
    ASSERT_TRUE(waitUntil([&] { return third->calls > 0; }));
    drainEvents();
    for (const auto &delivery : {first, second, third}) {
        EXPECT_EQ(delivery->calls, 1);
        EXPECT_EQ(delivery->label, "Intel(R) UHD Graphics 620 (Vulkan GPU)");
    }
    EXPECT_EQ(*enumerator.runs, runsBeforeCachedCall);
}

TEST(GpuDetectionTest, DetectionOutlivedByItsDetectorStillDeliversOnce)
{
    CountingEnumerator enumerator;
    // Made outside the block, as the detector is destroyed at its end, possibly while the
    // enumeration still runs. The pending work then has to own what it needs to reach the
    // callback.
    auto delivery = std::make_shared<Delivery>();
    {
        GpuDetection detection(enumerator.listing({{kLlvmpipe, VulkanDeviceType::Cpu}}));
        detection.detect(recordInto(delivery));
    }
    ASSERT_TRUE(waitUntil([&] { return delivery->calls > 0; }));
    drainEvents();
    EXPECT_EQ(delivery->calls, 1);
    EXPECT_EQ(delivery->label, kLlvmpipe + " (Vulkan CPU)");
}

TEST(GpuDetectionTest, RealLoaderDeliversTheLabelOfTheDevicesItFinds)
{
    // Opened only to learn whether this host has a Vulkan loader; the handle is closed again and
    // plays no part in the detection.
    void *loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!loader)
        QUOREL_MISSING_COMPONENT("The Vulkan loader (libvulkan.so.1: " << dlerror() << ")");
    dlclose(loader);

    // Whatever this host has (a GPU, only llvmpipe, no device at all), the application's
    // detector delivers the label of what the loader lists, once, on the GUI thread.
    const VulkanDeviceList devices = GpuDetection::vulkanDeviceList();
    auto delivery = std::make_shared<Delivery>();
    GpuDetection::detectGPU(recordInto(delivery));
    // A real loader has to open the host's drivers, which can take far longer than returning a
    // fixed list, hence the long limit.
    ASSERT_TRUE(waitUntil([&] { return delivery->calls > 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(delivery->label, GpuDetection::label(devices));
    EXPECT_EQ(delivery->thread, QCoreApplication::instance()->thread());
    EXPECT_EQ(delivery->calls, 1);
}
