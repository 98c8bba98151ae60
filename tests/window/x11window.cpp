// Finds a program's top-level window on an X display by its title, and
// closes it the way a window manager does, with a WM_DELETE_WINDOW message.
//
//   x11window wait  TITLE SECONDS   waits until a viewable top-level window
//                                   has TITLE and prints its size, WxH
//   x11window close TITLE           asks that window to close
//
// Exits 0 on success, 1 when no such window is found, 2 on bad use.

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::string textProperty(Display *display, Window window, Atom property)
{
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    std::string text;
    if (XGetWindowProperty(display, window, property, 0, 1024, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success
        && data && format == 8)
        text.assign(reinterpret_cast<char *>(data), count);
    if (data)
        XFree(data);
    return text;
}

bool hasTitle(Display *display, Window window, const std::string &title)
{
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    return textProperty(display, window, netName) == title
        || textProperty(display, window, XA_WM_NAME) == title;
}

// Without a window manager every top-level window is a child of the root.
Window findViewable(Display *display, const std::string &title)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count))
        return 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes)
            && attributes.map_state == IsViewable && hasTitle(display, children[i], title))
            found = children[i];
    }
    if (children)
        XFree(children);
    return found;
}

int waitFor(Display *display, const std::string &title, int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Window window = findViewable(display, title)) {
            XWindowAttributes attributes;
            XGetWindowAttributes(display, window, &attributes);
            std::printf("%dx%d\n", attributes.width, attributes.height);
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "no window \"%s\" came up in %d s\n", title.c_str(), seconds);
    return 1;
}

int close(Display *display, const std::string &title)
{
    const Window window = findViewable(display, title);
    if (!window) {
        std::fprintf(stderr, "no window \"%s\" to close\n", title.c_str());
        return 1;
    }
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    const bool wait = argc == 4 && std::strcmp(argv[1], "wait") == 0;
    const bool shut = argc == 3 && std::strcmp(argv[1], "close") == 0;
    if (!wait && !shut) {
        std::fprintf(stderr, "usage: %s wait TITLE SECONDS | close TITLE\n", argv[0]);
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "cannot open display \"%s\"\n", XDisplayName(nullptr));
        return 1;
    }
    const int result = wait ? waitFor(display, argv[2], std::atoi(argv[3])) : close(display, argv[2]);
    XCloseDisplay(display);
    return result;
}
