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

// Names the device the upscaler will run on, for the settings side bar. A detector lists the
// devices once, off the GUI thread, and keeps the label for later calls.
class GpuDetection
{
public:
    using Enumerator = std::function<VulkanDeviceList()>;

    // Lists devices with `enumerate`; the Vulkan loader when it is empty or not given.
    explicit GpuDetection(Enumerator enumerate = &GpuDetection::vulkanDeviceList);

    // The application's detector, on the Vulkan loader; its label is cached for the process.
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

    // "<name> (Vulkan GPU)" or, for a CPU device such as llvmpipe, "<name> (Vulkan CPU)", for the
    // chosen device; the fallback label when there is none.
    static QString label(const VulkanDeviceList &devices);

    // Calls `completion` once with the label, always later on the GUI thread (never during this
    // call). The first detection runs on a thread pool and caches its label, fallback included;
    // later calls answer from the cache. Requires a QCoreApplication.
    void detect(std::function<void(const QString &)> completion);

    // `detect` on the shared detector.
    static void detectGPU(std::function<void(const QString &)> completion);

private:
    struct State;
    // Shared with enumerations still running, which may outlive this detector.
    std::shared_ptr<State> m_state;
};

} // namespace quorel::gpu
