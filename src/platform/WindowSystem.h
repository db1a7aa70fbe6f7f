#pragma once

namespace quorel {

// Whether the window system shows what a window leaves transparent as transparent: always on
// Wayland, on X11 only while a compositing manager runs. Without one, a translucent window's
// clear parts (a drop shadow, say) come out black.
bool windowSystemComposites();

} // namespace quorel
