// src/shell/shell.h
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace shell {

// The fixed window of the desktop program.
struct WindowOptions {
  std::string title = "ostrell";
  int width = 396;
  int height = 684;
  std::uint8_t red = 0x12, green = 0x17, blue = 0x1F, alpha = 0xFF;
  double zoom = 0.9;
  // One running instance per identifier; a later start hands its arguments to it.
  std::string appID = "net.ostrell.Ostrell";
};

// The running window. Every call may come from any thread; the work is done on the shell's
// own thread.
class Window {
 public:
  virtual ~Window() = default;
  // One bridge message to the page, delivered as data.
  virtual void post(std::string message) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimise() = 0;
  virtual void minimise() = 0;
  // Starts moving the frameless window with the pointer (the page's drag area).
  virtual void beginMove() = 0;
  virtual void quit() = 0;
  virtual common::Status openURL(const std::string& url) = 0;
  // The page as it is drawn now, as a PNG file.
  virtual void snapshot(std::string path, std::function<void(common::Status)> done) = 0;
  // The open-file dialog over the window with one filter (label, pattern such as "*.exe"):
  // the chosen path, "" when the user cancels. Waits for the user's answer, so it is called
  // from a bound method's thread, never the shell's own.
  virtual common::Result<std::string> openFileDialog(const std::string& title, const std::string& filterLabel,
                                                     const std::string& pattern) = 0;
};

struct Hooks {
  std::function<void(Window&)> startup;        // the window exists (shell thread)
  std::function<void(std::string)> message;    // a bridge message from the page
  std::function<bool()> beforeClose;           // true: the window stays
  std::function<void()> shutdown;              // once, after the main loop
  std::function<void(std::vector<std::string>)> secondInstance;  // a later start's arguments
};

// Runs the window until quit. A start while another instance with the same identifier runs
// hands args to it and returns at once; handedOver then tells so.
common::Status run(const WindowOptions& options, Hooks hooks, const std::vector<std::string>& args,
                   bool* handedOver = nullptr);

}  // namespace shell
