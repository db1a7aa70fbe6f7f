#pragma once

#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace quorel::gpu {

// Same order and values as VkPhysicalDeviceType; anything newer reads as Other.
enum class VulkanDeviceType { Other = 0, IntegratedGpu = 1, DiscreteGpu = 2, VirtualGpu = 3, Cpu = 4 };

struct VulkanDevice {
    QString name;
    VulkanDeviceType type = VulkanDeviceType::Other;

    friend bool operator==(const VulkanDevice &, const VulkanDevice &) = default;
};

using VulkanDeviceList = QList<VulkanDevice>;

// The Vulkan devices the upscaler may run on and the one it will pick, for the settings side bar and
// for choosing the AI engine. A detector lists the devices once, off the GUI thread, and keeps the
// list for later calls.
class GpuDetection
{
public:
    using Enumerator = std::function<VulkanDeviceList()>;

    // Lists devices with `enumerate`; the Vulkan loader when it is empty or not given.
    explicit GpuDetection(Enumerator enumerate = &GpuDetection::vulkanDeviceList);

    // The application's detector, on the Vulkan loader; its list is kept for the process, so the
    // window and the jobs it plans see the devices read once.
    static GpuDetection &shared();

    // Shown when no Vulkan device can be found.
    static QString fallbackLabel();

    // The Vulkan devices in enumeration order, from a throwaway Vulkan 1.0 instance. The loader
    // is opened with dlopen, so this is empty (never a crash) where Vulkan is missing or fails.
    // Blocking and possibly slow (drivers load): call it off the GUI thread.
    static VulkanDeviceList vulkanDeviceList();

    // The device the upscaler picks by itself: the first discrete GPU, else the first integrated,
    // virtual, CPU device, then any other, in that order; nothing for an empty list.
    static std::optional<VulkanDevice> chooseDevice(const VulkanDeviceList &devices);

    // Whether the upscaler, given `gpuId` ("auto" or what it takes after -g, such as "1" or "0,1"),
    // would compute on the processor: there is no device, the device it picks by itself is a CPU
    // device (llvmpipe, lavapipe, SwiftShader), or every device the id names is one (-1 names the
    // processor itself). An id that names no device is the upscaler's to refuse: false.
    static bool upscalerComputesOnProcessor(const VulkanDeviceList &devices, const QString &gpuId);

    // "<name> (Vulkan GPU)" or, for a CPU device such as llvmpipe, "<name> (Vulkan CPU)", for the
    // chosen device; the fallback label when there is none.
    static QString label(const VulkanDeviceList &devices);

    // This detector's device list: enumerated on the first call, by one caller while the others
    // wait, and kept for later calls. Blocking: call it off the GUI thread.
    VulkanDeviceList devices();

    // Calls `completion` once with the label, always later on the GUI thread (never during this
    // call). The first detection runs on a thread pool and keeps its list, an empty one included;
    // later calls answer from it. Requires a QCoreApplication.
    void detect(std::function<void(const QString &)> completion);

    // `detect` on the shared detector.
    static void detectGPU(std::function<void(const QString &)> completion);

    // As `detect`, with the device list rather than its label.
    void detectDevices(std::function<void(const VulkanDeviceList &)> completion);

private:
    struct State;
    // Shared with enumerations still running, which may outlive this detector.
    std::shared_ptr<State> m_state;
};

} // namespace quorel::gpu
