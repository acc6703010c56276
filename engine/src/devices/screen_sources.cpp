#include "engine/src/devices/screen_sources.h"

#include "engine/src/devices/desktop_duplication.h"
#include "engine/src/devices/graphics_capture.h"
#include "libkvel/core/logger.h"

namespace tolvenbridge {
namespace {

constexpr std::string_view kMonitorPrefix = "monitor:";
constexpr std::string_view kWindowPrefix = "window:";

bool starts_with(const std::string& name, std::string_view prefix) {
    return name.size() >= prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

bool listed(const WindowEntry& window) { return window.visible && window.own_root && !window.cloaked; }

std::unique_ptr<ScreenCapture> capture_monitor(const MonitorArea& monitor, const ScreenCaptureConfig& config,
                                               CaptureSystem& system, Clock& clock) {
    return std::make_unique<GraphicsCapture>([&system, monitor] { return system.open_monitor(monitor); }, false,
                                             config, monitor_name(monitor), clock);
}

std::unique_ptr<ScreenCapture> capture_window(const WindowEntry& window, const ScreenCaptureConfig& config,
                                              CaptureSystem& system, Clock& clock) {
    return std::make_unique<GraphicsCapture>([&system, id = window.id] { return system.open_window(id); }, true,
                                             config, window_name(window), clock);
}

}  // namespace

std::string monitor_name(const MonitorArea& monitor) { return std::string(kMonitorPrefix) + monitor.name; }

std::string window_name(const WindowEntry& window) {
    if (!window.program) return {};
    return std::string(kWindowPrefix) + *window.program + "|" + window.window_class;
}

std::optional<MonitorArea> find_monitor(CaptureSystem& system, const std::string& name) {
    if (!starts_with(name, kMonitorPrefix)) return std::nullopt;
    for (MonitorArea& monitor : system.monitors()) {
        if (monitor_name(monitor) == name) return std::move(monitor);
    }
    return std::nullopt;
}

std::optional<WindowEntry> find_window(CaptureSystem& system, const std::string& name) {
    if (!starts_with(name, kWindowPrefix)) return std::nullopt;
    for (WindowEntry& window : system.windows()) {
        if (listed(window) && window_name(window) == name) return std::move(window);
    }
    return std::nullopt;
}

Result<std::unique_ptr<ScreenCapture>> choose_capture(const ScreenCaptureConfig& config, std::stop_token stop,
                                                      CaptureSystem& system, const CapturePicker& picker,
                                                      Clock& clock) {
    if (!config.screen && !config.window) return ErrorCode::InvalidArgument;
    if (stop.stop_requested()) return ErrorCode::Cancelled;
    if (config.use_duplication && config.screen) return open_duplication(config.name, config, system, clock);
    if (!system.supported()) return ErrorCode::Unavailable;
    if (config.screen) {
        if (auto monitor = find_monitor(system, config.name)) return capture_monitor(*monitor, config, system, clock);
    }
    if (config.window) {
        if (auto window = find_window(system, config.name)) return capture_window(*window, config, system, clock);
    }
    return pick_capture(config, stop, system, picker, clock);
}

Result<std::unique_ptr<ScreenCapture>> pick_capture(const ScreenCaptureConfig& config, std::stop_token stop,
                                                    CaptureSystem& system, const CapturePicker& picker,
                                                    Clock& clock) {
    if (stop.stop_requested()) return ErrorCode::Cancelled;
    if (!picker) return ErrorCode::Unavailable;
    Result<std::string> picked = picker(config, stop);
    if (stop.stop_requested()) return ErrorCode::Cancelled;
    if (!picked) return picked.error();
    const std::string& name = picked.value();
    if (auto monitor = find_monitor(system, name)) {
        KVEL_INFO("engine", "capturing " << name);
        return capture_monitor(*monitor, config, system, clock);
    }
    if (auto window = find_window(system, name)) {
        KVEL_INFO("engine", "capturing " << name);
        return capture_window(*window, config, system, clock);
    }
    return ErrorCode::Unavailable;
}

}  // namespace tolvenbridge
