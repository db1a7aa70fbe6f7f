/*
 * Lists the machine's Vulkan devices, picks the preferred one, and turns that choice into a
 * display label or a verdict on whether upscaling would run on the processor. The list comes from
 * an enumerator, by default one that opens the Vulkan loader at run time, and it is kept in a
 * mutex-guarded state after the first enumeration. Callers either block for the list or pass a
 * completion, which a pool thread serves by queuing it to the application object's thread.
 * Failures in the Vulkan path show up as an empty list, not as an error.
 */
#include "gpu/GpuDetection.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QStringList>
#include <QThreadPool>

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <dlfcn.h>

#include <mutex>
#include <utility>
#include <vector>

namespace quorel::gpu {

namespace {

// The loader stays loaded once opened: drivers keep process-wide state that unloading would
// orphan, and detection runs once per run anyway.
class LoaderLibrary
{
public:
    // RTLD_NOW resolves the library's symbols here, so a loader with unresolved ones yields a null
    // handle instead of failing at a later call.
    LoaderLibrary() : m_handle(dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL)) {}
    ~LoaderLibrary() = default;
    LoaderLibrary(const LoaderLibrary &) = delete;
    LoaderLibrary &operator=(const LoaderLibrary &) = delete;

    PFN_vkGetInstanceProcAddr getInstanceProcAddr() const
    {
        if (!m_handle)
            return nullptr;
        return reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(m_handle, "vkGetInstanceProcAddr"));
    }

private:
    void *m_handle;
};

VulkanDeviceType deviceTypeFrom(VkPhysicalDeviceType type)
{
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return VulkanDeviceType::IntegratedGpu;
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return VulkanDeviceType::DiscreteGpu;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return VulkanDeviceType::VirtualGpu;
    case VK_PHYSICAL_DEVICE_TYPE_CPU: return VulkanDeviceType::Cpu;
    default: return VulkanDeviceType::Other;
    }
}

VulkanDeviceList enumerateWithLoader(PFN_vkGetInstanceProcAddr getProc)
{
    // vkCreateInstance is looked up with a null instance because none exists yet; the functions
    // fetched further down need the created instance.
    const auto createInstance = reinterpret_cast<PFN_vkCreateInstance>(getProc(nullptr, "vkCreateInstance"));
    if (!createInstance)
        return {};

    VkApplicationInfo application{};
    application.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    application.pApplicationName = "Quorel Resizer";
    application.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo createInfo{};
    createInfo.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    createInfo.pApplicationInfo = &application;

    VkInstance instance = VK_NULL_HANDLE;
    if (createInstance(&createInfo, nullptr, &instance) != VK_SUCCESS || instance == VK_NULL_HANDLE)
        return {};

    const auto destroyInstance = reinterpret_cast<PFN_vkDestroyInstance>(getProc(instance, "vkDestroyInstance"));
    const auto enumerateDevices =
            reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(getProc(instance, "vkEnumeratePhysicalDevices"));
    const auto getProperties =
            reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(getProc(instance, "vkGetPhysicalDeviceProperties"));

    VulkanDeviceList devices;
    if (enumerateDevices && getProperties) {
        std::vector<VkPhysicalDevice> handles;
        // Starts as VK_INCOMPLETE to enter the loop. If the count query fails, the break leaves it
        // so, and the device list stays empty.
        VkResult result = VK_INCOMPLETE;
        // The count can grow between the two calls (hot-plugged devices); VK_INCOMPLETE says so.
        while (result == VK_INCOMPLETE) {
            uint32_t count = 0;
            if (enumerateDevices(instance, &count, nullptr) != VK_SUCCESS)
                break;
            handles.resize(count);
            result = count == 0 ? VK_SUCCESS : enumerateDevices(instance, &count, handles.data());
            // The second call may write fewer handles than were counted: if 3 were announced and 2
            // written, count is now 2 and the unused null handle is dropped.
            handles.resize(count);
        }
        if (result == VK_SUCCESS) {
            // Keeps Vulkan's enumeration order, since upscalerComputesOnProcessor() uses positions
            // in this list as device ids.
            for (VkPhysicalDevice handle : handles) {
                VkPhysicalDeviceProperties properties{};
                getProperties(handle, &properties);
                const char *name = properties.deviceName;
                const auto nameLength = qsizetype(qstrnlen(name, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE));
                devices.append({QString::fromUtf8(name, nameLength), deviceTypeFrom(properties.deviceType)});
            }
        }
    }
    if (destroyInstance)
        destroyInstance(instance, nullptr);
    return devices;
}

// Lower is better. chooseDevice() compares these ranks, so changing them changes both the label
// and the meaning of "auto".
int preferenceRank(VulkanDeviceType type)
{
    switch (type) {
    case VulkanDeviceType::DiscreteGpu: return 0;
    case VulkanDeviceType::IntegratedGpu: return 1;
    case VulkanDeviceType::VirtualGpu: return 2;
    case VulkanDeviceType::Cpu: return 3;
    case VulkanDeviceType::Other: return 4;
    }
    // Reached only by a value outside the enumerators, which ranks last like Other.
    return 4;
}

void postToGuiThread(std::function<void(const VulkanDeviceList &)> completion, const VulkanDeviceList &devices)
{
    QMetaObject::invokeMethod(
            QCoreApplication::instance(), [completion = std::move(completion), devices] { completion(devices); },
            Qt::QueuedConnection);
}

} // namespace

// Held through a shared_ptr that detectDevices() also hands to its pool task, so the task can
// finish and fill the cache even after the GpuDetection object is gone.
struct GpuDetection::State {
    explicit State(Enumerator source)
        : enumerate(source ? std::move(source) : Enumerator(&GpuDetection::vulkanDeviceList))
    {
    }

    // Runs with the lock held, so an enumerator must not call back into devices() or
    // detectDevices() on the same object: the mutex is not recursive.
    const Enumerator enumerate;
    // Held while the first enumeration runs, so callers that come meanwhile wait for its list.
    std::mutex lock;
    // No value means not enumerated yet. An empty list is a result too and stays cached, so a
    // detection that found nothing is not repeated.
    std::optional<VulkanDeviceList> cachedDevices;
};

GpuDetection::GpuDetection(Enumerator enumerate)
    : m_state(std::make_shared<State>(std::move(enumerate)))
{
}

GpuDetection &GpuDetection::shared()
{
    static GpuDetection detection;
    return detection;
}

QString GpuDetection::fallbackLabel()
{
    return QStringLiteral("Vulkan GPU Accelerated");
}

VulkanDeviceList GpuDetection::vulkanDeviceList()
{
    const LoaderLibrary loader;
    const PFN_vkGetInstanceProcAddr getProc = loader.getInstanceProcAddr();
    if (!getProc)
        return {};
    return enumerateWithLoader(getProc);
}

std::optional<VulkanDevice> GpuDetection::chooseDevice(const VulkanDeviceList &devices)
{
    std::optional<VulkanDevice> best;
    for (const VulkanDevice &device : devices) {
        // Strictly better only, so the earliest of equally preferred devices wins.
        if (!best || preferenceRank(device.type) < preferenceRank(best->type))
            best = device;
    }
    return best;
}

// With devices {DiscreteGpu, Cpu}, "1" and "1,-1" give true, while "0,1" gives false at its first
// entry. An empty device list gives true whatever the id says.
bool GpuDetection::upscalerComputesOnProcessor(const VulkanDeviceList &devices, const QString &gpuId)
{
    if (devices.isEmpty())
        return true;
    const QString id = gpuId.trimmed();
    if (id.isEmpty() || id == QLatin1String("auto")) {
        const std::optional<VulkanDevice> chosen = chooseDevice(devices);
        return chosen && chosen->type == VulkanDeviceType::Cpu;
    }
    const QStringList named = id.split(QLatin1Char(','));
    for (const QString &entry : named) {
        bool ok = false;
        const int index = entry.trimmed().toInt(&ok);
        // -1 names no device and so has no say; an id of just "-1" falls through to true.
        if (ok && index == -1)
            continue;
        // An entry that is no number or lies outside the list cannot be shown to be a CPU, so the
        // answer is false. The empty entry after the comma in "1," counts as such.
        if (!ok || index < 0 || index >= devices.size())
            return false;
        if (devices[index].type != VulkanDeviceType::Cpu)
            return false;
    }
    return true;
}

QString GpuDetection::label(const VulkanDeviceList &devices)
{
    const std::optional<VulkanDevice> chosen = chooseDevice(devices);
    if (!chosen)
        return fallbackLabel();
    return chosen->name
            + (chosen->type == VulkanDeviceType::Cpu ? QStringLiteral(" (Vulkan CPU)") : QStringLiteral(" (Vulkan GPU)"));
}

// Blocks the caller: the first call enumerates on the calling thread, and later ones return a copy
// of the cached list.
VulkanDeviceList GpuDetection::devices()
{
    std::lock_guard guard(m_state->lock);
    if (!m_state->cachedDevices)
        m_state->cachedDevices = m_state->enumerate();
    return *m_state->cachedDevices;
}

void GpuDetection::detectDevices(std::function<void(const VulkanDeviceList &)> completion)
{
    {
        std::lock_guard guard(m_state->lock);
        if (m_state->cachedDevices) {
            // Queued even when known, so callers see one asynchronous behaviour.
            postToGuiThread(std::move(completion), *m_state->cachedDevices);
            return;
        }
    }

    // Driver loading can take seconds, so it stays off the GUI thread.
    QThreadPool::globalInstance()->start([state = m_state, completion = std::move(completion)]() mutable {
        VulkanDeviceList detected;
        {
            std::lock_guard guard(state->lock);
            // Checked again because another caller may have filled the cache between the first
            // check and this task's start.
            if (!state->cachedDevices)
                state->cachedDevices = state->enumerate();
            detected = *state->cachedDevices;
        }
        postToGuiThread(std::move(completion), detected);
    });
}

void GpuDetection::detect(std::function<void(const QString &)> completion)
{
    // label() needs no object, so the completion captures nothing that could dangle if this one is
    // destroyed first.
    detectDevices(
            [completion = std::move(completion)](const VulkanDeviceList &devices) { completion(label(devices)); });
}

void GpuDetection::detectGPU(std::function<void(const QString &)> completion)
{
    shared().detect(std::move(completion));
}

} // namespace quorel::gpu
