#pragma once

// The Qt desktop front end that the program entry runs once the core is up: the renderer
// choice, the tray-host wait of a hidden start, the window builders, the application object
// and the QML engine the windows share (made with the first window, deleted while none is
// built), the tray, the forwarding of the core's UI events, the main window unless the start
// is hidden into a tray (whose start-up pages then go back a few seconds later), and the event
// loop until the user quits. What the run made is gone again when it returns; the entry then
// stops the rest.

namespace tandemdesk::app {
struct UiRun;
}

namespace tandemdesk::ui {

// Set once the GPU back end was chosen for this run; the display window then presents its
// frames through the GPU rather than a CPU pixel buffer.
bool gpu_renderer_active();

app::UiRun desktop_ui();

}  // namespace tandemdesk::ui
